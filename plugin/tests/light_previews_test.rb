# IES and HDR previews against the stand-in renderer: the written PNG files (checked with
# pngcheck and, for the alpha of the IES preview, with Python's PIL), the events that
# announce them, the procs kept until then, the HDR scene made once, refused inputs and
# the argument checks. The renderer library's test hooks are reached through Fiddle.
require 'minitest/autorun'
require 'plugin_test_helper'
require 'sdk_calls'

class LightPreviewsTest < Minitest::Test
  include PluginTest

  def self.start
    return if defined?(@@folder)
    @@folder = PluginTest.plugin_folder(PluginTest.scratch('plugin'))
    $LOAD_PATH.unshift(@@folder)
    # The renderer library the plug-in binds is the copy's (the same file, so the same instance).
    RendererHooks.use_plugin_folder(@@folder)
    PluginTest.start_plugin('main')
    @@announced = []
    Kelo.on(:iesPreviewReady) { |value, path| @@announced << [:ies, value, path] }
    Kelo.on(:hdrPreviewReady) { |value, path| @@announced << [:hdr, value, path] }
  end

  def setup
    self.class.start
    @@announced.clear
  end

  def calls(entry_point) = SdkCalls.call_count(entry_point)
  def outstanding_blocks = SdkCalls.outstanding_blocks
  def call_log = SdkCalls.call_log

  # Pumps the host's loop until n announcements have arrived.
  def wait_for_announcements(n)
    deadline = Process.clock_gettime(Process::CLOCK_MONOTONIC) + 30
    while @@announced.size < n && Process.clock_gettime(Process::CLOCK_MONOTONIC) < deadline
      SketchupStandin.pump(0.05)
    end
    assert_equal n, @@announced.size, 'announcements'
  end

  def png_size(path)
    data = File.binread(path, 24)
    data[16, 8].unpack('NN')
  end

  def assert_pngcheck(path)
    out, status = Open3.capture2e('pngcheck', path)
    assert status.success?, out
  end

  def test_an_ies_preview_is_written_with_alpha_from_its_colour_then_announced
    ies = File.join(scratch('ies'), 'profile.ies')
    File.write(ies, "IESNA:LM-63-2002\n")
    png = File.join(scratch('ies'), 'first.png')
    blocks = outstanding_blocks
    SdkCalls.clear_log
    assert_equal true, Kelo.preview_ies(ies, png)
    wait_for_announcements(1)
    assert_equal [[:ies, nil, png]], @@announced
    # The first request made the renderer, loaded the wall scene below the plug-in's folder
    # and set its colour mapping's gamma.
    log = call_log
    scene = File.join(@@folder, 'scenes', 'ies', 'ies_wall.klscene')
    assert_includes log, "Kelo_KeloRenderer_load(renderer, #{scene.dump}, 1)"
    assert log.any? { |line| line.include?('"gamma", "1.0"') }, log.join("\n")
    assert log.any? { |line| line.include?(%("ies_file", #{ies.dump})) }, log.join("\n")
    assert_pngcheck(png)
    # Every pixel's alpha is the mean of its colour, at most 1 (one step of rounding).
    program = <<~PY
      import sys
      from PIL import Image
      image = Image.open(sys.argv[1])
      assert image.mode == 'RGBA', image.mode
      worst = max(abs(a - min(255, (r + g + b) / 3)) for r, g, b, a in image.getdata())
      assert worst <= 1.0, worst
      print(image.size[0], image.size[1])
    PY
    out, status = Open3.capture2e('/usr/bin/python3', '-c', program, png)
    assert status.success?, out

    # A proc stays in GC_PROTECT until its announcement has run, and is handed to it.
    done = proc {}
    second = File.join(scratch('ies'), 'second.png')
    assert_equal true, Kelo.preview_ies(ies, second, done)
    assert Kelo::GC_PROTECT.key?(done)
    wait_for_announcements(1 + 1)
    assert_equal [:ies, done, second], @@announced.last
    refute Kelo::GC_PROTECT.key?(done)
    assert_equal blocks, outstanding_blocks, 'every block the renderer library handed out is freed'
  end

  def test_hdr_previews_render_at_each_requested_size_in_a_scene_made_once
    sky = File.join(scratch('hdr'), 'sky.hdr')
    File.write(sky, "#?RADIANCE\n")
    first = File.join(scratch('hdr'), 'wide.png')
    second = File.join(scratch('hdr'), 'small.png')
    made = calls('Kelo_KeloRenderer_newPlugin')
    assert_equal true, Kelo.preview_hdr(sky, :spherical, 32, 16, first)
    wait_for_announcements(1)
    plugins = calls('Kelo_KeloRenderer_newPlugin') - made
    assert_includes [0, 6], plugins, "six plugins, made by the first HDR preview of the process"
    assert_equal true, Kelo.preview_hdr(sky, 'angular', 20, 10, second, :done)
    wait_for_announcements(2)
    assert_equal [[:hdr, nil, first], [:hdr, :done, second]], @@announced
    assert_equal plugins, calls('Kelo_KeloRenderer_newPlugin') - made, 'no plugin made again'
    assert_equal [32, 16], png_size(first)
    assert_equal [20, 10], png_size(second)
    assert_pngcheck(first)
    assert_pngcheck(second)
  end

  def test_an_image_the_bitmap_refuses_renders_nothing
    Kelo.preview_hdr(File.join(scratch('hdr'), 'sky.hdr').tap { |f| File.write(f, 'x') }, 'spherical', 4, 4,
                     File.join(scratch('hdr'), 'warm-up.png'))
    wait_for_announcements(1)
    renders = calls('Kelo_KeloRenderer_render')
    png = File.join(scratch('hdr'), 'refused.png')
    kept = proc {}
    assert_equal false, Kelo.preview_hdr(File.join(scratch('hdr'), 'missing.hdr'), 'spherical', 8, 8, png, kept)
    assert_equal renders, calls('Kelo_KeloRenderer_render')
    SketchupStandin.pump(0.3)
    assert_equal 1, @@announced.size
    refute File.exist?(png)
    # The unrendered request keeps its proc until a newer one replaces it.
    assert Kelo::GC_PROTECT.key?(kept)
    Kelo.preview_hdr(File.join(scratch('hdr'), 'sky.hdr'), 'spherical', 4, 4, File.join(scratch('hdr'), 'next.png'))
    refute Kelo::GC_PROTECT.key?(kept)
    wait_for_announcements(2)
  end

  # An announcement cleared with the pending events never runs and lets its proc go.
  def test_a_cleared_announcement_lets_its_proc_go
    folder = scratch('cleared')
    sky = File.join(folder, 'sky.hdr').tap { |f| File.write(f, "#?RADIANCE\n") }
    png = File.join(folder, 'cleared.png')
    blocks = outstanding_blocks
    cleared = proc {}
    assert_equal true, Kelo.preview_hdr(sky, 'spherical', 4, 4, png, cleared)
    # The image is written, then announced, then freed: once every block is back the
    # announcement waits in the queue.
    assert wait_until { File.exist?(png) && outstanding_blocks == blocks }
    assert Kelo::GC_PROTECT.key?(cleared)
    Kelo.clear_pending_events
    refute Kelo::GC_PROTECT.key?(cleared)
    SketchupStandin.pump(0.2)
    assert_equal [], @@announced
  end

  # One proc for two requests at once (an HDR request whose image is refused stays pending,
  # an IES request is announced): it stays kept until the last of them lets it go. In a
  # child of its own, whose first IES preview this is.
  def test_a_proc_of_two_pending_requests_is_kept_until_both_let_it_go
    folder = scratch('shared')
    out, err, status = run_ruby(<<~RUBY, plugin_dir: @@folder)
      require 'plugin_test_helper'
      PluginTest.start_plugin('shared-main')
      announced = []
      Kelo.on(:iesPreviewReady) { |value, path| announced << [:ies, value, path] }
      Kelo.on(:hdrPreviewReady) { |value, path| announced << [:hdr, value, path] }
      wait = ->(n) { PluginTest.wait_until { SketchupStandin.pump(0.05); announced.size >= n } }
      folder = #{folder.dump}
      shared = proc {}
      p Kelo.preview_hdr(File.join(folder, 'missing.hdr'), 'spherical', 4, 4, File.join(folder, 'never.png'), shared)
      ies = File.join(folder, 'profile.ies').tap { |f| File.write(f, "IESNA:LM-63-2002\\n") }
      p Kelo.preview_ies(ies, File.join(folder, 'ies.png'), shared)
      p wait.(1), announced.map { |kind, value, _| [kind, value.equal?(shared)] }, Kelo::GC_PROTECT.key?(shared)
      sky = File.join(folder, 'sky.hdr').tap { |f| File.write(f, "#?RADIANCE\\n") }
      Kelo.preview_hdr(sky, 'spherical', 4, 4, File.join(folder, 'hdr.png'))
      p Kelo::GC_PROTECT.key?(shared), wait.(2), announced.size
    RUBY
    assert status.success?, err
    assert_equal "false\ntrue\ntrue\n[[:ies, true]]\ntrue\nfalse\ntrue\n2\n", out
  end

  def test_argument_errors
    error = assert_raises(ArgumentError) { Kelo.preview_ies('only.ies') }
    assert_equal 'preview_ies expects at least 2 arguments', error.message
    error = assert_raises(ArgumentError) { Kelo.preview_hdr('a.hdr', 'spherical', 4, 4) }
    assert_equal 'preview_hdr expects at least 5 arguments', error.message
    error = assert_raises(StandardError) { Kelo.preview_ies(:profile, 'x.png') }
    assert_equal 'Expected String but got Symbol', error.message
    error = assert_raises(StandardError) { Kelo.preview_hdr('a.hdr', 'spherical', 4, 4, 7) }
    assert_equal 'Expected String but got Integer', error.message
  end

  def test_a_preview_renderer_the_library_refuses_raises
    script = <<~RUBY
      require 'sketchup_standin'
      require 'fiddle'
      module Kelo; end
      require 'KfS2017'
      Kelo.init(File.join(#{scratch('refused').dump}, 'main.rb'))
      sdk = Fiddle.dlopen(File.join(#{BIN.dump}, 'kelolumkit', 'bin', 'libKeloSDKLibrary.so'))
      inject = Fiddle::Function.new(sdk['KeloSDKTest_injectFailure'], [Fiddle::TYPE_VOIDP, Fiddle::TYPE_INT],
                                    Fiddle::TYPE_VOID)
      inject.call('Kelo_KeloRenderer_create', 2)
      [-> { Kelo.preview_ies('a.ies', 'a.png') }, -> { Kelo.preview_hdr('a.hdr', 'm', 4, 4, 'a.png') }].each do |call|
        begin
          call.call
          puts 'no error'
        rescue StandardError => e
          puts "\#{e.class}: \#{e.message}"
        end
      end
      puts Kelo::GC_PROTECT.size
    RUBY
    File.write(File.join(scratch('refused'), 'main.rb'), '')
    out, err, status = run_ruby(script)
    assert status.success?, err
    assert_equal ["StandardError: Could not get instance of KeloRenderer"] * 2 + ['0'], out.lines.map(&:chomp)
  end
end
