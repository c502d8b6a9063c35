# Kelo.encode_to_srgb, Kelo.decode_from_srgb and Kelo.export_texture over textures and images
# of the host stand-in: the curves against numpy's float32, the packed words, rows with
# padding, tints against colorsys, the buffer chosen for an empty name, and the errors.
require 'minitest/autorun'
require 'plugin_test_helper'
require 'sdk_calls'

PluginTest.start_plugin('texture-main')

class TextureExportTest < Minitest::Test
  include PluginTest
  P = SdkCalls
  ORACLE = File.join(PluginTest::SUPPORT, 'colour_oracle.py')

  def oracle(request)
    out, err, status = Open3.capture3('/usr/bin/python3', ORACLE, stdin_data: JSON.generate(request))
    assert status.success?, err
    JSON.parse(out)
  end

  def setup
    @model = SketchupStandin.new_model
  end

  def texture(width, height, bpp, bytes, padding: 0)
    material = @model.add_material("T#{rand(1 << 30)}")
    material.set_texture(width, height, bpp, bytes.pack('C*'), row_padding: padding)
  end

  def unique = "/Tex#{rand(1 << 30)}"

  # The words of a RawBitmapBuffer and its size.
  def buffer(name)
    _, values = P.scene_with(name)[name]
    [P.ints(values['pixels']).map { |w| w & 0xFFFFFFFF }, values['width'].to_i, values['height'].to_i, values]
  end

  def pixel_bytes(words) = words.map { |w| [w & 0xFF, (w >> 8) & 0xFF, (w >> 16) & 0xFF] }

  def test_srgb_curves_match_float32_references
    values = [0.0031308, 0.5, 1.0, 0.0, 0.04045, 1e-5, 0.2, 0.9, -0.25, 2.0, 0.003130801, 0.7]
    ref = oracle('srgb' => values)
    { 'encoded' => :encode_to_srgb, 'decoded' => :decode_from_srgb }.each do |key, function|
      got = values.each_slice(3).flat_map { |triple| Kelo.send(function, *triple) }
      got.zip(ref[key], values).each do |a, e, v|
        assert_in_delta e, a, 2.5e-7 * [1, e.abs].max, "#{function} #{v}"
      end
    end
    encoded = Kelo.encode_to_srgb(0.0031308, 0.5, 1.0)
    assert_in_delta 0.04045, encoded[0], 1e-6
    assert_in_delta 0.73536, encoded[1], 1e-5
    assert_in_delta 1.0, encoded[2], 1e-6
    Kelo.decode_from_srgb(*encoded).zip([0.0031308, 0.5, 1.0]).each { |a, b| assert_in_delta b, a, 4e-7 }
    assert Kelo.encode_to_srgb(Float::NAN, 0.5, 0.5)[0].nan?
  end

  def test_curves_take_floats_only_and_name_the_last_wrong_argument
    [[[1, 0.5, 0.5], 'Fixnum'], [[1, 0.5, 'x'], 'String'], [['x', nil, 0.5], 'Nil']].each do |args, got|
      %i[encode_to_srgb decode_from_srgb].each do |f|
        error = assert_raises(StandardError) { Kelo.send(f, *args) }
        assert_equal "Expected Float but got #{got}", error.message
      end
    end
  end

  def test_24_bit_pixels_become_opaque_words_and_32_bit_keep_alpha
    name = unique
    assert_nil Kelo.export_texture(texture(2, 2, 24, (1..12).to_a), name)
    words, width, height, values = buffer(name)
    assert_equal [2, 2], [width, height]
    assert_equal [0xFF030201, 0xFF060504, 0xFF090807, 0xFF0C0B0A], words
    assert_equal '0', values['pixels_type']
    assert_in_delta 0.45454545, values['gamma'].to_f, 1e-6

    name = unique
    Kelo.export_texture(texture(2, 1, 32, [1, 2, 3, 4, 5, 6, 7, 0x80]), name)
    assert_equal [0x04030201, 0x80070605], buffer(name)[0]
  end

  def test_padded_rows_are_read_by_their_stride
    rows = [[1, 2, 3, 4, 5, 6, 7, 8, 9], [10, 11, 12, 13, 14, 15, 16, 17, 18]]
    name = unique
    Kelo.export_texture(texture(3, 2, 24, rows.flat_map { |r| r + [0xEE, 0xEE, 0xEE] }, padding: 3), name)
    assert_equal rows.flatten.each_slice(3).map { |b, g, r| 0xFF000000 | (r << 16) | (g << 8) | b }, buffer(name)[0]

    # An image entity with padded 32-bit rows.
    image = @model.add_image(1, 2, 32, [1, 2, 3, 4, 0, 0, 5, 6, 7, 8, 0, 0].pack('C*'), 2)
    name = unique
    Kelo.export_texture(image, name)
    assert_equal [0x04030201, 0x08070605], buffer(name)[0]
  end

  def tint_case(pixels, color, replace, bpp: 24)
    bytes = pixels.flat_map { |p| bpp == 32 ? p + [77] : p }
    name = unique
    keep = replace ? true : nil
    Kelo.export_texture(texture(pixels.size / 4, 4, bpp, bytes), name, nil, Sketchup::Color.new(*color), keep)
    words = buffer(name)[0]
    assert words.all? { |w| (w >> 24) == (bpp == 32 ? 77 : 0xFF) }, 'alpha is left alone'
    got = pixel_bytes(words)
    expected = oracle('tint' => { 'pixels' => pixels, 'color' => color, 'replace' => replace })
    got.zip(expected).each_with_index do |(g, e), i|
      g.zip(e).each { |a, b| assert_in_delta b, a, 1, "pixel #{i} (#{pixels[i]}) towards #{color}, replace #{replace}" }
    end
    got
  end

  def test_tints_follow_colorsys
    random = Random.new(22)
    coloured = Array.new(32) { Array.new(3) { random.rand(256) } }
    greys = Array.new(32) { v = random.rand(256); [v, v, v] }
    [true, false].each do |replace|
      tint_case(coloured, [200, 40, 90], replace, bpp: 32)
      tint_case(coloured, [30, 160, 250], replace)
      tint_case(greys, [200, 40, 90], replace)
      tint_case(greys, [90, 90, 90], replace)
    end
    # A grey target turns every pixel grey.
    tint_case(coloured, [128, 128, 128], false).each { |b, g, r| assert_equal [b, b], [g, r] }
  end

  def test_an_empty_name_writes_the_last_buffer_and_makes_none
    first, last = unique, unique
    Kelo.export_texture(texture(1, 1, 24, [1, 1, 1]), first)
    Kelo.export_texture(texture(1, 1, 24, [2, 2, 2]), last)
    scene = P.scene_with(last)
    buffers = scene.count { |_, (klass, _)| klass == 'RawBitmapBuffer' }
    made = P.call_count('Kelo_KeloRenderer_newPlugin')
    Kelo.export_texture(texture(2, 1, 24, [9, 8, 7, 6, 5, 4]), '')
    assert_equal made, P.call_count('Kelo_KeloRenderer_newPlugin')
    scene = P.scene_with(last)
    assert_equal buffers, scene.count { |_, (klass, _)| klass == 'RawBitmapBuffer' }
    assert_equal [0xFF070809, 0xFF040506], buffer(last)[0]
    assert_equal [0xFF010101], buffer(first)[0]
  end

  def test_other_images_and_wrong_arguments
    made = P.call_count('Kelo_KeloRenderer_newPlugin')
    assert_nil Kelo.export_texture({}, unique)
    assert_nil Kelo.export_texture(@model.add_material('plain'), unique, nil, 'not a colour')
    assert_equal made, P.call_count('Kelo_KeloRenderer_newPlugin')

    tex = texture(1, 1, 24, [1, 2, 3])
    error = assert_raises(ArgumentError) { Kelo.export_texture(tex) }
    assert_equal 'Expected at least two arguments', error.message
    error = assert_raises(StandardError) { Kelo.export_texture(tex, unique, nil, [1, 2, 3]) }
    assert_equal 'Expected third argument to be a Sketchup::Color', error.message
    color = Sketchup::Color.new(1, 2, 3)
    def color.green = 0.5
    error = assert_raises(StandardError) { Kelo.export_texture(tex, unique, false, color) }
    assert_equal 'Expected Fixnum but got Float', error.message
    name = unique
    Kelo.export_texture(tex, name)
    error = assert_raises(StandardError) { Kelo.export_texture(tex, name) }
    assert_equal 'Unable to create raw bitmap buffer', error.message
    error = assert_raises(StandardError) { Kelo.export_texture(tex, unique, 'no such preview') }
    assert_equal 'Unable to create raw bitmap buffer', error.message
  end

  def test_image_data_that_cannot_hold_its_rows_is_refused
    made = P.call_count('Kelo_KeloRenderer_newPlugin')
    short = texture(2, 2, 24, (1..12).to_a)
    short.truncate_data(11)
    error = assert_raises(StandardError) { Kelo.export_texture(short, unique) }
    assert_equal 'Invalid image data', error.message
    error = assert_raises(StandardError) { Kelo.export_texture(texture(2, 2, 16, [0] * 8), unique) }
    assert_equal 'Invalid image data', error.message
    assert_equal made, P.call_count('Kelo_KeloRenderer_newPlugin')

    # An image without pixels is exported as it is, untinted.
    name = unique
    Kelo.export_texture(texture(0, 0, 24, []), name, nil, Sketchup::Color.new(9, 9, 9))
    words, width, height = buffer(name)
    assert_equal [[], 0, 0], [words, width, height]
  end

  # The interface stand-in sets up the texture preview and selects a texture of the active
  # scene; the preview renderer then exists under the name "texture" and takes the buffer.
  def test_a_named_preview_renderer_receives_the_buffer
    folder = scratch('preview')
    script = File.join(folder, 'script.jsonl')
    File.write(script, [{ 'msgName' => 'initTexturePreviewHandler', 'msgArgs' => %w[0 0 0 0 0 0] },
                        { 'waitForFile' => File.join(folder, 'go') },
                        { 'msgName' => 'assetSelected', 'msgArgs' => ['/PreviewTex'] }]
                          .map { |line| JSON.generate(line) }.join("\n") + "\n")
    child = <<~RUBY
      require 'plugin_test_helper'
      require 'sdk_calls'
      PluginTest.start_plugin('m')
      include PluginTest
      scene = bridge_function('KeloCef_sceneNew', [Fiddle::TYPE_VOIDP, Fiddle::TYPE_CHAR], Fiddle::TYPE_VOIDP)
                .call('preview-scene', 1)
      bridge_function('KeloCef_sceneNewPlugin', [Fiddle::TYPE_VOIDP] * 3 + [Fiddle::TYPE_CHAR], Fiddle::TYPE_VOIDP)
        .call(scene, '/PreviewTex', 'TexBitmap', 0)
      preview = bridge_function('KeloCef_getPreviewRenderer', [Fiddle::TYPE_VOIDP], Fiddle::TYPE_VOIDP)
      File.write(#{File.join(folder, 'go').inspect}, '')
      found = wait_until(60) { Kelo.pump_message; Kelo.send_pending_events; !preview.call('texture').null? }
      abort 'no preview renderer' unless found
      # The preview renderer is named before the selected texture is exported into it.
      shown = wait_until(60) do
        Kelo.pump_message
        SdkCalls.scenes.values.any? { |plugins| plugins.key?('/PreviewTex') }
      end
      abort 'the selected texture never reached the preview renderer' unless shown
      texture = SketchupStandin.new_model.add_material('T').set_texture(1, 1, 24, "abc")
      Kelo.export_texture(texture, '/FromHost', 'texture')
      plugins = SdkCalls.scene_with('/FromHost')
      print plugins['/FromHost'][0], ' ', plugins.key?('/PreviewTex'), ' ', SdkCalls.scenes.size
    RUBY
    out, err, status = run_ruby(child, env: { 'KELO_FAKEUI_SCRIPT' => script })
    assert status.success?, err
    # The buffer is in the preview renderer (the one showing the selected texture); the plug-in
    # renderer was never made.
    assert_equal 'RawBitmapBuffer true 1', out
  end

  def test_no_renderer
    script = <<~RUBY
      require 'plugin_test_helper'
      require 'sdk_calls'
      PluginTest.start_plugin('m')
      SdkCalls.inject_failure('Kelo_KeloRenderer_create', 1000)
      texture = SketchupStandin.new_model.add_material('T').set_texture(1, 1, 24, "abc")
      begin
        Kelo.export_texture(texture, 'X')
      rescue StandardError => e
        print e.message
      end
    RUBY
    out, err, status = run_ruby(script)
    assert status.success?, err
    assert_equal 'Could not get instance of KeloRenderer', out
  end
end
