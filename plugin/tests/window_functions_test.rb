# Window, file and plugin functions against the bridge, with the scene model's
# description fixture in the plug-in folder.
require 'minitest/autorun'
require 'plugin_test_helper'

class WindowFunctionsTest < Minitest::Test
  include PluginTest

  def self.start
    return if defined?(@@folder)
    fixture = File.join(SOURCE, 'kelocef', 'kelocefapi', 'tests', 'fixtures', 'KeloPlugins.json')
    @@folder = PluginTest.plugin_folder(PluginTest.scratch('plugin'), 'KeloPlugins.json' => fixture)
    $LOAD_PATH.unshift(@@folder)
    PluginTest.start_plugin('main')
  end

  def setup
    self.class.start
  end

  def api(name, args, ret)
    bridge_function(name, args, ret, @@folder)
  end

  def wait_for_action(name, args)
    assert wait_until { ui_actions.include?('msgName' => name, 'msgArgs' => args) }, "#{name} #{args} not seen"
  end

  def test_window_actions_reach_the_interface
    assert_equal true, Kelo.show_window(:kfb)
    assert_nil Kelo.hide_window('assetEditor')
    assert_nil Kelo.show_dev_tools(12)
    wait_for_action('windowShow', ['kfb'])
    wait_for_action('windowHide', ['assetEditor'])
    wait_for_action('showDevTools', ['12'])
    assert_nil Kelo.select_plugin('/Nothing')
    error = assert_raises(StandardError) { Kelo.select_plugin(:x) }
    assert_equal 'Expected String but got Symbol', error.message
  end

  def test_refresh_and_progress_flags
    refreshes = -> { ui_actions.count { |a| a['msgName'] == 'refreshUI' } }
    assert_equal true, Kelo.refresh_enabled
    assert_nil Kelo.refresh_ui
    assert wait_until { refreshes.call == 1 }
    assert_equal false, Kelo.send(:refresh_enabled=, false)
    assert_equal false, Kelo.refresh_enabled
    Kelo.refresh_ui
    Kelo.refresh_ui
    assert_equal 0, Kelo.send(:refresh_enabled=, 0)
    assert_equal true, Kelo.refresh_enabled
    # Actions arrive in order: once the marker is there, a refresh before it would be too.
    Kelo.show_window('marker')
    wait_for_action('windowShow', ['marker'])
    assert_equal 1, refreshes.call

    assert_equal true, Kelo.show_progress_at_render
    assert_nil Kelo.send(:show_progress_at_render=, nil)
    assert_equal false, Kelo.show_progress_at_render
    assert_nil Kelo.send(:show_progress_at_render=, 'yes')
    assert_equal true, Kelo.show_progress_at_render
  end

  def test_plugin_descriptions
    assert_equal true, Kelo.plugin_param?('MtlSingleBRDF', 'brdf')
    assert_equal true, Kelo.plugin_param?(:MtlSingleBRDF, 'brdf')
    assert_equal false, Kelo.plugin_param?('TestAll', 'f')
    assert_nil Kelo.plugin_param?('TestAll', 'nothing')
    assert_nil Kelo.plugin_param?('NoSuchClass', 'f')
    error = assert_raises(StandardError) { Kelo.plugin_param?('TestAll', :f) }
    assert_equal 'Expected String but got Symbol', error.message
    json = JSON.parse(Kelo.get_plugins_json)
    assert_equal Encoding::UTF_8, Kelo.get_plugins_json.encoding
    assert_includes json.to_s, 'MtlSingleBRDF'
  end

  def test_files
    folder = scratch('files')
    file = File.join(folder, "f\u00e9.txt")
    File.write(file, 'x')
    assert_equal true, Kelo.file_exists?(file)
    assert_equal false, Kelo.file_exists?(File.join(folder, 'missing'))
    assert_equal true, Kelo.file_writable?(File.join(folder, 'new.txt'))
    refute File.exist?(File.join(folder, 'new.txt'))
    assert_equal true, Kelo.file_writable?(file)
    assert_equal 'x', File.read(file)
    assert_equal false, Kelo.file_writable?(File.join(folder, 'no', 'such', 'folder', 'x'))
    assert_raises(StandardError) { Kelo.file_exists?(nil) }
  end

  def test_active_scene
    scene_new = api('KeloCef_sceneNew', [Fiddle::TYPE_VOIDP, Fiddle::TYPE_CHAR], Fiddle::TYPE_VOIDP)
    active = api('KeloCef_sceneGetActive', [], Fiddle::TYPE_VOIDP)
    first = scene_new.call('scene-one', 1)
    second = scene_new.call('scene-two', 0)
    assert_equal first.to_i, active.call.to_i
    assert_equal false, Kelo.set_active_scene('scene-none')
    assert_equal first.to_i, active.call.to_i
    assert_equal true, Kelo.set_active_scene('scene-two')
    assert_equal second.to_i, active.call.to_i
    assert_raises(StandardError) { Kelo.set_active_scene(:'scene-one') }
  end

  def test_focal_length_is_the_bridges
    estimate = api('KeloCef_utilsEstimateFocalLength', [Fiddle::TYPE_DOUBLE] * 3, Fiddle::TYPE_DOUBLE)
    [[0.8, 100.0], [1.2, 40], [0.1, 1000.0]].each do |fov, distance|
      assert_equal estimate.call(fov, distance.to_f, 0.0393701), Kelo.estimate_focal_length(fov, distance)
    end
    refute_equal estimate.call(0.8, 100.0, 1.0), Kelo.estimate_focal_length(0.8, 100.0)
    error = assert_raises(TypeError) { Kelo.estimate_focal_length('a', :b) }
    assert_match(/Symbol/, error.message)
  end

  def test_version_details_are_the_renderers
    require 'fiddle'
    sdk = Fiddle.dlopen(File.join(@@folder, 'kelolumkit', 'bin', 'libKeloSDKLibrary.so'))
    details = Fiddle::Function.new(sdk['Kelo_getKeloVersionDetails'], [], Fiddle::TYPE_VOIDP).call.to_s
    refute_empty details
    assert_equal details, Kelo.get_version_details
    assert_equal Encoding::UTF_8, Kelo.get_version_details.encoding
  end

  def test_focus_goes_to_the_host_window
    # No window of the host yet: nothing happens.
    assert_nil SketchupStandin.foreground_window
    assert_nil Kelo.focus_sketchup
    assert_nil SketchupStandin.foreground_window
    SketchupStandin.add_window(tool: true)
    main = SketchupStandin.add_window
    SketchupStandin.add_window(pid: 1)
    assert_nil Kelo.focus_sketchup
    assert_equal main, SketchupStandin.foreground_window
  end

  def test_preview_parameters_need_a_preview_renderer
    assert_equal false, Kelo.set_preview_param('material', '/Mat', 'diffuse', 'Color(1, 0, 0)')
    error = assert_raises(StandardError) { Kelo.set_preview_param(:material, '/Mat', 'diffuse', 'x') }
    assert_equal 'Expected String but got Symbol', error.message
  end
end
