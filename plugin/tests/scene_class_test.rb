# Kelo::Scene over the bridge library, with the scene model's description fixture in the
# plug-in folder and a stub of the scripts' plugin class.
require 'minitest/autorun'
require 'plugin_test_helper'

class SceneClassTest < Minitest::Test
  include PluginTest

  # Requests of the interface stand-in on the active scene, each held back until the test
  # creates its file.
  WALK_REQUESTS = %w[plain raised broken].freeze

  def self.start
    return if defined?(@@folder)
    fixture = File.join(SOURCE, 'kelocef', 'kelocefapi', 'tests', 'fixtures', 'KeloPlugins.json')
    @@folder = PluginTest.plugin_folder(PluginTest.scratch('plugin'), 'KeloPlugins.json' => fixture)
    @@flags = PluginTest.scratch('flags')
    script = File.join(@@flags, 'script.jsonl')
    File.open(script, 'w') do |out|
      WALK_REQUESTS.each do |name|
        out.puts(JSON.generate('waitForFile' => File.join(@@flags, name)))
        out.puts(JSON.generate('msgName' => 'getPlugins', 'msgArgs' => [name]))
      end
    end
    ENV['KELO_FAKEUI_SCRIPT'] = script
    $LOAD_PATH.unshift(@@folder)
    PluginTest.start_plugin('main')
    # The scripts' plugin class, as small as the tests need it.
    Kelo::Scene.const_set(:Plugin, Class.new do
      attr_reader :scene, :klass, :name, :info, :args

      def initialize(*args)
        @args = args
      end
    end)
    Kelo::Scene::Plugin.const_set(:PLUGINS_INFO, { BRDFDiffuse: { 'kind' => 'diffuse' } })
    @@events = Hash.new { |h, k| h[k] = [] }
    %w[setParam setUserData pluginUpdated].each do |name|
      Kelo.on(name) { |*args| @@events[name] << args }
    end
  end

  def setup
    self.class.start
    @scene = Kelo::Scene.new('Test')
  end

  def teardown
    @scene.delete! if @scene.instance_variable_get(:@views) && !@scene.name.start_with?('___deleted___')
  rescue StandardError
    nil
  end

  def api(name, args, ret)
    bridge_function(name, args, ret, @@folder)
  end

  def bridge_scene(id)
    api('KeloCef_sceneGet', [Fiddle::TYPE_VOIDP], Fiddle::TYPE_VOIDP).call(id).to_i
  end

  def active_scene
    api('KeloCef_sceneGetActive', [], Fiddle::TYPE_VOIDP).call.to_i
  end

  def events(name)
    Kelo.send_pending_events
    @@events[name].slice!(0..)
  end

  def make(klass, name, no_export = false)
    @scene.send(:create_default_plugin, klass, name, no_export)
  end

  def test_ids_activation_and_deletion
    a = Kelo::Scene.new('A')
    a0 = Kelo::Scene.new('A')
    a1 = Kelo::Scene.new('A', nil)
    assert_equal %w[A A#0 A#1], [a, a0, a1].map(&:name)
    assert_equal Encoding::UTF_8, a.name.encoding
    assert_equal({}, a.instance_variable_get(:@views))
    # The third was made without becoming active: the second still is.
    assert_equal bridge_scene('A#0'), active_scene
    refute_equal 0, bridge_scene('A#1')
    assert_equal true, a1.activate
    assert_equal bridge_scene('A#1'), active_scene
    assert_kind_of Enumerable, a

    assert_equal true, a.delete!
    assert_equal 0, bridge_scene('A')
    message = 'Scene referenced by id "___deleted___A" is NULL!'
    Kelo::Scene.public_instance_methods(false).each do |method|
      arity = Kelo::Scene.instance_method(method).arity
      args = Array.new(arity.negative? ? 1 : arity, '/x')
      error = assert_raises(StandardError, method.to_s) { a.public_send(method, *args) {} }
      assert_equal message, error.message, method.to_s
    end
    error = assert_raises(StandardError) { a.send(:create_default_plugin, 'BRDFDiffuse', 'x', false) }
    assert_equal message, error.message
    # A new object with a deleted id gets it plain again.
    assert_equal 'A', Kelo::Scene.new('A').name
  ensure
    [a0, a1].each { |s| s&.delete! }
  end

  def test_initialize_errors
    error = assert_raises(ArgumentError) { Kelo::Scene.new }
    assert_equal 'Expected (1..2) arguments', error.message
    error = assert_raises(ArgumentError) { Kelo::Scene.new('a', true, 3) }
    assert_equal 'Expected (1..2) arguments', error.message
    error = assert_raises(StandardError) { Kelo::Scene.new(:a) }
    assert_equal 'Expected String but got Symbol', error.message
    # A scene never initialised has no handle to work on.
    error = assert_raises(StandardError) { Kelo::Scene.allocate.name }
    assert_equal 'Scene referenced by id "" is NULL!', error.message
    # Initialised again, a scene lets the one it had go: none is left that nothing owns.
    again = Kelo::Scene.new('Again', false)
    first = bridge_scene('Again')
    3.times { again.send(:initialize, 'Again', false) }
    assert_equal 'Again', again.name
    refute_equal first, bridge_scene('Again')
    assert_equal 0, bridge_scene('Again#0')
    again.delete!
    assert_equal 0, bridge_scene('Again')
  end

  def test_a_dropped_scene_leaves_the_bridge_when_collected
    # Made on a thread of its own, so that no stack slot keeps the object alive.
    Thread.new { Kelo::Scene.new('Dropped'); nil }.join
    refute_equal 0, bridge_scene('Dropped')
    assert wait_until(10) {
      GC.start(full_mark: true, immediate_sweep: true)
      bridge_scene('Dropped').zero?
    }
    kept = Kelo::Scene.new('Dropped')
    assert_equal 'Dropped', kept.name
    kept.delete!
  end

  def test_each_and_grep_yield_plugin_objects
    assert_equal '/Diffuse', make('BRDFDiffuse', 'Diffuse')
    assert_equal '/Tex', make('TestTex', '/Tex')
    assert_equal '/B', make('TestTex', 'B')
    seen = []
    assert_same @scene, @scene.each { |plugin| seen << plugin }
    assert_equal %w[/B /Diffuse /Tex], seen.map(&:name)
    assert(seen.all? { |p| p.is_a?(Kelo::Scene::Plugin) && p.scene.equal?(@scene) && p.args.nil? })
    assert_equal %i[TestTex BRDFDiffuse TestTex], seen.map(&:klass)
    assert_equal [nil, { 'kind' => 'diffuse' }, nil], seen.map(&:info)
    assert_equal Encoding::UTF_8, seen.first.name.encoding
    # Enumerable walks through each.
    assert_equal %w[/B /Tex], @scene.select { |p| p.klass == :TestTex }.map(&:name)

    grepped = []
    assert_same @scene, @scene.grep(:TestTex) { |p| grepped << p.name }
    assert_equal %w[/B /Tex], grepped
    @scene.grep('TestTe') { |p| flunk "#{p.name} matched a prefix" }
    @scene.grep('TestTex ') { |p| flunk "#{p.name} matched a longer text" }
    %i[each grep].each do |method|
      args = method == :grep ? ['TestTex'] : []
      error = assert_raises(ArgumentError) { @scene.public_send(method, *args) }
      assert_equal 'Block expected', error.message
    end

    # PLUGINS_INFO is read anew for every object, and a block may delete plugins.
    Kelo::Scene::Plugin::PLUGINS_INFO[:TestTex] = :tex
    infos = []
    @scene.each do |p|
      infos << [p.name, p.info]
      @scene.delete_plugin('/Tex') if p.name == '/B'
    end
    assert_equal [['/B', :tex], ['/Diffuse', { 'kind' => 'diffuse' }], ['/Tex', :tex]], infos
    refute @scene.has_plugin?('/Tex')
  ensure
    Kelo::Scene::Plugin::PLUGINS_INFO.delete(:TestTex)
  end

  def log_has_reply?(name)
    ui_log.any? { |e| e['request'] && e['request']['msgArgs'] == [name] && e['reply'] }
  end

  # The stand-in's request waits for the scene's lock while the block runs, and gets its
  # answer once the walk ends, whichever way it ends.
  def walk_holding_the_lock(name)
    @scene.activate
    make('TestTex', 'T')
    inside = false
    yield(lambda do
      inside = true
      File.write(File.join(@@flags, name), '')
      sleep 1.5
      refute log_has_reply?(name), "#{name}: answered while the walk held the scene"
    end)
    assert inside
    assert wait_until { log_has_reply?(name) }, "#{name}: never answered"
  end

  def test_walks_hold_the_scene_until_the_block_ends
    walk_holding_the_lock('plain') { |body| @scene.each { body.call } }
    walk_holding_the_lock('raised') do |body|
      assert_raises(RuntimeError) { @scene.grep('TestTex') { body.call; raise 'stop' } }
    end
    walk_holding_the_lock('broken') { |body| assert_equal 7, @scene.each { body.call; break 7 } }
    reply = ui_log.find { |e| e['request'] && e['request']['msgArgs'] == ['broken'] }['reply']
    assert_includes reply.to_s, '/T'
  end

  def test_parameters_and_structures
    make('TestAll', 'All')
    make('SettingsLightCache', 'None')
    assert_equal '0.5', @scene.get_param('/All', 'f')
    assert_equal '', @scene.get_param('/All', :tex)
    assert_nil @scene.get_param('/All', 'nothing')
    assert_nil @scene.get_param('/Absent', 'f')
    error = assert_raises(StandardError) { @scene.get_param(:All, 'f') }
    assert_equal 'Expected String but got Symbol', error.message
    error = assert_raises(StandardError) { @scene.get_param('/All', BasicObject.new) }
    assert_equal 'Could not convert BasicObject to String', error.message

    structure = @scene.get_plugin_structure('/All')
    params = @scene.get_plugin_params('/All')
    assert_equal structure.keys.sort, structure.keys
    assert_includes structure.keys, 'floats'
    assert_equal structure.map { |k, v| [k.to_sym, v] }, params.to_a
    assert_equal({}, @scene.get_plugin_structure('/None'))
    assert_equal({}, @scene.get_plugin_params('/None'))
    assert_nil @scene.get_plugin_structure('/Absent')
    assert_nil @scene.get_plugin_params('/Absent')

    events('setParam')
    assert_nil @scene.set_param('/All', :f, 0.25)
    assert_equal '0.25', @scene.get_param('/All', 'f')
    assert_nil @scene.set_param('/All', 'nothing', '1')
    assert_nil @scene.set_param('/Absent', 'f', '1')
    assert_equal [['/All', 'f', '0.25']], events('setParam')

    assert_nil @scene.set_userdata_param('/All', 'ud_b', 1)
    assert_nil @scene.set_userdata_param('/All', 'ud_b', 'yes')
    assert_equal '1', @scene.get_userdata_param('/All', 'ud_b')
    assert_nil @scene.get_userdata_param('/All', 'absent')
    assert_nil @scene.get_userdata_param('/Absent', 'ud_b')
    assert_equal [['/All', 'ud_b', '1']], events('setUserData')

    events('pluginUpdated')
    assert_equal true, @scene.set_plugin_structure('/None', {})
    assert_equal [['/None']], events('pluginUpdated')
    assert_equal true, @scene.set_plugin_structure('/All', { i: 9, 's' => 'new', 'nothing' => 1 })
    assert_equal %w[9 new], [@scene.get_param('/All', 'i'), @scene.get_param('/All', 's')]
    assert_equal [['/All']], events('pluginUpdated')
    error = assert_raises(StandardError) { @scene.set_plugin_structure('/Absent', {}) }
    assert_equal '/Absent not found in scene!', error.message
    [nil, false].each do |values|
      error = assert_raises(ArgumentError) { @scene.set_plugin_structure('/All', values) }
      assert_equal 'Scene::setPlugin was passed nil for values', error.message
    end
    assert_raises(StandardError) { @scene.set_plugin_structure('/All', [[1, 2]]) }
    assert_empty events('pluginUpdated')
  end

  def test_plugins
    assert_equal '/Mat', make('BRDFDiffuse', 'Mat')
    # A taken name is numbered by the bridge, an unknown class or a name it refuses makes nothing.
    assert_equal '/Mat1', make('BRDFDiffuse', '/Mat')
    assert_equal '/a_b', make('BRDFDiffuse', 'a:b')
    assert_nil make('NoSuchClass', 'X')
    assert_nil make('BRDFDiffuse', '')
    assert_equal true, @scene.has_plugin?('/Mat')
    assert_equal false, @scene.has_plugin?('/X')
    assert_equal 'BRDFDiffuse', @scene.get_plugin_klass('/Mat')
    assert_equal 'material', @scene.get_plugin_type('/Mat')
    assert_nil @scene.get_plugin_klass('/X')
    assert_nil @scene.get_plugin_type('/X')

    plugin = @scene['/Mat']
    assert_equal ['/Mat', :BRDFDiffuse, @scene], [plugin.name, plugin.klass, plugin.scene]
    assert_nil @scene['/X']

    copy = @scene.duplicate_plugin('/Mat')
    assert_equal ['/Mat#1', :BRDFDiffuse], [copy.name, copy.klass]
    assert_equal '/Copy', @scene.duplicate_plugin('/Mat', '/Copy').name
    assert_equal '/Copy#1', @scene.duplicate_plugin('/Mat', '/Copy').name
    error = assert_raises(StandardError) { @scene.duplicate_plugin('/Mat', 'Bad') }
    assert_equal 'Failed to duplicate plugin', error.message
    # The bridge reports a copy of an absent plugin that it never made.
    error = assert_raises(StandardError) { @scene.duplicate_plugin('/X') }
    assert_equal 'Failed to recover plugin from scene', error.message
    [[], %w[a b c]].each do |args|
      error = assert_raises(ArgumentError) { @scene.duplicate_plugin(*args) }
      assert_equal 'Expected 1..2 arguments', error.message
    end

    assert_equal '/Mat#2', @scene.get_unique_name('/Mat')
    assert_equal '', @scene.get_unique_name('Mat')
    assert_equal true, @scene.rename_plugin('/Copy', '/Renamed')
    assert_equal true, @scene.has_plugin?('/Renamed')
    assert_equal true, @scene.delete_plugin('/Renamed')
    assert_equal false, @scene.delete_plugin('/Renamed')

    assert_equal false, @scene.get_no_export('/Mat')
    assert_equal true, @scene.set_no_export('/Mat', 1)
    assert_equal true, @scene.get_no_export('/Mat')
    assert_equal false, @scene.set_no_export('/X', true)
    assert_equal false, @scene.get_no_export('/X')
    assert_equal '/Hidden', make('BRDFDiffuse', 'Hidden', true)
    assert_equal true, @scene.get_no_export('/Hidden')

    made = @scene.create_plugin('BRDFDiffuse')
    assert_equal [@scene, 'BRDFDiffuse', 'BRDFDiffuse', nil, false], made.args
    assert_equal [@scene, :a, 'b', 3, 4], @scene.create_plugin(:a, 'b', 3, 4).args
    error = assert_raises(ArgumentError) { @scene.create_plugin }
    assert_equal 'At least 1 parameter expected', error.message

    assert_nil @scene.clear!
    assert_equal [], @scene.map(&:name)
  end

  def test_json_xml_and_files
    make('TestTex', 'T1')
    make('TestTex', 'T2')
    make('TestAll', 'M')
    @scene.set_param('/M', 'tex', '/T1')
    @scene.set_param('/M', 'texlist', 'List(/T2)')
    deps = @scene.get_plugin_json_with_dependencies('/M')
    assert_equal %w[/M /T1 /T2], deps.keys
    assert_equal @scene.get_plugin_json('/M'), deps['/M']
    assert_equal %w[/T1 TestTex], JSON.parse(deps['/T1']).values_at('name', 'class')
    assert_equal({}, @scene.get_plugin_json_with_dependencies('/Absent'))
    assert_nil @scene.get_plugin_json('/Absent')

    json = @scene.get_plugin_json('/T1')
    assert_equal true, @scene.delete_plugin('/T1')
    assert_equal '/T1', @scene.create_plugin_from_json(json)
    # A taken name gets the bridge's next free one.
    second = @scene.get_unique_name('/T1')
    assert_equal second, @scene.create_plugin_from_json(json, true)
    assert_equal true, @scene.get_no_export(second)
    assert_equal '/T1', @scene.update_plugin_from_json(json)
    assert_raises(StandardError) { @scene.create_plugin_from_json('{') }
    @scene.delete_plugin('/T1')
    error = assert_raises(StandardError) { @scene.update_plugin_from_json(json) }
    assert error.message.end_with?(" doesn't exist in the scene- we can't update it."), error.message
    assert_equal '/T1', @scene.update_plugin_from_json(json, true)
    %w[create_plugin_from_json update_plugin_from_json].each do |method|
      error = assert_raises(ArgumentError) { @scene.public_send(method) }
      assert_equal "Kelo::Scene.#{method} expects at least 1 parameter", error.message
    end

    events('pluginUpdated')
    xml = '<klmat><Asset url="/Xml"><plugin><keloplugin version="5" name="TestTex"><parameters>' \
          '</parameters></keloplugin></plugin></Asset></klmat>'
    assert_equal '/Xml', @scene.load_xml(xml)
    assert_equal [['/Xml']], events('pluginUpdated')
    assert_equal '/Xml', @scene.update_xml(xml)
    assert_nil @scene.load_xml('<klmat/>')
    assert_nil @scene.update_xml('<klmat/>')

    folder = PluginTest.scratch('search')
    File.write(File.join(folder, 'found.png'), 'x')
    assert_equal '', @scene.find_file('')
    assert_equal 'missing.png', @scene.find_file('missing.png')
    assert_nil @scene.add_search_path(folder)
    assert_equal File.join(folder, 'found.png'), @scene.find_file('found.png')
    assert_nil @scene.clear_search_paths
    assert_equal 'found.png', @scene.find_file('found.png')
    assert_nil @scene.set_scene_path(File.join(folder, 'scene.skp'))
  end

  def test_option_files
    make('SettingsEnvironment', 'Env')
    @scene.set_param('/Env', 'bg_mult', '3')
    saved = File.join(PluginTest.scratch('klopt'), 'saved.klopt')
    save = api('KeloCef_sceneSaveKLopt', [Fiddle::TYPE_VOIDP, Fiddle::TYPE_VOIDP], Fiddle::TYPE_CHAR)
    # The scene handle as the bridge knows it, found by id.
    refute_equal 0, save.call(bridge_scene(@scene.name), saved)
    fresh = Kelo::Scene.new('Options')
    assert_equal true, fresh.load_klopt(saved)
    assert_equal '3', fresh.get_param('/Env', 'bg_mult')
    assert_equal false, fresh.load_klopt(File.join(@@folder, 'missing.klopt'))
    defaults = File.join(@@folder, 'SU Default.klopt')
    assert_equal false, fresh.load_default_options
    FileUtils.cp(saved, defaults)
    assert_equal true, Kelo::Scene.new('Defaults').tap { |s| @defaults = s }.load_default_options
    assert_equal '3', @defaults.get_param('/Env', 'bg_mult')
  ensure
    FileUtils.rm_f(defaults) if defaults
    fresh&.delete!
    @defaults&.delete!
  end
end
