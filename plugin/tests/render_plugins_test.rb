# Single plugins of the plug-in's renderer: Kelo.new_render_plugin and the functions around
# it, checked against the stand-in renderer's own view (call log, scene dump, pending
# changes, outstanding blocks) through its test hooks.
require 'minitest/autorun'
require 'plugin_test_helper'
require 'renderer_hooks'

class RenderPluginsTest < Minitest::Test
  include PluginTest

  def self.start
    return if defined?(@@started)
    PluginTest.start_plugin('main')
    @@scene = Kelo::Scene.new('Render')
    @@started = true
  end

  def setup
    self.class.start
    @@scene.activate
    @outstanding = RendererHooks.outstanding
  end

  def teardown
    assert_equal @outstanding, RendererHooks.outstanding, 'blocks of the renderer library left behind'
  end

  # The plug-in's renderer, looked up again at each use.
  def renderer = RendererHooks.newest_plugin_renderer
  def dump_line(name) = RendererHooks.dump_line(renderer, name)
  def pending_changes = RendererHooks.pending_changes(renderer)

  def new_name(base)
    @@count = (defined?(@@count) ? @@count : 0) + 1
    "/#{base}#{@@count}"
  end

  def test_new_render_plugin
    name = new_name('Node')
    assert_equal name, Kelo.new_render_plugin(:Node, name)
    assert_equal Encoding::UTF_8, Kelo.get_render_plugin_klass(name).encoding
    assert_equal true, Kelo.has_render_plugin?(name)
    assert_equal true, Kelo.set_render_param(name, :objectID, 7)
    line = dump_line(name)
    # A taken name makes nothing and leaves the plugin as it was.
    assert_nil Kelo.new_render_plugin('BRDFDiffuse', name)
    assert_equal 'Node', Kelo.get_render_plugin_klass(name)
    assert_equal line, dump_line(name)
    assert_nil Kelo.new_render_plugin('NoSuchClass', new_name('X'))
    error = assert_raises(StandardError) { Kelo.new_render_plugin('Node', :n) }
    assert_equal 'Expected String but got Symbol', error.message
  end

  def test_parameters_from_text
    name = new_name('Mat')
    Kelo.new_render_plugin('BRDFDiffuse', name)
    assert_equal 'Color(0.5, 0.5, 0.5)', Kelo.get_render_param(name, :color)
    assert_equal true, Kelo.set_render_param(name, 'color', 'Color(1, 0.5, 0)')
    assert_equal 'Color(1, 0.5, 0)', Kelo.get_render_param(name, 'color')
    assert_equal false, Kelo.set_render_param(name, 'nothing', '1')
    assert_nil Kelo.get_render_param(name, 'nothing')
    assert_nil Kelo.set_render_param('/Absent', 'color', 'Color(0, 0, 0)')
    assert_nil Kelo.get_render_param('/Absent', 'color')
    error = assert_raises(StandardError) { Kelo.set_render_param(name, BasicObject.new, 1) }
    assert_equal 'Could not convert BasicObject to String', error.message

    # Each pair of a Hash stands alone; a refused one does not stop the others.
    assert_equal true, Kelo.set_render_plugin(name, { 'nothing' => 1, transparency: 'Color(0.25, 0, 0)',
                                                      'color' => 'Color(0, 0, 1)' })
    assert_equal 'Color(0.25, 0, 0)', Kelo.get_render_param(name, 'transparency')
    assert_equal 'Color(0, 0, 1)', Kelo.get_render_param(name, 'color')
    assert_equal true, Kelo.set_render_plugin(name, {})
    assert_nil Kelo.set_render_plugin('/Absent', {})
    [nil, [[1, 2]], 'x'].each do |params|
      error = assert_raises(StandardError) { Kelo.set_render_plugin(name, params) }
      assert_equal 'Expected 2nd argument to be a Hash', error.message
    end

    # Without an active bridge scene nothing types the text.
    gone = Kelo::Scene.new('Gone')
    gone.delete!
    assert_equal false, Kelo.set_render_param(name, 'color', 'Color(1, 1, 1)')
    assert_equal 'Color(0, 0, 1)', Kelo.get_render_param(name, 'color')
  end

  def test_transform_param
    name = new_name('Node')
    Kelo.new_render_plugin('Node', name)
    # A quarter turn about z, then a move: columns x -> y, y -> -x.
    turn = Geom::Transformation.new([0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1, 0, 10, 20, 30, 1])
    RendererHooks.clear_call_log
    assert_equal true, Kelo.set_render_transform_param(name, turn)
    expected = 'Transform(Matrix(Vector(0, 1, 0), Vector(-1, 0, 0), Vector(0, 0, 1)), Vector(10, 20, 30))'
    log = RendererHooks.call_log
    assert_match(/Kelo_KeloRenderer_setPropertyBytesValueByID\(.*"transform", 8, 1\)\n  words: #{Regexp.escape(expected)}\n/,
                 log)
    assert_equal expected, Kelo.get_render_param(name, 'transform')
    assert_includes dump_line(name), "transform=#{expected}"

    assert_nil Kelo.set_render_transform_param('/Absent', turn)
    error = assert_raises(StandardError) { Kelo.set_render_transform_param(name, [1, 2, 3]) }
    assert_equal 'Expected Geom::Transformation but got Array', error.message
    # A plugin without the property: the library refuses the words.
    mat = new_name('Mat')
    Kelo.new_render_plugin('BRDFDiffuse', mat)
    assert_equal false, Kelo.set_render_transform_param(mat, turn)
  end

  def test_delete_has_and_class
    name = new_name('Mat')
    Kelo.new_render_plugin('BRDFDiffuse', name)
    assert_equal 'BRDFDiffuse', Kelo.get_render_plugin_klass(name)
    assert_equal true, Kelo.delete_render_plugin(name)
    assert_equal false, Kelo.has_render_plugin?(name)
    assert_nil dump_line(name)
    assert_equal false, Kelo.delete_render_plugin(name)
    assert_nil Kelo.get_render_plugin_klass(name)
    RendererHooks.inject_failure('Kelo_KeloRenderer_deletePluginByID', 1)
    other = new_name('Mat')
    Kelo.new_render_plugin('BRDFDiffuse', other)
    assert_equal false, Kelo.delete_render_plugin(other)
    assert_equal true, Kelo.has_render_plugin?(other)
  end

  def test_changes_wait_for_the_commit_without_autocommit
    # set_rt_autocommit makes no renderer: one that shows nothing first.
    Kelo.show_kfb(false)
    Kelo.set_rt_autocommit(false)
    begin
      before = pending_changes
      name = new_name('Mat')
      assert_equal name, Kelo.new_render_plugin('BRDFDiffuse', name)
      assert_equal true, Kelo.set_render_param(name, 'color', 'Color(1, 0, 0)')
      assert_equal true, Kelo.set_render_plugin(name, { 'transparency' => 'Color(0.5, 0, 0)' })
      node = new_name('Node')
      Kelo.new_render_plugin('Node', node)
      assert_equal true, Kelo.set_render_transform_param(node, Geom::Transformation.new([1, 2, 3]))
      assert_equal true, Kelo.delete_render_plugin(node)
      assert_operator pending_changes, :>=, before + 6
      Kelo.rt_commit
      assert_equal 0, pending_changes
    ensure
      Kelo.set_rt_autocommit(true)
    end
    Kelo.set_render_param(name, 'color', 'Color(0, 1, 0)')
    assert_equal 0, pending_changes
  end

  # A process of its own: the renderer is missing (and once refused) there.
  def test_without_a_renderer
    out, err, status = run_ruby(<<~RUBY)
      require 'plugin_test_helper'
      require 'renderer_hooks'
      PluginTest.start_plugin('main')
      results = []
      [-> { Kelo.get_render_param('/a', 'b') }, -> { Kelo.delete_render_plugin('/a') },
       -> { Kelo.has_render_plugin?('/a') }].each do |call|
        call.call
        results << 'no error'
      rescue StandardError => e
        results << e.message
      end
      RendererHooks.inject_failure('Kelo_KeloRenderer_create', 1)
      begin
        Kelo.new_render_plugin('Node', '/n')
        results << 'no error'
      rescue StandardError => e
        results << e.message
      end
      results << Kelo.new_render_plugin('Node', '/n')
      results << Kelo.has_render_plugin?('/n')
      puts JSON.generate(results)
    RUBY
    assert status.success?, err
    missing = 'Could not get instance of KeloRenderer'
    assert_equal [missing, missing, missing, missing, '/n', true], JSON.parse(out.lines.last)
  end
end
