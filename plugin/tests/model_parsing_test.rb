# Kelo.parse_model and Kelo.parse_definition over models built in the host stand-in: the
# order of the result, the two routes giving the same templates, the active edit path,
# nested definitions, wrong arguments, bad host data, worker counts under taskset, a Ruby
# error while workers run, and shapely as the geometric oracle.
require 'minitest/autorun'
require 'model_test_helper'
require 'etc'
require 'open3'

class ModelParsingTest < Minitest::Test
  include ModelTest

  def setup
    @model = new_test_model
  end

  def parse = Kelo.parse_model(@model)
  def dump(mesh) = ModelTest.dump(mesh)

  # A wall definition of one face with an opening, holding a window component.
  def wall_with_window(window_cuts: true)
    red = @model.add_material('Red')
    window = @model.add_definition('Window')
    window.cuts_opening = window_cuts
    square(window.entities, 1, 0, 1)
    wall = @model.add_definition('Wall')
    face = wall.entities.add_face([[0, 0, 0], [4, 0, 0], [4, 0, 3], [0, 0, 3]],
                                  holes: [[[1, 0, 1], [2, 0, 1], [2, 0, 2], [1, 0, 2]]], front: red)
    face.set_edge_hidden(0, 2, true)
    face.set_vertex_normal(0, 1, [0, -0.6, 0.8])
    face.set_stq(3, true, [2, 4, 2])
    square(wall.entities, 5, 0, 2, front: red, back: red)
    wall.entities.add_instance(window, Geom::Transformation.new([1, 0, 1]))
    [wall, window]
  end

  def test_a_model_without_definitions_gives_model_alone
    square(@model.entities, 0, 0, 1)
    result = parse
    assert_equal ['Model'], result.keys
    assert_kind_of Kelo::BaseMeshTemplate, result['Model']
    assert_equal 2, result['Model'].faces.size / 3
    assert_equal({}, Kelo::GC_PROTECT)
  end

  def test_cut_opening_containers_come_first_then_model_then_the_rest
    first = @model.add_definition('First')
    square(first.entities, 0, 0, 1)
    wall, window = wall_with_window
    last = @model.add_definition('Last', group: true)
    square(last.entities, 0, 0, 2)
    @model.entities.add_instance(wall, Geom::Transformation.new)
    result = parse
    assert_equal [wall.entityID, 'Model', first.entityID, window.entityID, last.entityID], result.keys
    assert_equal 12, ModelTest.dump(result[wall.entityID])['points'].size
    assert_equal({}, Kelo::GC_PROTECT)
  end

  def test_both_routes_give_the_same_templates
    wall, = wall_with_window(window_cuts: true)
    ruby_route = parse
    wall_ruby = dump(ruby_route[wall.entityID])
    @model.definitions.find { |d| d.name == 'Window' }.cuts_opening = false
    c_route = parse
    wall_c = dump(c_route[wall.entityID])
    assert_equal wall_c, wall_ruby
    assert_equal 10, wall_ruby['faces'].size / 3 # 8 triangles of the wall with its opening, 2 of the square
    assert_equal [['Red', nil], 'Red'], wall_ruby['materials']
    # The stand-in's STQ override of vertex 3 (q = 2) and the shaded normal of vertex 1.
    assert_equal [1.0, 2.0, 1.0], wall_ruby['front_uvs'][3]
    assert_in_delta(-0.6, wall_ruby['normals'][1][1], 1e-6)
    assert_equal wall_c, dump(Kelo.parse_definition(wall))
  end

  def test_a_window_placed_in_the_model_sends_model_through_ruby
    window = @model.add_definition('Window')
    window.cuts_opening = true
    square(window.entities, 0, 0, 1)
    square(@model.entities, 0, 0, 3)
    @model.entities.add_instance(window, Geom::Transformation.new)
    greps = []
    spy = Module.new do
      define_method(:grep) do |*args|
        greps << self
        super(*args)
      end
    end
    Sketchup::Entities.prepend(spy)
    result = parse
    assert_equal ['Model', window.entityID], result.keys
    assert_equal [@model.entities], greps
    greps.clear
    assert_equal dump(result['Model']), dump(Kelo.parse_definition(@model))
    assert_equal [@model.entities], greps
  ensure
    spy&.send(:define_method, :grep) { |*args| super(*args) }
  end

  def test_the_edited_definition_comes_out_moved_by_the_inverse_edit_transform
    outer = @model.add_definition('Outer')
    inner = @model.add_definition('Inner')
    square(inner.entities, 0, 0, 1)
    square(outer.entities, 0, 0, 1)
    o = @model.entities.add_instance(outer, Geom::Transformation.new([10, 0, 0]))
    i = outer.entities.add_instance(inner, Geom::Transformation.new([0, 5, 0]))
    Kelo::LiveScene.active.transform_cache.entries[o] = o.transformation
    @model.active_path = [o, i]
    @model.edit_transform = Geom::Transformation.new([10, 5, 0])
    result = parse
    inner_points = ModelTest.dump(result[inner.entityID])['points']
    outer_points = ModelTest.dump(result[outer.entityID])['points']
    assert_equal [[-10.0, -5.0, 0.0], [-9.0, -5.0, 0.0], [-9.0, -4.0, 0.0], [-10.0, -4.0, 0.0]], inner_points
    assert_equal [[-10.0, 0.0, 0.0], [-9.0, 0.0, 0.0], [-9.0, 1.0, 0.0], [-10.0, 1.0, 0.0]], outer_points
    assert_equal inner_points, ModelTest.dump(Kelo.parse_definition(inner))['points']
    # A path element the cache does not know raises the cache's error.
    Kelo::LiveScene.active.transform_cache.entries.clear
    assert_raises(KeyError) { parse }
    assert_raises(KeyError) { Kelo.parse_definition(inner) }
  ensure
    @model.active_path = nil
  end

  # A parse started inside another (a script that the first one's Ruby calls run parses
  # again, here on another edit path) has its own edit path: the first parse still moves
  # the definitions of the path it started with, and the second moves none.
  def test_a_parse_inside_a_parse_keeps_each_its_own_edit_path
    window = @model.add_definition('Window')
    window.cuts_opening = true
    square(window.entities, 1, 0, 1)
    first, second = %w[First Second].map do |name|
      @model.add_definition(name).tap do |wall|
        square(wall.entities, 0, 0, 2)
        wall.entities.add_instance(window, Geom::Transformation.new)
      end
    end
    placed = @model.entities.add_instance(second, Geom::Transformation.new([10, 0, 0]))
    unmoved = dump(parse[second.entityID])['points']
    @model.active_path = [placed]
    @model.edit_transform = Geom::Transformation.new([10, 0, 0])
    moved = dump(parse[second.entityID])['points']
    refute_equal unmoved, moved
    model = @model
    inner = nil
    started = false
    first.define_singleton_method(:entities) do
      unless started
        started = true
        model.active_path = nil
        inner = Kelo.parse_model(model)
        model.active_path = [placed]
      end
      super()
    end
    result = parse
    assert_equal [first.entityID, second.entityID], result.keys.first(2)
    assert_equal moved, dump(result[second.entityID])['points']
    assert_equal unmoved, dump(inner[second.entityID])['points']
  ensure
    @model.active_path = nil
  end

  def test_nested_groups_and_components_each_give_their_own_faces
    parent = @model.entities
    definitions = (0...5).map do |level|
      d = @model.add_definition("Level #{level}", group: level.even?)
      square(d.entities, level, 0, 1, level)
      parent.add_instance(d, Geom::Transformation.new([0, 0, 1]))
      parent = d.entities
      d
    end
    result = parse
    assert_equal ['Model'] + definitions.map(&:entityID), result.keys
    assert result['Model'].empty?
    definitions.each_with_index do |d, level|
      points = ModelTest.dump(result[d.entityID])['points']
      assert_equal 4, points.size
      assert_equal level.to_f, points[0][2]
      assert_equal ModelTest.dump(result[d.entityID]), ModelTest.dump(Kelo.parse_definition(d))
    end
  end

  def test_wrong_argument_classes
    error = assert_raises(StandardError) { Kelo.parse_model(@model.entities) }
    assert_equal 'Expected Sketchup::Model', error.message
    error = assert_raises(ArgumentError) { Kelo.parse_definition('Model') }
    assert_equal 'Expected Sketchup::ComponentDefinition or Sketchup::Model', error.message
    assert_raises(ArgumentError) { Kelo.parse_definition(@model.entities) }
    assert_raises(StandardError) { Kelo.parse_model(nil) }
  end

  def test_bad_host_data_leaves_out_the_face_or_the_collection
    d = @model.add_definition('Broken')
    square(d.entities, 0, 0, 1)
    square(d.entities, 2, 0, 1).faults = 1 # the mesh helper fails
    short = @model.add_definition('Short list')
    square(short.entities, 0, 0, 1)
    short.entities_faults = 32
    info = @model.add_definition('Proxy')
    square(info.entities, 0, 0, 1)
    info.set_attribute('KeloInfo', 'class', 'GeomMeshFile')
    light = @model.add_definition('Light')
    square(light.entities, 0, 0, 1)
    light.set_attribute('KeloInfo', 'class', 'LightMesh')
    result = parse
    assert_equal 4, ModelTest.dump(result[d.entityID])['points'].size
    assert result[short.entityID].empty?
    assert result[info.entityID].empty?
    refute result[light.entityID].empty?
  end

  def test_a_ruby_route_polygon_entry_of_minus_three_is_corner_two_without_its_bit
    window = @model.add_definition('Window')
    window.cuts_opening = true
    face = square(@model.entities, 0, 0, 1)
    face.set_edge_hidden(0, 2, true) # the edge from the third corner
    @model.entities.add_instance(window, Geom::Transformation.new)
    polygons = (1..face.mesh(7).count_polygons).map { |k| face.mesh(7).polygon_at(k) }
    t, c = polygons.each_with_index.flat_map { |p, ti| p.each_index.map { |ci| [ti, ci] if p[ci] == -3 } }.compact.first
    refute_nil t
    model_mesh = ModelTest.dump(parse['Model'])
    assert_equal 2, model_mesh['faces'][3 * t + c]
    g = 3 * t + c
    assert_equal 0, (model_mesh['edge_visibility'][g / 30] >> (g % 30)) & 1
  end

  # Runs parse_child.rb in a child ruby under taskset (nil: all processors) with a debug
  # sink of its own; returns [stdout, debug lines].
  def child(mode, cpus)
    debug = File.join(PluginTest.scratch("debug-#{mode}-#{cpus}"), 'sink.txt')
    File.delete(debug) if File.exist?(debug)
    script = File.join(PluginTest::SUPPORT, 'parse_child.rb')
    command = [RbConfig.ruby, "-I#{PluginTest::BIN}", "-I#{File.join(PluginTest::BIN, 'host-api')}",
               "-I#{PluginTest::SUPPORT}", script, mode]
    command = ['taskset', '-c', cpus] + command if cpus
    out, err, status = Open3.capture3({ 'KELO_DEBUG_OUTPUT' => debug }, *command)
    assert status.success?, err
    [out, File.exist?(debug) ? File.readlines(debug) : []]
  end

  def test_results_do_not_depend_on_the_processor_count
    cpus = File.read('/proc/self/status')[/Cpus_allowed_list:\s*(\S+)/, 1]
    online = Etc.nprocessors
    skip 'needs 4 processors' if online < 4
    results = [['0-1', 1], ['0-3', 3], [nil, online - 1]].map do |set, workers|
      out, debug = child('split', set)
      line = debug.grep(/parse_model: 10 definitions on/).first
      assert_equal "parse_model: 10 definitions on #{workers} workers", line[/parse_model: 10 definitions on \d+ workers/]
      assert_includes line, 'workers: 4, 3, 3' if workers == 3
      assert_equal workers, debug.count { |l| l.include?('parse job done') } if workers <= 10
      out
    end
    assert_equal 1, results.uniq.size
    refute_empty JSON.parse(results[0])
    _ = cpus
  end

  # More faces than one template takes: the collection is left out with a line on the
  # debug output, and the others are parsed.
  def test_a_collection_of_too_many_faces_is_refused_on_the_debug_output
    out, debug = child('huge', nil)
    assert_equal "[0, 4]\n", out
    assert_equal 1, debug.count { |l| l.include?('a collection of 4194305 faces is more than the 4194304 of one mesh') }
  end

  # Where the Ruby route expects a host point or vector (point_at, normal_at, uv_at), any other
  # data object leaves the face out, as nil does, instead of being read as three doubles.
  module WrongTriple
    class << self
      attr_accessor :method, :object
    end

    %i[point_at normal_at uv_at].each do |m|
      define_method(m) { |*args| WrongTriple.method == m ? WrongTriple.object : super(*args) }
    end
  end

  def test_the_ruby_route_reads_only_host_points_and_vectors
    Geom::PolygonMesh.prepend(WrongTriple) unless Geom::PolygonMesh < WrongTriple
    window = @model.add_definition('Window')
    window.cuts_opening = true
    square(@model.entities, 0, 0, 1)
    @model.entities.add_instance(window, Geom::Transformation.new)
    assert_equal 4, dump(parse['Model'])['points'].size
    [[:point_at, Kelo::IntTable.new.tap { |t| 3.times { t.appendInt(7) } }], [:normal_at, Kelo::KeloImage.new],
     [:uv_at, Geom::Transformation.new], [:uv_at, Kelo::MaterialTable.new]].each do |m, wrong|
      WrongTriple.method = m
      WrongTriple.object = wrong
      assert parse['Model'].empty?, "#{m} answering a #{wrong.class}"
    ensure
      WrongTriple.method = nil
    end
    assert_equal 4, dump(parse['Model'])['points'].size
  end

  def test_a_ruby_error_while_workers_run_reaches_the_caller_after_they_end
    out, debug = child('error', nil)
    assert_equal "IOError: the host failed\nprotected: 0\n", out
    started = debug.grep(/definitions on (\d+) workers/).last
    refute_nil started
    workers = [started[/on (\d+) workers/, 1].to_i, 40].min
    # Every job that had definitions said it was done before the error came out.
    assert_equal workers, debug.count { |l| l.include?('parse job done') }
    assert_equal 'after', debug.last.strip
  end
end
