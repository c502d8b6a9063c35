# The host benchmarks' start (bench/kelo_host_bench.rb) in a child process with a TMPDIR of
# its own: the plug-in's data folder and the main script are made there while it runs, and
# nothing is left in it when the process has ended.
require 'minitest/autorun'
require 'plugin_test_helper'

class BenchHostStartTest < Minitest::Test
  include PluginTest

  def test_the_benchmark_start_leaves_nothing_in_tmpdir
    tmp = scratch('bench-host-tmp')
    script = <<~RUBY
      require 'sketchup_standin'
      require #{File.join(SOURCE, 'bench', 'kelo_host_bench').dump}
      start_kelo_plugin('bench-host-start', "module Kelo; end\\n")
      # What the plug-in writes late, as it ends, goes with the folder too.
      at_exit { File.write(File.join(ENV['XDG_DATA_HOME'], 'written-at-exit'), '') }
      print Dir.glob('**/*', base: ENV.fetch('TMPDIR')).sort.join('|')
    RUBY
    out, err, status = run_ruby(script, env: { 'TMPDIR' => tmp })
    assert status.success?, err
    made = out.split('|')
    assert made.any? { |path| path.end_with?('/main.rb') }, out
    assert made.any? { |path| path.end_with?('/data/Marvane') }, out
    assert_empty Dir.children(tmp)
  end
end
