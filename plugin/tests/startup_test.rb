# Loading the extension and Kelo.init against the stand-ins (renderer library, bridge
# library, interface application, host).
require 'minitest/autorun'
require 'plugin_test_helper'

class StartupTest < Minitest::Test
  include PluginTest

  FUNCTIONS = {
    'require_crypt' => 2, 'create_mesh' => 9, 'export_rpc' => 4, 'get_plugins_json' => 0,
    'estimate_focal_length' => 2, 'render_klscene' => 1, 'export_scene' => -1, 'export_scene_path=' => 1,
    'export_scene_path' => 0, 'app_quit' => 0, 'clear_renderer' => 0, 'show_window' => 1, 'hide_window' => 1,
    'show_progress_at_render=' => 1, 'show_progress_at_render' => 0, 'file_exists?' => 1, 'refresh_ui' => 0,
    'refresh_enabled' => 0, 'refresh_enabled=' => 1, 'select_plugin' => 1, 'cancel_render' => 0,
    'is_rt_active' => 0, 'is_rendering_image' => 0, 'is_render_finished' => 0, 'start_render' => 1,
    'start_render_sequence' => 2, 'continue_render_sequence' => 0, 'init_render' => 1,
    'set_rt_autocommit' => 1, 'rt_commit' => 0, 'on' => 1, 'get_render_plugin_klass' => 1,
    'set_render_param' => 3, 'set_render_transform_param' => 2, 'get_render_param' => 2,
    'set_render_plugin' => 2, 'new_render_plugin' => 2, 'delete_render_plugin' => 1, 'has_render_plugin?' => 1,
    'material_used?' => 1, 'set_render_size' => 2, 'animation_enabled=' => 1, 'set_time' => 1,
    'preview_ies' => -1, 'preview_hdr' => -1, 'set_display_kfb' => 1, 'show_kfb' => 1, 'kfb_visible?' => 0,
    'app_focus_change' => 1, 'focus_sketchup' => 0, 'was_render_cancelled' => 0, 'plugin_param?' => 2,
    'show_dev_tools' => 1, 'clear_pending_events' => 0, 'send_pending_events' => 0, 'parse_model' => 1,
    'parse_definition' => 1, 'export_texture' => -1, 'set_active_scene' => 1, 'set_preview_param' => 4,
    'save_gi_map' => 2, 'dr_on?' => 0, 'add_dr_hosts' => 1, 'remove_dr_hosts' => 1, 'active_dr_hosts' => 0,
    'enabled_dr_hosts' => 0, 'render_status' => 0, 'file_writable?' => 1, 'get_version_details' => 0,
    'render_mode' => 0, 'show_about' => 0, 'encode_to_srgb' => 3, 'decode_from_srgb' => 3
  }.freeze
  START_UP_FUNCTIONS = { 'get_build_version' => 0, 'init' => 1, 'pump_message' => 0, 'get_kfb_region' => 0,
                         'common_app_data_path' => 0 }.freeze
  CLASS_ORDER = %w[Kelo::IntTable Kelo::VectorTable Kelo::KLMeshFile Kelo::KeloImage Kelo::Callback
                   Kelo::MaterialTable Kelo::BaseMeshTemplate Kelo::Scene Kelo::ThirdParty::RPC].freeze

  # One start-up for the whole file: Kelo.init runs once per process.
  @@started = nil

  def start
    return @@started if @@started
    require 'sketchup_standin'
    SketchupStandin.add_window
    $defined_classes = []
    Object.define_singleton_method(:inherited) do |klass|
      $defined_classes << klass.name
      super(klass)
    end
    Object.const_set(:Kelo, Module.new) unless defined?(::Kelo)
    require 'KfS2017'
    loaded = Kelo.singleton_methods.map(&:to_s).sort
    folder = scratch('main')
    cwd = Dir.pwd
    first = Kelo.init(main_script(folder))
    second = Kelo.init(main_script(folder))
    @@started = { loaded: loaded, first: first, second: second, cwd: cwd, after_cwd: Dir.pwd }
  end

  def test_the_extension_defines_only_the_build_text_and_init
    assert_equal %w[get_build_version init], start[:loaded]
    assert_equal '3.40.01 adv ( Mar  7 2017 )', Kelo.get_build_version
    assert_equal Encoding::UTF_8, Kelo.get_build_version.encoding
  end

  def test_init_starts_once_and_defines_the_module
    assert_equal true, start[:first]
    assert_equal false, start[:second]
    assert_equal start[:cwd], start[:after_cwd]
    assert_equal true, $KELO_MAIN_RAN

    cache = File.join(ENV['XDG_DATA_HOME'], 'Marvane', 'Kelo 3.4 for SketchUp')
    assert_equal cache, Kelo::MARVANE_CACHE
    assert File.directory?(cache)
    assert_equal({}, Kelo::GC_PROTECT)
    assert_kind_of Hash, Kelo::CALLBACKS

    assert_equal CLASS_ORDER, $defined_classes.grep(/\AKelo::/)
    assert_kind_of Module, Kelo::ThirdParty
    refute_kind_of Class, Kelo::ThirdParty
    %w[IntTable VectorTable KeloImage].each { |name| assert_kind_of Kelo.const_get(name), Kelo.const_get(name).new }

    expected = FUNCTIONS.merge(START_UP_FUNCTIONS)
    assert_equal 73, FUNCTIONS.size
    assert_equal expected.keys.sort, Kelo.singleton_methods.map(&:to_s).sort
    expected.each { |name, arity| assert_equal arity, Kelo.method(name).arity, name }
  end

  def test_functions_of_later_parts_name_themselves
    start
    error = assert_raises(NotImplementedError) { Kelo.export_scene }
    assert_equal 'Kelo.export_scene is not implemented yet', error.message
  end

  def test_the_bridge_and_the_interface_were_started
    start
    sdk_folder = File.join(BIN, 'kelolumkit', 'bin')
    assert_equal sdk_folder, ENV['KELO_PATH']
    # Both libraries bound the renderer library of the plug-in's SDK folder.
    maps = File.read('/proc/self/maps')
    assert_includes maps, File.join(sdk_folder, 'libKeloSDKLibrary.so')
    assert wait_until { ui_log.any? { |e| e.dig('request', 'msgName') == 'kelocefLaunched' } }
    started = ui_log.find { |e| e['start'] }['start']
    assert_equal 'Kelo 3.4 for SketchUp', started['env']['KELOCEF_HOST_APP']
    assert_equal Process.pid.to_s, started['env']['KELOCEF_PARENT_PID']
  end

  def test_small_start_up_functions
    start
    assert_nil Kelo.get_kfb_region
    assert_nil Kelo.pump_message
    assert_equal '/usr/local/share', run_ruby(<<~RUBY, env: { 'XDG_DATA_DIRS' => 'relative:' }).first
      require 'sketchup_standin'; module Kelo; end; require 'KfS2017'
      Kelo.init(#{main_script(scratch('dirs')).dump}); print Kelo.common_app_data_path
    RUBY
    assert_equal '/opt/share', run_ruby(<<~RUBY, env: { 'XDG_DATA_DIRS' => 'x/y:/opt/share:/usr/share' }).first
      require 'sketchup_standin'; module Kelo; end; require 'KfS2017'
      Kelo.init(#{main_script(scratch('dirs2')).dump}); print Kelo.common_app_data_path
    RUBY
  end

  def test_without_module_kelo_nothing_is_defined
    out, err, status = run_ruby(<<~RUBY)
      require 'sketchup_standin'
      begin
        require 'KfS2017'
      rescue StandardError, ScriptError => e
        print e.class, ': ', e.message, ' | defined: ', defined?(Kelo).inspect
      end
    RUBY
    assert status.success?, err
    assert_equal 'ArgumentError: undefined class/module Kelo | defined: nil', out
  end

  def test_the_other_host_builds_load_under_their_entry_points
    %w[KfS2015 KfS2016].each do |build|
      out, err, status = run_ruby(<<~RUBY)
        require 'sketchup_standin'; module Kelo; end
        require '#{build}'
        print Kelo.singleton_methods.sort.join(','), ' ', Kelo.get_build_version
      RUBY
      assert status.success?, err
      assert_equal 'get_build_version,init 3.40.01 adv ( Mar  7 2017 )', out
    end
  end

  # Which window the bridge was given as the host's: seen through the bridge's window
  # tracking, which hides the interface windows it tracks when that window is minimized.
  HOST_WINDOW_SCRIPT = <<~'RUBY'
    require 'sketchup_standin'; require 'fiddle'
    windows = eval(ARGV_WINDOWS)
    module Kelo; end; require 'KfS2017'
    Kelo.init(MAIN)
    bridge = Fiddle.dlopen(File.join(BIN, 'libkelocefapi.so'))
    reparent = Fiddle::Function.new(bridge['KeloCef_reparentWindow'], [Fiddle::TYPE_LONG_LONG], Fiddle::TYPE_INT)
    interface = SketchupStandin.add_window(pid: 1)
    reparent.call(interface)
    hidden_by = windows.select do |name, handle|
      SketchupStandin.minimize(handle, true)
      gone = !SketchupStandin.window_visible?(interface)
      SketchupStandin.minimize(handle, false)
      gone
    end.map(&:first)
    print hidden_by.inspect
  RUBY

  def host_window_case(windows_ruby)
    script = "BIN = #{BIN.dump}; MAIN = #{main_script(scratch('host')).dump}; ARGV_WINDOWS = #{windows_ruby.dump}\n" +
             HOST_WINDOW_SCRIPT
    out, err, status = run_ruby(script)
    assert status.success?, err
    out
  end

  def test_the_bridge_gets_the_window_the_host_search_picks
    # Main window and a tool window: the main window.
    assert_equal '["main"]', host_window_case(
      '{ "tool" => SketchupStandin.add_window(tool: true), "main" => SketchupStandin.add_window }')
    # A single visible window, even a tool window: that window.
    assert_equal '["tool"]', host_window_case(
      '{ "tool" => SketchupStandin.add_window(tool: true), "hidden" => SketchupStandin.add_window(visible: false) }')
    # Only tool windows and owned windows: none.
    assert_equal '[]', host_window_case(
      'm = SketchupStandin.add_window(tool: true); ' \
      '{ "tool" => m, "owned" => SketchupStandin.add_window(owner: m) }')
  end
end
