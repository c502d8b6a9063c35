# Start-ups that fail, each in its own process (Kelo.init runs once per process): the
# message, the debug output, the working folder put back and a second init refused.
require 'minitest/autorun'
require 'plugin_test_helper'

class StartupFailuresTest < Minitest::Test
  include PluginTest

  CHILD = <<~'RUBY'
    require 'sketchup_standin'; module Kelo; end; require 'KfS2017'
    before = Dir.pwd
    begin
      Kelo.init(MAIN)
      print 'no error'
    rescue StandardError => e
      print e.class, ': ', e.message
    end
    print '|', Dir.pwd == before, '|', Kelo.init(MAIN).inspect, '|', Kelo.respond_to?(:show_window),
          '|', defined?(Kelo::MARVANE_CACHE).inspect
  RUBY

  def start_up(name, replace: {}, env: {})
    folder = replace.empty? ? BIN : plugin_folder(scratch("plugin-#{name}"), replace)
    debug = File.join(scratch('debug'), "#{name}.txt")
    script = "MAIN = #{main_script(scratch('main')).dump}\n" + CHILD
    out, err, status = run_ruby(script, plugin_dir: folder, env: { 'KELO_DEBUG_OUTPUT' => debug }.merge(env))
    assert status.success?, err
    [out, File.exist?(debug) ? File.read(debug) : '']
  end

  def test_no_data_folder
    out, = start_up('nodata', env: { 'XDG_DATA_HOME' => nil, 'HOME' => nil })
    assert_equal 'StandardError: Failed to get APPDATA path|true|false|false|nil', out
    # A relative XDG_DATA_HOME does not count.
    out, = start_up('relative', env: { 'XDG_DATA_HOME' => 'data', 'HOME' => nil })
    assert_equal 'StandardError: Failed to get APPDATA path|true|false|false|nil', out
  end

  def test_renderer_library_missing_or_incomplete
    out, debug = start_up('nosdk', replace: { 'kelolumkit/bin/libKeloSDKLibrary.so' => nil })
    assert_equal 'StandardError: Failed to initialize Lumkit|true|false|false|"constant"', out
    assert_match(/\ACannot load Kelo SDK Library file\..*libKeloSDKLibrary\.so.*\r\n\z/, debug)

    { 'no_first' => 'Kelo_getSDKVersion', 'no_middle' => 'Kelo_KeloRenderer_render',
      'no_last' => 'C_memory_alloc' }.each do |variant, missing|
      library = File.join(BIN, 'sdk-variants', variant, 'libKeloSDKLibrary.so')
      out, debug = start_up("sdk-#{variant}", replace: { 'kelolumkit/bin/libKeloSDKLibrary.so' => library })
      assert_equal 'StandardError: Failed to initialize Lumkit|true|false|false|"constant"', out, variant
      assert_includes debug, missing, variant
    end
  end

  def test_bridge_library_missing_or_incomplete
    out, = start_up('nobridge', replace: { 'libkelocefapi.so' => nil })
    assert_equal 'StandardError: Failed to load Zoui API|true|false|false|"constant"', out
    %w[no_first no_middle no_last].each do |variant|
      library = File.join(TEST_DIR, 'kelocefapi-variants', variant, 'libkelocefapi.so')
      assert File.exist?(library), library
      out, = start_up("bridge-#{variant}", replace: { 'libkelocefapi.so' => library })
      assert_equal 'StandardError: Failed to load Zoui API|true|false|false|"constant"', out, variant
    end
  end

  def test_a_complete_start_up_for_comparison
    out, = start_up('complete')
    assert_equal 'no error|true|false|true|"constant"', out
  end
end
