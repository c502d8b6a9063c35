# Kelo::ThirdParty::RPC and Kelo.export_rpc with the content library's stand-in installed
# below a machine-wide data folder of this process's own (set before the plug-in loads,
# since its client is made then): the exported mesh and multi-material, reuse of an
# exported item, ids the library refuses, items whose data points past its arrays, and the
# plug-in without the library or with the library of another host release.
require 'minitest/autorun'
require 'plugin_test_helper'
require 'sdk_calls'

module RpcTest
  LIBRARY = File.join(PluginTest::BUILD, 'platform-test', 'libRPCapi.so')

  def self.install(root, year)
    folder = File.join(root, 'SketchUp', "SketchUp #{year}", 'SketchUp', 'Plugins', 'ArchVisionPlugin')
    FileUtils.mkdir_p(folder)
    FileUtils.cp(LIBRARY, folder)
    File.join(folder, 'libRPCapi.so')
  end

  DATA = PluginTest.scratch('machine-data')
  INSTALLED = install(DATA, 2017)
end

# The first absolute entry is the machine-wide data folder.
ENV['XDG_DATA_DIRS'] = "relative/skipped:#{RpcTest::DATA}:/usr/share"
PluginTest.start_plugin('rpc-main')

class RpcExportTest < Minitest::Test
  include PluginTest
  P = SdkCalls

  # The stand-in's layer bytes: byte i of a layer is seed + 37 i (mod 256).
  def layer(width, height, bytes_per_pixel, seed)
    Array.new(width * height * bytes_per_pixel) { |i| (seed + 37 * i) % 256 }
  end

  def live_objects
    @live ||= Fiddle::Function.new(Fiddle.dlopen(RpcTest::INSTALLED)['RPCstandin_liveObjects'], [],
                                   Fiddle::TYPE_INT)
    @live.call
  end

  def test_cube_becomes_a_mesh_and_a_multi_material_of_its_layers
    name = Kelo.export_rpc(Kelo::ThirdParty::RPC.new('cube'), 1, 2.5, -3)
    assert_equal '/RPC-cube-Vector(1, 2.5, -3)', name
    assert_equal Encoding::ASCII_8BIT, name.encoding
    plugins = P.scene_with(name)
    klass, mesh = plugins[name]
    assert_equal 'GeomStaticMesh', klass

    vertices = P.vectors(mesh['vertices'])
    faces = P.ints(mesh['faces'])
    normals = P.vectors(mesh['normals'])
    assert_equal 8, vertices.size
    assert_equal 36, faces.size
    assert_equal 8, normals.size # one per vertex, shared by its faces
    vertices.each { |v| assert_equal [0.5, 0.5, 0.5], v.map(&:abs) }
    normals.each_with_index do |n, i|
      assert_in_delta 1.0, Math.sqrt(n.sum { |c| c * c }), 1e-6
      assert_operator n.zip(vertices[i]).sum { |a, b| a * b }, :>, 0, 'normals point out of the cube'
    end
    assert_equal [0] * 12, P.ints(mesh['face_mtlIDs'])
    assert_equal '0', mesh['dynamic_geometry']
    assert_in_delta 1e-6, mesh['weld_threshold'].to_f, 1e-12

    channel = mesh['map_channels']
    assert channel.start_with?('List(List(1, ListVector(')
    uvws = P.vectors(channel[/ListVector\(.*?\)\)/])
    assert_equal 36, uvws.size
    # Each side is two triangles over the UVs (0,0) (1,0) (1,1) and (0,0) (1,1) (0,1).
    side = [[0, 0], [1, 0], [1, 1], [0, 0], [1, 1], [0, 1]].map { |u, v| [-u.to_f, v.to_f, 1.0] }
    assert_equal side * 6, uvws
    assert_equal (0...36).to_a, P.ints(channel[/ListInt\(.*?\)/])

    material = "#{name}/Material"
    assert_equal 'MtlMulti', plugins[material][0]
    assert_equal "List(#{material}0)", plugins[material][1]['mtls_list']
    assert_equal 'ListInt(0)', plugins[material][1]['ids_list']
    base = "#{material}0"
    assert_equal ['MtlSingleBRDF', "#{base}/BRDFKeloMtl"], [plugins[base][0], plugins[base][1]['brdf']]
    brdf = plugins["#{base}/BRDFKeloMtl"][1]
    assert_equal "#{base}/TexBitmap", brdf['diffuse']
    assert_equal "#{base}/TexAColorOp::intensity", brdf['opacity']
    assert_equal '1', plugins["#{base}/UVWGenChannel"][1]['use_double_sided_mode']
    assert_equal "#{base}/TexBitmapAlpha", plugins["#{base}/TexAColorOp"][1]['color_a']
    assert_equal({ 'bitmap' => "#{base}/RawBitmapBuffer", 'uvwgen' => "#{base}/UVWGenChannel" },
                 plugins["#{base}/TexBitmap"][1].slice('bitmap', 'uvwgen'))

    # Pixels last first; colour bytes in the order red, green, blue from the top byte down.
    colour = plugins["#{base}/RawBitmapBuffer"][1]
    assert_equal %w[4 2 0], colour.values_at('width', 'height', 'pixels_type')
    expected = layer(4, 2, 3, 11).each_slice(3).map { |a, b, c| (a << 16) | (b << 8) | c }.reverse
    assert_equal expected, P.ints(colour['pixels'])
    assert_equal %w[1 1 1 1], colour.values_at('filter_type', 'color_space', 'filter_blur', 'gamma').map { |v| v.to_f.to_i.to_s }
    alpha = plugins["#{base}/RawBitmapBufferAlpha"][1]
    assert_equal %w[2 2], alpha.values_at('width', 'height') # the alpha layer's own size
    assert_equal layer(2, 2, 1, 200).map { |a| a * 0x010101 }.reverse, P.ints(alpha['pixels'])
  end

  def test_a_second_export_from_the_same_direction_reuses_the_item
    rpc = Kelo::ThirdParty::RPC.new('cube')
    first = Kelo.export_rpc(rpc, 7, 0, 0)
    made = P.call_count('Kelo_KeloRenderer_newPlugin')
    assert_equal first, Kelo.export_rpc(rpc, 7.0, 0, 0)
    assert_equal made, P.call_count('Kelo_KeloRenderer_newPlugin')
    refute_equal first, Kelo.export_rpc(rpc, 7, 0, 1)
  end

  def test_colour_only_textures_have_no_opacity
    name = Kelo.export_rpc(Kelo::ThirdParty::RPC.new('tree'), 0, 1, 0)
    plugins = P.scene_with(name)
    material = "#{name}/Material"
    assert_equal "List(#{material}0, #{material}1)", plugins[material][1]['mtls_list']
    assert_equal 'ListInt(0, 1)', plugins[material][1]['ids_list']
    assert_equal [0, 1], P.ints(plugins[name][1]['face_mtlIDs'])
    2.times do |i|
      brdf = plugins["#{material}#{i}/BRDFKeloMtl"][1]
      assert_equal "#{material}#{i}/TexBitmap", brdf['diffuse']
      refute brdf.key?('opacity')
      refute plugins.key?("#{material}#{i}/RawBitmapBufferAlpha")
    end
    assert_equal %w[1 3], plugins["#{material}1/RawBitmapBuffer"][1].values_at('width', 'height')
  end

  def test_ids_and_receivers_are_checked
    error = assert_raises(StandardError) { Kelo::ThirdParty::RPC.new('nope') }
    assert_equal 'Invalid RPC id: nope', error.message
    error = assert_raises(StandardError) { Kelo::ThirdParty::RPC.new(5) }
    assert_equal 'Expected String but got Fixnum', error.message
    error = assert_raises(ArgumentError) { Kelo.export_rpc('cube', 0, 0, 0) }
    assert_equal 'invalid self', error.message
    assert_equal false, Kelo::ThirdParty::RPC.enabled?
  end

  def test_items_whose_data_points_outside_export_nothing
    before = live_objects
    %w[broken broken-uv broken-count broken-layer].each do |id|
      made = P.call_count('Kelo_KeloRenderer_newPlugin')
      assert_nil Kelo.export_rpc(Kelo::ThirdParty::RPC.new(id), 0, 0, 1), id
      name = "/RPC-#{id}-Vector(0, 0, 1)"
      refute P.scenes.values.any? { |plugins| plugins.dig(name, 0) == 'GeomStaticMesh' }, id
      assert_operator P.call_count('Kelo_KeloRenderer_newPlugin'), :>=, made
    end
    GC.start
    # Every mesh, texture mesh and texture the library handed out was deleted.
    assert_operator live_objects, :<=, before
  end

  def test_without_the_library_items_are_not_valid
    script = <<~RUBY
      require 'plugin_test_helper'
      require 'sketchup_standin'
      Object.const_set(:Kelo, Module.new)
      require ARGV_BUILD
      Kelo.init(PluginTest.main_script(PluginTest.scratch('m')))
      print Kelo::ThirdParty::RPC.enabled?, ' '
      begin
        Kelo::ThirdParty::RPC.new('cube')
        print 'valid'
      rescue StandardError => e
        print e.message
      end
    RUBY
    none = scratch('no-library')
    other = scratch('other-release')
    RpcTest.install(other, 2016)
    [[none, 'KfS2017', 'true RenderableObject is not valid'],
     [other, 'KfS2017', 'true RenderableObject is not valid'],
     [other, 'KfS2016', 'false valid']].each do |data, build, expected|
      out, err, status = run_ruby(script.sub('ARGV_BUILD', build.inspect), env: { 'XDG_DATA_DIRS' => data })
      assert status.success?, err
      assert_equal expected, out, "#{build} with #{data}"
    end
  end
end
