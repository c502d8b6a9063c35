# Kelo.require_crypt: plain scripts through the run time's require, scrambled ones made by
# an independent scrambler (tests/support/scramble_script.py), loaded once.
require 'minitest/autorun'
require 'plugin_test_helper'

class RequireCryptTest < Minitest::Test
  include PluginTest

  # The scrambled scripts of the tests, made in one run of the scrambler.
  SCRAMBLED = {
    'both/both' => "$both = :scrambled\n",
    'once/once' => "$once_count = ($once_count || 0) + 1\n# \u00e9t\u00e9 bytes of all kinds\n# " + ('x' * 5000) + "\n",
    'nested/lib/where' => "$where = __FILE__\ndef where_line; raise 'here'; end\n",
    'raises/flaky' => "$flaky_runs = ($flaky_runs || 0) + 1\nraise 'first time' if $flaky_runs == 1\n",
    'one/one' => '1',
    'empty/empty' => ''
  }.freeze

  def setup
    return if defined?(@@ready)
    require 'sketchup_standin'
    Object.const_set(:Kelo, Module.new) unless defined?(::Kelo)
    require 'KfS2017'
    Kelo.init(main_script(scratch('main')))
    pairs = SCRAMBLED.flat_map do |name, text|
      plain = File.join(SCRATCH, "#{name}.plain")
      FileUtils.mkdir_p(File.dirname(plain))
      File.binwrite(plain, text)
      [plain, File.join(SCRATCH, "#{name}.rbc")]
    end
    assert system('python3', File.join(SUPPORT, 'scramble_script.py'), *pairs), 'the scrambler failed'
    pairs.each_slice(2) { |plain, _| File.delete(plain) }
    @@ready = true
  end

  def test_a_plain_script_wins_over_a_scrambled_one
    folder = scratch('both')
    File.write(File.join(folder, 'both.rb'), "$both = :plain\n")
    assert_equal true, Kelo.require_crypt(File.join(folder, 'main.rb'), 'both')
    assert_equal :plain, $both
    # The run time's own require keeps it from loading twice.
    assert_equal false, Kelo.require_crypt(File.join(folder, 'main.rb'), 'both')
  end

  def test_a_scrambled_script_loads_once
    folder = scratch('once')
    assert_equal true, Kelo.require_crypt(File.join(folder, 'whatever.rb'), 'once')
    assert_equal 1, $once_count
    # The second call reads nothing: the file may even be gone.
    File.delete(File.join(folder, 'once.rbc'))
    assert_equal false, Kelo.require_crypt(File.join(folder, 'whatever.rb'), 'once')
    assert_equal 1, $once_count
  end

  def test_names_below_the_folder_and_backtraces_name_the_path
    folder = scratch('nested')
    assert_equal true, Kelo.require_crypt(File.join(folder, 'main.rb'), 'lib/where')
    assert_equal File.join(folder, 'lib', 'where'), $where
    error = assert_raises(RuntimeError) { where_line }
    assert_match(%r{\A#{Regexp.escape(File.join(folder, 'lib', 'where'))}:2:}, error.backtrace.first)
  end

  def test_a_script_that_raises_is_tried_again
    folder = scratch('raises')
    base = File.join(folder, 'main.rb')
    error = assert_raises(RuntimeError) { Kelo.require_crypt(base, 'flaky') }
    assert_equal 'first time', error.message
    assert_equal true, Kelo.require_crypt(base, 'flaky')
    assert_equal 2, $flaky_runs
    assert_equal false, Kelo.require_crypt(base, 'flaky')
  end

  def test_a_one_byte_script
    folder = scratch('one')
    assert_equal true, Kelo.require_crypt(File.join(folder, 'main.rb'), 'one')
  end

  def test_an_empty_script
    folder = scratch('empty')
    assert_equal true, Kelo.require_crypt(File.join(folder, 'main.rb'), 'empty')
  end

  def test_refused_names_and_missing_scripts
    error = assert_raises(StandardError) { Kelo.require_crypt('/tmp/main.rb', 7) }
    assert_equal 'Expected String but got Integer', error.message
    assert_raises(LoadError) { Kelo.require_crypt(File.join(scratch('none'), 'main.rb'), 'missing') }
    # A base without a folder part means the working folder.
    Dir.chdir(scratch('cwd')) do
      File.write('here.rb', "$here = true\n")
      assert_equal true, Kelo.require_crypt('main.rb', 'here')
      assert_equal true, $here
    end
  end
end
