# Kelo::KLMeshFile over the renderer stand-in: parsed templates written as .klmesh files
# that the format's independent Python reader validates and ply2klmesh -info lists; the
# winding correction, the map channels and the transformation as the private renderer
# received them; the preview read back into host entities; the default multi-material of a
# proxy's slots in the active scene; refused input.
require 'minitest/autorun'
require 'model_test_helper'
require 'sdk_calls'

class KLMeshFileTest < Minitest::Test
  include ModelTest

  def setup
    @model = new_test_model
    @dir = PluginTest.scratch("klmesh-#{name}")
  end

  # Hand-made tables: [points, faces, normals, uvs1, uvs2, slots].
  Tables = Struct.new(:points, :faces, :normals, :front_uvs, :back_uvs, :material_ids)

  def vector_table(rows) = Kelo::VectorTable.new.tap { |t| rows.each { |r| t.appendVector(*r) } }
  def int_table(values) = Kelo::IntTable.new.tap { |t| values.each { |v| t.appendInt(v) } }

  def tables(points, faces, normals, slots = [], uvs1: nil, uvs2: nil)
    Tables.new(vector_table(points), int_table(faces), vector_table(normals),
               vector_table(uvs1 || points.map { |x, y, _| [x, y, 1] }),
               vector_table(uvs2 || points.map { |x, y, _| [y, x, 1] }), int_table(slots))
  end

  def add(file, name, t, transformation = nil)
    file.add_mesh(name, t.points, t.faces, t.normals, t.front_uvs, t.back_uvs, t.material_ids, transformation)
  end

  # Three triangles in z = 0 with the material slots 2, 0, 2.
  def three_triangles(slots = [2, 0, 2])
    points = [[0, 0, 0], [1, 0, 0], [0, 1, 0], [2, 0, 0], [3, 0, 0], [2, 1, 0], [4, 0, 0], [5, 0, 0], [4, 1, 0]]
    tables(points, (0...9).to_a, [[0, 0, 1]] * 9, slots)
  end

  def template
    red = @model.add_material('Red')
    square(@model.entities, 0, 0, 1, front: red)
    square(@model.entities, 2, 0, 1)
    @model.entities.add_face([[0, 2, 0], [3, 2, 0], [3, 4, 0], [1.5, 3, 0], [0, 4, 0]])
    Kelo.parse_model(@model)['Model']
  end

  # What the format's independent reader finds in a file: [mesh triangles, preview triangles].
  def python_summary(path)
    script = <<~PY
      import sys
      sys.path.insert(0, sys.argv[1])
      import klmesh_format
      s = klmesh_format.validate(open(sys.argv[2], "rb").read())
      count = lambda bit: sum(c.count for _f, flags, _b, cs in s["voxels"] if flags & bit for c in cs if c.id == 1)
      print(count(1), count(2))
    PY
    out, err, status = Open3.capture3('python3', '-c', script, File.join(PluginTest::SOURCE, 'meshfile', 'tests'), path)
    assert status.success?, err
    out.split.map(&:to_i)
  end

  def stored(name, property)
    h = SdkCalls.renderer_with(name)
    SdkCalls.words(h, SdkCalls.plugin_id(h, name), property)
  end

  def floats(words) = words.pack('l<*').unpack('e*')

  def test_save_writes_a_file_that_the_format_reader_and_ply2klmesh_accept
    path = File.join(@dir, 'model.klmesh')
    assert_equal false, Kelo::KLMeshFile.new.save(path)
    refute File.exist?(path)
    t = template
    triangles = KeloTableReader.ints(t.faces).size / 3
    file = Kelo::KLMeshFile.new
    assert_nil add(file, '/Model', t)
    assert_equal true, file.save(path)
    assert_equal [triangles, triangles], python_summary(path)
    out, _err, status = Open3.capture3(File.join(PluginTest::BIN, 'ply2klmesh'), path, '-info')
    assert status.success?, out
    assert_includes out, "Total number of triangles: #{triangles}"
    # A file that cannot be written is false.
    assert_equal false, file.save(File.join(@dir, 'no-such-folder', 'x.klmesh'))
  end

  # A proxy saved over an earlier one by a child ruby; a file-size limit there (where alone
  # SIGXFSZ is ignored, unless trap_xfsz is false) stands for a full disk. The save's result
  # as the child printed it; with trap_xfsz false, then the SIGXFSZ action after the save.
  def save_in_child(path, limit = nil, trap_xfsz: true)
    script = <<~RUBY
      #{trap_xfsz ? "Signal.trap('XFSZ', 'IGNORE')" : ''}
      require 'model_test_helper'
      include ModelTest
      model = new_test_model
      8.times { |i| square(model.entities, 2 * i, 0, 1) }
      t = Kelo.parse_model(model)['Model']
      file = Kelo::KLMeshFile.new
      file.add_mesh('/Model', t.points, t.faces, t.normals, t.front_uvs, t.back_uvs, t.material_ids, nil)
      print file.save(#{path.inspect})
      #{trap_xfsz ? '' : "print ' ', Signal.trap('XFSZ', 'SYSTEM_DEFAULT')"}
    RUBY
    out, err, status = PluginTest.run_ruby(script, **(limit ? { rlimit_fsize: limit } : {}))
    assert status.success?, err
    out
  end

  def test_a_failed_save_keeps_the_old_file_and_a_target_that_is_no_file_is_refused
    path = File.join(@dir, 'old.klmesh')
    assert_equal 'true', save_in_child(path)
    old = File.binread(path)
    File.chmod(0o640, path)
    names = Dir.children(@dir).sort
    assert_equal 'false', save_in_child(path, old.size / 2)
    assert_equal old, File.binread(path)
    assert_equal names, Dir.children(@dir).sort
    assert_equal 'true', save_in_child(path)
    assert_equal 0o640, File.stat(path).mode & 0o777

    # A host that leaves SIGXFSZ at its default is not killed by the save: the save fails,
    # the old file stays, and the host's action is the default again afterwards.
    current = File.binread(path)
    assert_equal 'false SYSTEM_DEFAULT', save_in_child(path, old.size / 2, trap_xfsz: false)
    assert_equal current, File.binread(path)
    assert_equal names, Dir.children(@dir).sort

    # A pipe would hold the save until a reader came, a device would be replaced.
    file = Kelo::KLMeshFile.new
    assert_nil add(file, '/Model', template)
    targets = [File.join(@dir, 'pipe')]
    File.mkfifo(targets[0])
    device = File.join(@dir, 'device')
    if system('mknod', device, 'c', '1', '3', err: File::NULL)
      File.symlink(device, File.join(@dir, 'link'))
      targets << File.join(@dir, 'link')
    end
    targets.each do |target|
      assert_equal false, file.save(target), target
      refute File.file?(target), target
    end
  end

  def test_triangles_against_their_normals_are_turned_and_the_channels_keep_the_callers_order
    points = [[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 0], [1, 0, 0], [0, 1, 0]]
    normals = [[0, 0, 1]] * 3 + [[0, 0, -1]] * 3
    t = tables(points, [0, 1, 2, 3, 4, 5], normals, [0, 1])
    # Kept while its renderer is read: a mesh file that is collected releases its renderer.
    file = Kelo::KLMeshFile.new
    add(file, '/Wind', t)
    assert_equal [100, 6, 0, 1, 2, 3, 5, 4], stored('/Wind', 'faces')
    assert_equal stored('/Wind', 'faces'), stored('/Wind', 'faceNormals')
    channels = stored('/Wind', 'map_channels')
    uv_faces = [100, 6, 0, 1, 2, 3, 4, 5]
    first = [12, 3, 0, 1, 104, 6] + SdkCalls.float_words(points.map { |x, y, _| [x, y, 1] }.flatten) + uv_faces
    second = [12, 3, 0, 2, 104, 6] + SdkCalls.float_words(points.map { |x, y, _| [y, x, 1] }.flatten) + uv_faces
    assert_equal [12, 2] + first + second, channels
    assert_equal [100, 2, 0, 1], stored('/Wind', 'face_mtlIDs')
  end

  def test_a_transformation_moves_the_vertices_and_turns_the_normals
    t = tables([[1, 0, 0], [0, 1, 0], [0, 0, 1]], [0, 1, 2], [[1, 0, 0], [0, 0, 1], [0, 0, 1]])
    # Columns: x -> y, y -> -x, z -> 2z, then the offset (10, 20, 30); the fourth row is not read.
    matrix = [0, 1, 0, :unused, -1, 0, 0, nil, 0, 0, 2, 'x', 10, 20, 30, 1]
    moved = Kelo::KLMeshFile.new
    add(moved, '/Moved', t, matrix)
    assert_equal [10, 21, 30, 9, 20, 30, 10, 20, 32], floats(stored('/Moved', 'vertices')[2..])
    # Turned, not renormalised.
    assert_equal [0, 1, 0, 0, 0, 2, 0, 0, 2], floats(stored('/Moved', 'normals')[2..])
    unmoved = Kelo::KLMeshFile.new
    add(unmoved, '/Unmoved', t, false)
    assert_equal [1, 0, 0, 0, 1, 0, 0, 0, 1], floats(stored('/Unmoved', 'vertices')[2..])
  end

  # The transformation's numbers are converted first and the name is read afterwards: a
  # to_f that changes the name's String (and frees its old bytes) names the mesh as it is
  # then, and the old bytes are never read.
  def test_a_conversion_that_changes_the_name_names_the_mesh_as_it_is_then
    t = tables([[1, 0, 0], [0, 1, 0], [0, 0, 1]], [0, 1, 2], [[0, 0, 1]] * 3)
    name = "/Before#{'-' * 200}"
    number = Object.new
    number.define_singleton_method(:to_f) do
      name.replace('/After')
      GC.start
      2.0
    end
    file = Kelo::KLMeshFile.new
    add(file, name, t, [number, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1])
    assert_equal [2, 0, 0, 0, 1, 0, 0, 0, 1], floats(stored('/After', 'vertices')[2..])
  end

  # Each mesh file has a private renderer of its own, which goes with the file: files made
  # and dropped in a loop leave no renderers behind.
  def test_mesh_files_that_are_collected_release_their_renderers
    before = SdkCalls.renderers.size
    kept = Kelo::KLMeshFile.new
    assert_equal before + 1, SdkCalls.renderers.size
    200.times { Kelo::KLMeshFile.new }
    # A few may stay reachable from the stack for a while; the others are gone.
    assert wait_until { GC.start; SdkCalls.renderers.size < before + 20 }, "#{SdkCalls.renderers.size - before} left"
    # The one still referenced keeps its renderer (it has no mesh to save).
    assert_equal false, kept.save(File.join(@dir, 'kept.klmesh'))
  end

  def test_bad_input_is_refused_before_anything_reaches_the_renderer
    file = Kelo::KLMeshFile.new
    good = three_triangles
    SdkCalls.clear_log
    cases = [
      [tables([[0, 0, 0], [1, 0, 0], [0, 1, 0]], [0, 1, 3], [[0, 0, 1]] * 3), nil, /triangle index 3/],
      [tables([[0, 0, 0], [1, 0, 0], [0, 1, 0]], [0, -1, 2], [[0, 0, 1]] * 3), nil, /triangle index -1/],
      [tables([[0, 0, 0], [1, 0, 0], [0, 1, 0]], [0, 1, 2], [[0, 0, 1]] * 2), nil, /2 normals for 3 vertices/],
      [tables([[0, 0, 0], [1, 0, 0], [0, 1, 0]], [0, 1, 2, 0], [[0, 0, 1]] * 3), nil, /4 triangle indices are not three/],
      [tables([[0, 0, 0], [1, 0, 0], [0, 1, 0]], [0, 1, 2], [[0, 0, 1]] * 3, uvs1: [[0, 0, 1]] * 2), nil,
       /2 UVWs for 3 vertices/],
      [tables([[0, 0, 0], [1, 0, 0], [0, 1, 0]], [0, 1, 2], [[0, 0, 1]] * 3, uvs2: []), nil, /0 UVWs for 3 vertices/],
      [tables([[0, 0, 0], [1, 0, 0], [0, 1, 0]], [0, 1, 2, 2, 1, 0], [[0, 0, 1]] * 3, [1]), nil,
       /1 material slots for 2 triangles/],
      [good, [1] * 15, /not an Array of 16 numbers/],
      [good, [1] * 17, /not an Array of 16 numbers/],
      [good, { a: 1 }, /not an Array of 16 numbers/]
    ]
    cases.each do |t, transformation, message|
      error = assert_raises(ArgumentError) { add(file, '/Bad', t, transformation) }
      assert_match message, error.message
    end
    error = assert_raises(ArgumentError) do
      file.add_mesh('/Bad', good.faces, good.faces, good.normals, good.front_uvs, good.back_uvs, good.material_ids, nil)
    end
    assert_equal 'invalid self', error.message
    assert_equal [], SdkCalls.call_log
  end

  def test_the_preview_of_a_loaded_file_fills_host_entities
    t = template
    path = File.join(@dir, 'preview.klmesh')
    writer = Kelo::KLMeshFile.new
    add(writer, '/Preview', t)
    assert writer.save(path)
    reader = Kelo::KLMeshFile.new
    target = SketchupStandin.new_model.entities
    assert_nil reader.add_preview_to_entities(target)
    error = assert_raises(ArgumentError) { reader.add_preview_to_entities([]) }
    assert_equal "[KLMeshFile::addPreviewMeshToEntitiesObject] -- parameter 'entities' is not a Sketchup::Entities " \
                 'object', error.message
    assert_equal true, reader.load(path)
    assert_equal true, reader.add_preview_to_entities(target)
    faces = target.grep(Sketchup::Face)
    points = KeloTableReader.vectors(t.points)
    expected = KeloTableReader.ints(t.faces).each_slice(3).map { |tri| tri.map { |i| points[i] }.sort }.sort
    got = faces.map { |f| m = f.mesh; (1..m.count_points).map { |k| m.point_at(k).to_a } }
    assert_equal expected, got.map(&:sort).sort
    # A second load adds another file plugin; the last one is read.
    assert_equal true, reader.load(File.join(@dir, 'missing.klmesh'))
    assert_nil reader.add_preview_to_entities(target)
  end

  # --- make_default_multi_material ---

  def bridge(name, args, ret) = PluginTest.bridge_function(name, args, ret)

  def active_scene
    new_scene = bridge('KeloCef_sceneNew', [Fiddle::TYPE_VOIDP, Fiddle::TYPE_CHAR], Fiddle::TYPE_VOIDP)
    @scene = new_scene.call("klmesh-#{name}", 1)
  end

  def scene_plugin(name)
    bridge('KeloCef_sceneGetPlugin', [Fiddle::TYPE_VOIDP] * 2, Fiddle::TYPE_VOIDP).call(@scene, name)
  end

  def text_of(getter, plugin, key)
    string = bridge('KeloCef_stringNew', [Fiddle::TYPE_VOIDP], Fiddle::TYPE_VOIDP).call('')
    bridge(getter, [Fiddle::TYPE_VOIDP] * 3, Fiddle::TYPE_CHAR).call(plugin, key, string)
    text = bridge('KeloCef_stringCStr', [Fiddle::TYPE_VOIDP], Fiddle::TYPE_VOIDP).call(string).to_s
    bridge('KeloCef_stringDelete', [Fiddle::TYPE_VOIDP], Fiddle::TYPE_VOID).call(string)
    text
  end

  def proxy(t, file_name)
    path = File.join(@dir, file_name)
    writer = Kelo::KLMeshFile.new
    add(writer, '/Proxy', t)
    assert writer.save(path)
    reader = Kelo::KLMeshFile.new
    assert reader.load(path)
    reader
  end

  def test_a_default_multi_material_for_the_slots_of_a_proxy
    reader = proxy(three_triangles, 'slots.klmesh')
    active_scene
    updated = []
    handler = Kelo.on('pluginUpdated') { |n| updated << n }
    result = reader.make_default_multi_material('/Proxy')
    Kelo.send_pending_events
    handler.disable
    # Slot 2's sub-material is made first; index 2 then holds the multi-material's name.
    assert_equal ['/Proxy sub-material 0', nil, '/Proxy'], result
    # The bridge's own updates come with the explicit ones: the sub-materials appear in the
    # order of the slots, and the multi-material's update comes last.
    assert_equal ['/Proxy', '/Proxy sub-material 2', '/Proxy sub-material 0'], updated.uniq
    assert_equal '/Proxy', updated.last
    multi = scene_plugin('/Proxy')
    assert_equal 'List(0,2)', text_of('KeloCef_pluginGetParam', multi, 'ids_list')
    assert_equal 'List(/Proxy sub-material 0,/Proxy sub-material 2)', text_of('KeloCef_pluginGetParam', multi, 'mtls_list')
    %w[0 2].each do |slot|
      colour = text_of('KeloCef_pluginGetUserData', scene_plugin("/Proxy sub-material #{slot}/KeloBRDF"), 'diffuse_color')
      components = colour[/\AColor\((.*)\)\z/, 1].split(', ').map(&:to_f)
      assert_equal 3, components.size, colour
      assert(components.all? { |c| c.between?(0, 1) }, colour)
    end
    # The bridge numbers a name in use: a second call makes "/Proxy1" and its own sub-materials.
    again = reader.make_default_multi_material('/Proxy')
    assert_equal ['/Proxy1 sub-material 0', nil, '/Proxy1'], again
  end

  # The bridge announces each material it makes, on this thread while the call holds the
  # scene: the blocks run once the call is done, so that one that deletes the multi-material
  # finds it finished and the call never uses a deleted one.
  def test_event_blocks_run_once_the_multi_material_is_made
    reader = proxy(three_triangles, 'deleting.klmesh')
    active_scene
    seen = []
    delete = bridge('KeloCef_sceneDeletePlugin', [Fiddle::TYPE_VOIDP] * 2, Fiddle::TYPE_CHAR)
    handler = Kelo.on('pluginUpdated') do |n|
      next unless n.include?('sub-material') && !scene_plugin('/Proxy').null?
      seen << [n, text_of('KeloCef_pluginGetParam', scene_plugin('/Proxy'), 'ids_list')]
      delete.call(@scene, '/Proxy')
    end
    result = reader.make_default_multi_material('/Proxy')
    handler.disable
    assert_equal ['/Proxy sub-material 0', nil, '/Proxy'], result
    assert_equal [['/Proxy sub-material 2', 'List(0,2)']], seen
    assert scene_plugin('/Proxy').null?
    refute scene_plugin('/Proxy sub-material 0').null?
  end

  # Files that ply2klmesh writes from inputs of every kind load whole: the preview reaches the
  # entities with the triangles -info counts, and the full read gives the slots of the file's
  # materials (an OBJ's two, one per mesh of an archive; hair and particles alone give none).
  def test_files_the_converter_writes_load_with_their_preview_and_slots
    active_scene
    obj = File.join(@dir, 'two.obj')
    File.write(File.join(@dir, 'two.mtl'), "newmtl Red Paint\nnewmtl Red Metal\n")
    File.write(obj, "mtllib two.mtl\nv 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nusemtl Red Paint\nf 1 2 3 4\n" \
                    "usemtl Red Metal\nf 1 3 4\n")
    data = File.join(PluginTest::SOURCE, 'alembic', 'tests', 'data')
    inputs = { obj => 2, File.join(data, 'polymesh_static.abc') => nil, File.join(data, 'subd.abc') => nil,
               File.join(data, 'curves.abc') => 0, File.join(data, 'points.abc') => 0 }
    inputs.each_with_index do |(input, slots), i|
      path = File.join(@dir, "converted#{i}.klmesh")
      out, status = Open3.capture2e(File.join(PluginTest::BIN, 'ply2klmesh'), input, path)
      assert status.success?, out
      listing, status = Open3.capture2e(File.join(PluginTest::BIN, 'ply2klmesh'), path, '-info')
      assert status.success?, listing
      preview = listing[/Preview triangles: (\d+)/, 1].to_i
      reader = Kelo::KLMeshFile.new
      assert_equal true, reader.load(path), input
      entities = SketchupStandin.new_model.entities
      assert_equal true, reader.add_preview_to_entities(entities), input
      assert_equal preview, entities.grep(Sketchup::Face).size, input
      result = reader.make_default_multi_material("/Converted#{i}")
      refute_nil result, input
      assert_equal slots, result.size - 1, input if slots
    end
  end

  def test_a_proxy_without_slots_and_refused_slots
    active_scene
    bare = proxy(three_triangles([]), 'bare.klmesh').make_default_multi_material('/Bare')
    assert_equal ['/Bare'], bare
    assert_equal 'List()', text_of('KeloCef_pluginGetParam', scene_plugin('/Bare'), 'ids_list')
    assert_equal 'List()', text_of('KeloCef_pluginGetParam', scene_plugin('/Bare'), 'mtls_list')
    # Slots outside 0..65535 create nothing.
    [[70_000, 0, 1], [0, -2, 1]].each do |slots|
      assert_nil proxy(three_triangles(slots), 'big.klmesh').make_default_multi_material('/Big')
      assert scene_plugin('/Big').null?
    end
    # Nothing loaded yet.
    assert_nil Kelo::KLMeshFile.new.make_default_multi_material('/None')
    assert scene_plugin('/None').null?
  end
end
