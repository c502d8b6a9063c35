# The whole road from Ruby, as the host's scripts take it: a host model is parsed, a scene
# with a described material goes to the plug-in's renderer, every template becomes a mesh
# and the textures bitmap buffers, the render runs until its image is ready and the
# interface has been told it finished, and the renderer's scene file lists what was sent.
require 'minitest/autorun'
require 'plugin_test_helper'
require 'sdk_calls'
require File.join(PluginTest::SOURCE, 'plugin', 'examples', 'road_model')

class RoadTest < Minitest::Test
  include PluginTest

  def self.start
    return if defined?(@@folder)
    folder = PluginTest.scratch('road')
    require 'sketchup_standin'
    Object.const_set(:Kelo, Module.new) unless defined?(::Kelo)
    require 'KfS2017'
    Kelo.init(PluginTest.main_script(folder, RoadModel::HOST_SCRIPT))
    @@folder = folder
  end

  # The functions of the road that this build still lacks (they name themselves when
  # called); each probe is a call that changes nothing where the function is built.
  def self.missing
    probes = { init_render: -> { Kelo.init_render('no scene') }, export_scene: -> { Kelo.export_scene(nil) },
               export_texture: -> { Kelo.export_texture({}, '') } }
    gaps = probes.filter_map do |name, probe|
      probe.call
      nil
    rescue NotImplementedError
      name
    rescue StandardError
      nil
    end
    gaps << :'Kelo::Scene#set_param' unless Kelo::Scene.method_defined?(:set_param)
    gaps
  end

  # The scene file's plugins (the stand-in writes its dump's form): name => [class, {property => value text}].
  def scene_file(path) = SdkCalls.parse_dump(File.read(path))

  def test_a_host_model_is_parsed_exported_rendered_and_written_as_the_renderers_scene
    self.class.start
    gaps = self.class.missing
    skip "not built yet: #{gaps.join(', ')}" unless gaps.empty?
    blocks = SdkCalls.outstanding_blocks
    built = RoadModel.build

    templates = Kelo.parse_model(built.model)
    assert_equal ['Model', built.chair.entityID, built.table.entityID, built.table_top.entityID], templates.keys
    refute templates.values.any?(&:empty?)

    scene = Kelo::Scene.new('Road')
    assert_equal '/Wood', scene.send(:create_default_plugin, 'MtlSingleBRDF', '/Wood', false)
    scene.set_param('/Wood/KeloBRDF', 'diffuse', 'Color(0.59, 0.39, 0.2)')
    initialized = []
    Kelo.on(:beforeRenderInitialized) { initialized << true }
    assert_equal true, Kelo.init_render(scene)
    assert_equal [true], initialized

    names = templates.to_h do |key, t|
      name = "/Geometry/#{key}"
      Kelo.create_mesh(name, t.points, t.faces, t.normals, t.front_uvs, t.back_uvs, t.material_ids,
                       t.edge_visibility, false)
      [name, t]
    end
    assert_nil Kelo.export_texture(built.wood.texture, '/Wood/Bitmap')
    assert_nil Kelo.export_texture(built.image, '/Picture/Bitmap')

    ready = []
    Kelo.on(:imageReady) { ready << (Thread.current == Thread.main) }
    assert_nil Kelo.start_render({})
    assert wait_until(60) { SketchupStandin.pump(0.1); !ready.empty? }, 'no imageReady'
    assert_equal [true], ready.uniq
    assert wait_until(30) {
      SketchupStandin.pump(0.1)
      progress_messages.any? { |m| JSON.parse(m)['status'] == 'Finished' }
    }, progress_messages.last(3).inspect

    path = File.join(@@folder, 'road.klscene')
    assert_equal true, Kelo.export_scene(path)
    plugins = scene_file(path)
    meshes = plugins.select { |_, (klass, _)| klass == 'GeomStaticMesh' }
    assert_equal names.keys.sort, meshes.keys.sort
    meshes.each do |name, (_, values)|
      assert_equal names[name].faces.size, values['faces'][/\AListInt\((.*)\)\z/, 1].split(', ').size, name
    end
    assert_equal 'MtlSingleBRDF', plugins['/Wood'][0]
    buffers = plugins.select { |_, (klass, _)| klass == 'RawBitmapBuffer' }
    assert_equal %w[/Picture/Bitmap /Wood/Bitmap], buffers.keys.sort
    assert_equal %w[2 2], buffers['/Wood/Bitmap'][1].values_at('width', 'height')
    assert_equal %w[2 1], buffers['/Picture/Bitmap'][1].values_at('width', 'height')
    # One word per pixel, red in the low byte; the 24-bit texture opaque, the picture's alpha kept.
    { '/Wood/Bitmap' => RoadModel::WOOD_PIXELS.each_slice(3).map { |p| p + [255] },
      '/Picture/Bitmap' => RoadModel::PICTURE_PIXELS.each_slice(4).to_a }.each do |name, pixels|
      words = buffers[name][1]['pixels'][/\AListInt\((.*)\)\z/, 1].split(', ').map { |w| w.to_i & 0xFFFFFFFF }
      assert_equal pixels.map { |p| p.pack('C4').unpack1('L<') }, words, name
    end

    scene.delete!
    assert_equal blocks, SdkCalls.outstanding_blocks, 'blocks of the renderer library left behind'
  end
end
