# Kelo.create_mesh and Kelo.material_used? against the renderer stand-in: the properties a
# parsed template becomes, word for word as the library received them (its call log and its
# stored values, read through Fiddle), replacement by name, refused arguments; and the
# material walk through the active scene, multi-materials, two-sided materials and nodes.
require 'minitest/autorun'
require 'model_test_helper'
require 'sdk_calls'

class MeshExportTest < Minitest::Test
  include ModelTest

  ORDER = %w[vertices faces faceNormals normals map_channels face_mtlIDs edge_visibility dynamic_geometry
             weld_threshold].freeze

  def setup
    @model = new_test_model
  end

  # A parsed template: two squares, one painted (two material slots), one with a hidden edge.
  def template
    red = @model.add_material('Red')
    square(@model.entities, 0, 0, 1, front: red)
    face = square(@model.entities, 2, 0, 1)
    face.set_edge_hidden(0, 1, true)
    Kelo.parse_model(@model)['Model']
  end

  def create(name, t, dynamic = true)
    Kelo.create_mesh(name, t.points, t.faces, t.normals, t.front_uvs, t.back_uvs, t.material_ids,
                     t.edge_visibility, dynamic)
  end

  def vectors(table) = KeloTableReader.vectors(table)
  def ints(table) = KeloTableReader.ints(table)
  def vector_words(table) = [104, vectors(table).size] + SdkCalls.float_words(vectors(table).flatten)
  def int_words(table) = [100, ints(table).size] + ints(table)

  # The property writes of the log: [property, type code] in call order.
  def property_writes
    SdkCalls.call_log.grep(/\AKelo_KeloRenderer_setPropertyBytesValueByID\(/).map do |line|
      fields = line[/\((.*)\)/, 1].split(', ')
      [fields[2].delete('"'), fields[3].to_i]
    end
  end

  def stored(name, property)
    h = SdkCalls.renderer_with(name)
    SdkCalls.words(h, SdkCalls.plugin_id(h, name), property)
  end

  def test_a_template_becomes_the_nine_properties_in_order_word_for_word
    t = template
    assert_equal 4, ints(t.faces).size / 3
    SdkCalls.clear_log
    assert_nil create('/Mesh', t)
    assert_equal ORDER.zip([104, 100, 100, 104, 12, 100, 100, 0, 1]), property_writes
    assert_equal vector_words(t.points), stored('/Mesh', 'vertices')
    assert_equal int_words(t.faces), stored('/Mesh', 'faces')
    assert_equal stored('/Mesh', 'faces'), stored('/Mesh', 'faceNormals')
    assert_equal vector_words(t.normals), stored('/Mesh', 'normals')
    assert_equal int_words(t.material_ids), stored('/Mesh', 'face_mtlIDs')
    assert_equal int_words(t.edge_visibility), stored('/Mesh', 'edge_visibility')
    # Two channels, numbered 1 and 2, from the two UVW tables, each with the triangle list.
    channel = ->(number, uvws) { [12, 3, 0, number] + vector_words(uvws) + int_words(t.faces) }
    assert_equal [12, 2] + channel.(1, t.front_uvs) + channel.(2, t.back_uvs), stored('/Mesh', 'map_channels')
    # The flag went as the integer 1 (the class keeps it as a bool); the threshold as the
    # single nearest to 1e-6.
    assert_equal [3, 1], stored('/Mesh', 'dynamic_geometry')
    assert_equal [1] + SdkCalls.float_words([1e-6]), stored('/Mesh', 'weld_threshold')
    assert_equal 0x358637BD, stored('/Mesh', 'weld_threshold')[1]
  end

  def test_a_false_flag_sends_the_integer_zero_and_empty_tables_send_empty_lists
    empty_v = Kelo::VectorTable.new
    empty_i = Kelo::IntTable.new
    SdkCalls.clear_log
    Kelo.create_mesh('/Empty', empty_v, empty_i, empty_v, empty_v, empty_v, empty_i, empty_i, nil)
    assert_equal 0, property_writes.assoc('dynamic_geometry')[1]
    assert_equal [3, 0], stored('/Empty', 'dynamic_geometry')
    %w[vertices normals].each { |p| assert_equal [104, 0], stored('/Empty', p) }
    %w[faces faceNormals face_mtlIDs edge_visibility].each { |p| assert_equal [100, 0], stored('/Empty', p) }
    assert_equal [12, 2, 12, 3, 0, 1, 104, 0, 100, 0, 12, 3, 0, 2, 104, 0, 100, 0], stored('/Empty', 'map_channels')
  end

  def test_a_second_mesh_of_the_name_replaces_the_first
    first = template
    create('/Twice', first)
    @model = SketchupStandin.new_model
    square(@model.entities, 5, 5, 3)
    second = Kelo.parse_model(@model)['Model']
    SdkCalls.clear_log
    create('/Twice', second, false)
    assert_equal 1, SdkCalls.call_count('Kelo_KeloRenderer_deletePluginByID')
    h = SdkCalls.renderer_with('/Twice')
    names = SdkCalls.plugin_ids(h, 'GeomStaticMesh').map do |id|
      Fiddle::Function.new(SdkCalls.sdk['Kelo_KeloRenderer_getPluginName'],
                           [Fiddle::TYPE_VOIDP, Fiddle::TYPE_LONG_LONG], Fiddle::TYPE_VOIDP).call(h, id).to_s
    end
    assert_equal 1, names.count('/Twice')
    assert_equal vector_words(second.points), stored('/Twice', 'vertices')
    assert_equal [3, 0], stored('/Twice', 'dynamic_geometry')
  end

  def test_wrong_tables_raise_invalid_self_before_anything_is_sent
    t = template
    args = [t.points, t.faces, t.normals, t.front_uvs, t.back_uvs, t.material_ids, t.edge_visibility]
    SdkCalls.clear_log
    args.each_index do |i|
      # A table of the other kind, or no table at all.
      [[1, 5, 6].include?(i) ? Kelo::VectorTable.new : Kelo::IntTable.new, [1, 2, 3]].each do |bad|
        wrong = args.dup
        wrong[i] = bad
        error = assert_raises(ArgumentError) { Kelo.create_mesh('/Wrong', *wrong, true) }
        assert_equal 'invalid self', error.message
      end
    end
    error = assert_raises(StandardError) { Kelo.create_mesh(:Wrong, *args, true) }
    assert_match(/Expected String but got/, error.message)
    assert_equal [], SdkCalls.call_log
  end

  # --- material_used? ---

  def bridge(name, args, ret) = PluginTest.bridge_function(name, args, ret)

  # A new active bridge scene with scene materials of those names (each a "MtlZELTRA"
  # with its "/KeloBRDF"); returns the plugin handles.
  def scene_with_materials(*names)
    @scene_count = (@scene_count || 0) + 1
    new_scene = bridge('KeloCef_sceneNew', [Fiddle::TYPE_VOIDP, Fiddle::TYPE_CHAR], Fiddle::TYPE_VOIDP)
    scene = new_scene.call("mesh-export-#{name}-#{@scene_count}", 1)
    new_plugin = bridge('KeloCef_sceneNewPlugin', [Fiddle::TYPE_VOIDP] * 3 + [Fiddle::TYPE_CHAR], Fiddle::TYPE_VOIDP)
    names.each { |n| refute new_plugin.call(scene, n, 'MtlZELTRA', 0).null? }
    scene
  end

  # Renderer plugins of the plug-in renderer, made through the library: [name, class, {property => text}].
  def renderer_plugins(*plugins)
    h = SdkCalls.renderer_with('/Anchor')
    plugins.each do |name, klass, values|
      id = SdkCalls.new_plugin(h, name, klass)
      (values || {}).each { |p, v| assert_equal 0, SdkCalls.set_text(h, id, p, v), "#{name}.#{p}" }
    end
  end

  def anchor
    e = Kelo::VectorTable.new
    i = Kelo::IntTable.new
    Kelo.create_mesh('/Anchor', e, i, e, e, e, i, i, false)
  end

  def test_materials_reached_from_nodes_directly_and_through_multi_and_two_sided_materials
    anchor
    scene_with_materials('/A1', '/A2', '/A3', '/A4', '/A5', '/A6', '/AUnused')
    renderer_plugins(
      ['/A1', 'MtlSingleBRDF'], ['/A2', 'MtlSingleBRDF'], ['/A3', 'MtlSingleBRDF'], ['/A4', 'MtlSingleBRDF'],
      ['/A5', 'MtlSingleBRDF'], ['/A6', 'MtlSingleBRDF'], ['/AUnused', 'MtlSingleBRDF'],
      ['/AMulti', 'MtlMulti', { 'mtls_list' => 'List(/A3,/A2)' }],
      ['/ATwo', 'MtlSkp2Sided', { 'front' => '/A4', 'back' => '/A4' }],
      ['/AHalf', 'MtlSkp2Sided', { 'front' => '/A5', 'back' => '/Nothing' }],
      ['/AN1', 'Node', { 'material' => '/A1' }], ['/AN2', 'Node', { 'material' => '/AMulti' }],
      ['/AN3', 'Node', { 'material' => '/ATwo' }], ['/AN4', 'Node', { 'material' => '/AHalf' }]
    )
    assert_equal true, Kelo.material_used?('/A1')
    assert_equal true, Kelo.material_used?('/A2')
    assert_equal true, Kelo.material_used?('/A3')
    assert_equal true, Kelo.material_used?('/A4')
    # A two-sided material counts only when both its sides are used materials.
    assert_equal false, Kelo.material_used?('/A5')
    assert_equal false, Kelo.material_used?('/A6')
    assert_equal false, Kelo.material_used?('/AUnused')
    assert_equal false, Kelo.material_used?('/NoSuchMaterial')
    # A name that is no scene material counts through the scene material that holds it.
    assert_equal true, Kelo.material_used?('/A1/KeloBRDF')
    assert_equal false, Kelo.material_used?('/A6/KeloBRDF')
  end

  def test_nested_multi_materials_count_only_in_the_renderers_order
    anchor
    scene_with_materials('/B1', '/B2')
    renderer_plugins(
      ['/B1', 'MtlSingleBRDF'], ['/B2', 'MtlSingleBRDF'],
      # The outer one comes first here: its inner one is not yet known to be used.
      ['/BOuter', 'MtlMulti'], ['/BInner', 'MtlMulti', { 'mtls_list' => 'List(/B1)' }],
      ['/BEarly', 'MtlMulti', { 'mtls_list' => 'List(/B2)' }], ['/BLate', 'MtlMulti'],
      ['/BN1', 'Node', { 'material' => '/BOuter' }], ['/BN2', 'Node', { 'material' => '/BLate' }]
    )
    h = SdkCalls.renderer_with('/BOuter')
    assert_equal 0, SdkCalls.set_text(h, SdkCalls.plugin_id(h, '/BOuter'), 'mtls_list', 'List(/BInner)')
    assert_equal 0, SdkCalls.set_text(h, SdkCalls.plugin_id(h, '/BLate'), 'mtls_list', 'List(/BEarly)')
    assert_equal false, Kelo.material_used?('/B1')
    assert_equal true, Kelo.material_used?('/B2')
  end

  def test_without_a_renderer_or_an_active_scene
    # A fresh process: no renderer yet, then one that cannot be made, then no active scene.
    out, err, status = PluginTest.run_ruby(<<~RUBY)
      require 'sketchup_standin'
      module Kelo; end
      require 'KfS2017'
      require 'plugin_test_helper'
      require 'sdk_calls'
      Kelo.init(PluginTest.main_script(PluginTest.scratch('no-renderer')))
      def show
        yield.inspect
      rescue StandardError => e
        "\#{e.class}: \#{e.message}"
      end
      e = Kelo::VectorTable.new
      i = Kelo::IntTable.new
      puts show { Kelo.material_used?('/M') }
      SdkCalls.inject_failure('Kelo_KeloRenderer_create', 1)
      puts show { Kelo.create_mesh('/M', e, i, e, e, e, i, i, false) }
      puts show { Kelo.create_mesh('/M', e, i, e, e, e, i, i, false) }
      h = SdkCalls.renderer_with('/M')
      SdkCalls.new_plugin(h, '/Mat', 'MtlSingleBRDF')
      SdkCalls.set_text(h, SdkCalls.new_plugin(h, '/Node', 'Node'), 'material', '/Mat')
      puts show { Kelo.material_used?('/Mat') }
    RUBY
    assert status.success?, err
    assert_equal ['StandardError: Could not get instance of KeloRenderer',
                  'StandardError: Could not get instance of KeloRenderer', 'nil', 'false'], out.lines.map(&:chomp)
  end
end
