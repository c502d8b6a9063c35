# Render control against the stand-in renderer: what Kelo's render functions ask of the
# renderer library (seen in its call log, scene dump and option record through Fiddle), the
# distributed-rendering mode chosen through the interface stand-in, the frame-buffer window
# and its state file, and the start-up settings read in child processes.
require 'minitest/autorun'
require 'pathname'
require 'plugin_test_helper'
require 'renderer_hooks'

class RenderControlTest < Minitest::Test
  include PluginTest

  KEEP_RT_RUNNING = 1 << 3
  # The interface stand-in's requests, each held back until the test creates its file.
  DR_STEPS = [
    ['host1', { 'msgName' => 'addDRHost', 'msgArgs' => %w[render1 10.0.0.5 1] }],
    ['host2', { 'msgName' => 'addDRHost', 'msgArgs' => %w[render2 10.0.0.6 0] }],
    ['mode1', { 'msgName' => 'setDRMode', 'msgArgs' => ['1'] }],
    ['mode2', { 'msgName' => 'setDRMode', 'msgArgs' => ['2'] }],
    ['mode0', { 'msgName' => 'setDRMode', 'msgArgs' => ['0'] }]
  ].freeze

  def self.start
    return if defined?(@@renderer)
    @@flags = PluginTest.scratch('flags')
    PluginTest.interface_script(@@flags, DR_STEPS)
    PluginTest.start_plugin('main')
    Kelo::Scene.const_set(:Plugin, Class.new { def initialize(*); end }) unless defined?(Kelo::Scene::Plugin)
    @@events = []
    %i[beforeRenderInitialized beforeRenderStarted].each do |name|
      Kelo.on(name) { |*args| @@events << [name, *args] }
    end
    # The plug-in's renderer, found while it still has its creation flags.
    Kelo.show_kfb(false)
    @@renderer = RendererHooks.newest_plugin_renderer
  end

  def setup
    self.class.start
    refute @@renderer.null?
    Kelo.set_display_kfb(true)
    Kelo.export_scene_path = nil
    @@events.clear
    RendererHooks.clear_call_log
    @outstanding = RendererHooks.outstanding
  end

  def teardown
    Kelo.cancel_render
    wait_idle
    Kelo.clear_pending_events
    assert_equal @outstanding, RendererHooks.outstanding, 'blocks of the renderer library left behind'
  end

  def log
    RendererHooks.call_log
  end

  # Until the renderer has no run (the start call sets its state at once).
  def wait_idle
    assert wait_until { !Kelo.is_rendering_image }, 'the render did not end'
  end

  # Until the interface stand-in has logged every action the bridge sent before this one.
  # The marker counts on across the tests of the process: the record is shared by them, and
  # a marker an earlier test sent would let this wait end at once.
  @@syncs = 0
  def sync_ui
    @@syncs += 1
    marker = { 'msgName' => 'windowShow', 'msgArgs' => ["sync#{@@syncs}"] }
    Kelo.show_window("sync#{@@syncs}")
    assert wait_until { ui_actions.include?(marker) }, 'the interface stand-in fell behind'
  end

  def calls(entry, text = log)
    RendererHooks.calls(text, entry)
  end

  def options
    RendererHooks.options(@@renderer)
  end

  def dump
    RendererHooks.dump(@@renderer)
  end

  def raise_step(name)
    File.write(File.join(@@flags, name), '')
    request = DR_STEPS.assoc(name)[1]
    assert wait_until {
      ui_log.any? { |e| e['request'] == request }
    }, "the stand-in did not send #{name}"
    # The bridge answers on its own thread: wait for the mode to be in effect.
    wait_until { Kelo.dr_on? == (request['msgArgs'] != ['0']) } if request['msgName'] == 'setDRMode'
  end

  def test_init_render_raises_its_event_first_then_exports_the_active_scene
    scene = Kelo::Scene.new('InitRender')
    scene.send(:create_default_plugin, 'BRDFDiffuse', '/Red', false)
    dumped = nil
    subscription = Kelo.on(:beforeRenderInitialized) { dumped = dump }
    assert_equal true, Kelo.init_render(scene)
    assert_equal [[:beforeRenderInitialized, nil]], @@events
    # The event ran before the export: the renderer had been reset and held nothing yet.
    assert_equal [], dumped.lines.grep(%r{\A/Red\t})
    assert_match(%r{^/Red\tBRDFDiffuse}, dump)
    assert_equal ['renderer, 0'], calls('Kelo_KeloRenderer_reset')
    # The scene given is exported, not the active one, but only while there is an active one.
    other = Kelo::Scene.new('Inactive', false)
    other.send(:create_default_plugin, 'BRDFDiffuse', '/Blue', false)
    assert_equal true, Kelo.init_render(other)
    assert_match(%r{^/Blue\tBRDFDiffuse}, dump)
    refute_match(%r{^/Red}, dump)
    scene.delete!
    assert_equal true, Kelo.init_render(other)
    refute_match(%r{^/Blue}, dump)
    error = assert_raises(ArgumentError) { Kelo.init_render('scene') }
    assert_equal 'invalid self', error.message
  ensure
    subscription && Kelo::CALLBACKS[:beforeRenderInitialized].delete(subscription)
    other&.delete!
  end

  def test_start_render_options_modes_and_export_on_render
    # Earlier tests' showings may still be on their way.
    sync_ui
    showings = progress_window_showings
    assert_nil Kelo.start_render({})
    assert_equal [[:beforeRenderStarted, nil]], @@events
    got = options
    assert_equal(-1, got[:mode])
    assert_equal 0, got[:threads]
    assert_equal KEEP_RT_RUNNING, got[:flags] & KEEP_RT_RUNNING
    assert wait_until { progress_window_showings == showings + 1 }, 'the progress window was not shown'
    assert_equal true, Kelo.kfb_visible?
    assert_empty calls('Kelo_KeloRenderer_exportScene')

    [[1, 0], [101, 0], [0, 0], [2, 2]].each do |asked, set|
      wait_idle
      Kelo.cancel_render
      Kelo.start_render(renderMode: asked, numThreads: 3, keepRTRunning: false)
      got = options
      assert_equal set, got[:mode], asked
      assert_equal 3, got[:threads]
      assert_equal 0, got[:flags] & KEEP_RT_RUNNING
      assert_equal set, Kelo.render_mode
    end
    Kelo.cancel_render
    wait_idle

    # With an export path a production render writes the scene first, with the start-up's
    # export record; an interactive one does not.
    path = File.join(scratch('export'), 'on_render.klscene')
    Kelo.export_scene_path = path
    RendererHooks.clear_call_log
    Kelo.start_render(renderMode: 0)
    Kelo.cancel_render
    wait_idle
    Kelo.show_progress_at_render = false
    Kelo.set_display_kfb(false)
    sync_ui
    showings = progress_window_showings
    Kelo.start_render({})
    text = log
    assert_equal ["renderer, #{path.dump}, {1, 0, 1, 0, 0, null}"], calls('Kelo_KeloRenderer_exportScene', text)
    assert File.exist?(path)
    assert_equal false, Kelo.kfb_visible?
    sync_ui
    assert_equal showings, progress_window_showings

    ['x', nil, 1.5, [1]].each do |bad|
      error = assert_raises(StandardError) { Kelo.start_render(bad) }
      assert_equal "Expected Hash but got #{KELO_TYPE_NAMES.fetch(bad.class)}", error.message
    end
    error = assert_raises(StandardError) { Kelo.start_render(renderMode: 1.0) }
    assert_equal 'Expected Fixnum but got Float', error.message
  ensure
    Kelo.show_progress_at_render = true
  end

  KELO_TYPE_NAMES = { String => 'String', NilClass => 'Nil', Float => 'Float', Array => 'Array' }.freeze

  def progress_window_showings
    ui_actions.count { |a| a == { 'msgName' => 'windowShowInactive', 'msgArgs' => ['progressWindow'] } }
  end

  def test_progress_reaches_the_interface_while_the_host_pumps
    set_script = RendererHooks.function('KeloSDKTest_setRenderScript', [Fiddle::TYPE_VOIDP], Fiddle::TYPE_INT)
    release = RendererHooks.function('KeloSDKTest_releaseRenderScript', [], Fiddle::TYPE_VOID)
    assert_equal 1, set_script.call("progress\tRendering\t1\t4\nhold\nprogress\tRendering\t4\t4\n")
    sync_ui
    before = progress_messages.size
    Kelo.start_render({})
    # The tracker's timer runs every 500 ms of the host's message loop, on its main thread.
    SketchupStandin.pump(1.3)
    sync_ui
    ticks = progress_messages[before..]
    assert_operator ticks.size, :>=, 2, ticks.inspect
    release.call
    wait_idle
    assert wait_until { SketchupStandin.pump(0.1); progress_messages.last.to_s.include?('Finished') },
           progress_messages.last(3).inspect
  ensure
    release&.call
    set_script&.call(nil)
  end

  def test_distributed_rendering_modes_reach_the_option_bits_and_hosts
    assert_equal false, Kelo.dr_on?
    Kelo.start_render({})
    assert_equal 0b1_0000_0100, options[:flags] & 0b1_0011_0100
    assert_empty calls('Kelo_KeloRenderer_clientAddHosts')

    raise_step('host1')
    raise_step('host2')
    assert_equal '10.0.0.5', Kelo.enabled_dr_hosts
    raise_step('mode1')
    assert_equal true, Kelo.dr_on?
    wait_idle
    assert_equal true, Kelo.add_dr_hosts('10.0.0.9')
    RendererHooks.clear_call_log
    Kelo.start_render({})
    text = log
    assert_equal 0b0011_0100, options[:flags] & 0b1_0011_0100
    assert_equal ['renderer, "10.0.0.9"'], calls('Kelo_KeloRenderer_clientRemoveHosts', text)
    assert_equal ['renderer, "10.0.0.5"'], calls('Kelo_KeloRenderer_clientAddHosts', text)
    assert_equal '10.0.0.5', Kelo.active_dr_hosts
    assert_equal Encoding::UTF_8, Kelo.active_dr_hosts.encoding

    raise_step('mode2')
    wait_idle
    Kelo.start_render_sequence(-1, [{ start: 1, end: 1, step: 1 }])
    assert_equal 0b0011_0000, options[:flags] & 0b1_0011_0100

    raise_step('mode0')
    wait_idle
    Kelo.start_render({})
    assert_equal 0b1_0000_0100, options[:flags] & 0b1_0011_0100
    assert_equal true, Kelo.remove_dr_hosts('10.0.0.5')
    assert_equal '', Kelo.active_dr_hosts
    error = assert_raises(StandardError) { Kelo.add_dr_hosts(:host) }
    assert_equal 'Expected String but got Symbol', error.message
  end

  def test_a_saved_region_comes_back_at_the_next_start_unless_the_size_changed
    assert_equal true, Kelo.set_render_size(64, 48)
    RendererHooks.set_render_region(@@renderer, 4, 5, 20, 10)
    RendererHooks.set_crop_region(@@renderer, 64, 48, 1.5, 2.0, 30.0, 20.0)
    assert_nil Kelo.clear_renderer
    RendererHooks.set_render_region(@@renderer, 0, 0, 1, 1)
    RendererHooks.clear_call_log
    Kelo.start_render({})
    text = log
    assert_equal ['renderer, 4, 5, 20, 10'], calls('Kelo_KeloRenderer_setRenderRegion', text)
    assert_equal ['renderer, 64, 48, 1.5, 2, 30, 20'], calls('Kelo_KeloRenderer_setCropRegion', text)
    # The region goes with the render options, before the start.
    assert_operator text.index('Kelo_KeloRenderer_setRenderOptions'), :<, text.index('Kelo_KeloRenderer_setRenderRegion')
    assert_operator text.index('Kelo_KeloRenderer_setCropRegion'), :<, text.index('Kelo_KeloRenderer_render(')

    # The same size again keeps it (both reset flags clear); another size forgets it.
    wait_idle
    RendererHooks.clear_call_log
    assert_equal true, Kelo.set_render_size(64, 48)
    Kelo.start_render({})
    text = log
    assert_equal ['renderer, 64, 48, 0, 0'], calls('Kelo_KeloRenderer_setImageSizeEx', text)
    assert_equal ['renderer, 4, 5, 20, 10'], calls('Kelo_KeloRenderer_setRenderRegion', text)
    wait_idle
    RendererHooks.clear_call_log
    Kelo.set_render_size(32, 24)
    Kelo.start_render({})
    text = log
    assert_equal ['renderer, 32, 24, 1, 1'], calls('Kelo_KeloRenderer_setImageSizeEx', text)
    assert_empty calls('Kelo_KeloRenderer_setRenderRegion', text)
    assert_empty calls('Kelo_KeloRenderer_setCropRegion', text)
    error = assert_raises(StandardError) { Kelo.set_render_size(32.0, 24) }
    assert_equal 'Expected Fixnum but got Float', error.message
  end

  def test_sequences_render_their_ranges_in_order_with_numbered_files
    %w[/OutA /OutB].each { |name| assert_equal name, Kelo.new_render_plugin('SettingsOutput', name) }
    assert_nil Kelo.start_render_sequence(101, [{ start: 1, end: 3, step: 2 }, { start: 9, end: 8, step: -1 }])
    assert_equal [[:beforeRenderStarted, nil]], @@events
    assert_equal 1, RendererHooks.wait_done(@@renderer)
    text = log
    assert_equal ['renderer, [1..3/2, 9..8/-1], 2'], calls('Kelo_KeloRenderer_renderSequence', text)
    got = options
    assert_equal 0, got[:mode]
    assert_equal 0, got[:flags] & KEEP_RT_RUNNING
    # Only the last output settings are told to number their files.
    assert_match(/\timg_file_needFrameNumber=1/, dump.lines.grep(%r{\A/OutB\t}).first)
    refute_match(/img_file_needFrameNumber/, dump.lines.grep(%r{\A/OutA\t}).first)
    assert_operator text.index('img_file_needFrameNumber'), :<, text.index('Kelo_KeloRenderer_renderSequence')
    assert_equal true, Kelo.is_render_finished
    assert_nil Kelo.continue_render_sequence
  ensure
    %w[/OutA /OutB].each { |name| Kelo.delete_render_plugin(name) }
  end

  def test_a_frame_list_that_is_not_an_array_of_hashes_starts_nothing
    [nil, { start: 1, end: 2, step: 1 }, [1], [{ start: 1, end: 2 }], [{ start: 1, end: 2, step: 1.0 }],
     [{ 'start' => 1, 'end' => 2, 'step' => 1 }], [{ start: 1, end: 2, step: 1 }, 'x']].each do |frames|
      RendererHooks.clear_call_log
      assert_raises(TypeError, frames.inspect) { Kelo.start_render_sequence(-1, frames) }
      text = log
      %w[Kelo_KeloRenderer_renderSequence Kelo_KeloRenderer_setRenderOptions Kelo_KeloRenderer_render].each do |entry|
        assert_empty calls(entry, text), "#{entry} for #{frames.inspect}"
      end
    end
    assert_raises(TypeError) { Kelo.start_render_sequence('0', []) }
  end

  def test_render_klscene_renders_also_a_file_that_does_not_load
    folder = scratch('klscene')
    good = File.join(folder, 'good.klscene')
    File.write(good, "# Kelo renderer scene\n/Loaded\tSettingsGI\n")
    assert_equal true, Kelo.render_klscene(good)
    assert_match(%r{^/Loaded\tSettingsGI}, dump)
    # No options on this road: an interactive mode of an earlier start keeps it running.
    Kelo.cancel_render
    wait_idle
    RendererHooks.clear_call_log
    assert_equal false, Kelo.render_klscene(File.join(folder, 'missing.klscene'))
    text = log
    assert_equal 1, calls('Kelo_KeloRenderer_render', text).size
    assert_empty calls('Kelo_KeloRenderer_setRenderOptions', text)
    assert_equal [], @@events
    error = assert_raises(StandardError) { Kelo.render_klscene(:path) }
    assert_equal 'Expected String but got Symbol', error.message
  end

  def test_export_scene_to_a_path_or_the_export_path
    folder = scratch('export-scene')
    given = File.join(folder, 'given.klscene')
    assert_equal true, Kelo.export_scene(given)
    assert File.exist?(given)
    assert_equal ["renderer, #{given.dump}, null"], calls('Kelo_KeloRenderer_exportScene')
    assert_equal(-1, Kelo.render_mode)
    error = assert_raises(StandardError) { Kelo.export_scene }
    assert_equal 'Export path has not been set', error.message
    assert_raises(StandardError) { Kelo.export_scene(nil) }
    assert_nil Kelo.export_scene_path

    set = File.join(folder, 'set.klscene')
    assert_equal true, Kelo.send(:export_scene_path=, set)
    assert_equal set, Kelo.export_scene_path
    assert_equal Encoding::UTF_8, Kelo.export_scene_path.encoding
    assert_equal true, Kelo.export_scene(nil)
    assert File.exist?(set)
    # A path argument wins over the export path; it is any value's text.
    assert_equal true, Kelo.export_scene(Pathname(File.join(folder, 'pathname.klscene')))
    assert File.exist?(File.join(folder, 'pathname.klscene'))
    assert_equal false, Kelo.export_scene(File.join(folder, 'no', 'such', 'folder.klscene'))
    error = assert_raises(StandardError) { Kelo.export_scene_path = :x }
    assert_equal 'Expected String but got Symbol', error.message
    Kelo.export_scene_path = false
    assert_nil Kelo.export_scene_path
  end

  def test_gi_maps_by_their_exact_kind
    folder = scratch('gi')
    Kelo.start_render({})
    wait_idle
    { 'irradiancemap' => 'Kelo_KeloRenderer_saveIrradianceMapFile',
      'lightcache' => 'Kelo_KeloRenderer_saveLightCacheFile',
      'caustics' => 'Kelo_KeloRenderer_saveCausticsFile' }.each do |kind, entry|
      path = File.join(folder, kind)
      RendererHooks.clear_call_log
      assert_equal true, Kelo.save_gi_map(kind, path), kind
      assert_equal ["renderer, #{path.dump}"], calls(entry)
      assert File.exist?(path)
    end
    RendererHooks.clear_call_log
    %w[IrradianceMap LIGHTCACHE photonmap].each { |kind| assert_equal false, Kelo.save_gi_map(kind, 'x') }
    assert_empty log.lines.grep(/save/)
    error = assert_raises(StandardError) { Kelo.save_gi_map(:caustics, 'x') }
    assert_equal 'Expected String but got Symbol', error.message
  end

  def test_state_autocommit_time_and_animation
    assert_equal false, Kelo.is_rendering_image
    Kelo.start_render(renderMode: 0)
    assert wait_until { Kelo.is_rendering_image }
    assert_equal true, Kelo.is_rt_active
    assert_operator Kelo.render_status, :>=, 5
    Kelo.cancel_render
    wait_idle
    assert_equal true, Kelo.is_render_finished
    assert_equal true, Kelo.was_render_cancelled
    assert_equal false, Kelo.is_rt_active

    assert_nil Kelo.set_rt_autocommit(false)
    Kelo.new_render_plugin('Node', '/Pending')
    assert_operator RendererHooks.pending_changes(@@renderer), :>, 0
    assert_nil Kelo.rt_commit
    assert_equal 0, RendererHooks.pending_changes(@@renderer)
    assert_equal ['renderer, 0'], calls('Kelo_KeloRenderer_commit')
    Kelo.set_rt_autocommit(true)
    Kelo.delete_render_plugin('/Pending')

    RendererHooks.clear_call_log
    assert_equal true, Kelo.send(:animation_enabled=, :yes)
    assert_equal true, Kelo.set_time(3)
    assert_equal true, Kelo.set_time(2.5)
    assert_equal ['renderer, 1'], calls('Kelo_KeloRenderer_setAnimateProperties')
    assert_equal ['renderer, 3', 'renderer, 2.5'], calls('Kelo_KeloRenderer_setCurrentTime')
    assert_raises(TypeError) { Kelo.set_time('3') }
  end

  def test_frame_buffer_follows_the_host_focus
    assert_equal true, Kelo.show_kfb(true)
    assert_equal true, Kelo.kfb_visible?
    assert_nil Kelo.app_focus_change(false)
    assert_equal false, Kelo.kfb_visible?
    assert_nil Kelo.app_focus_change(true)
    assert_equal true, Kelo.kfb_visible?

    # Hidden when the focus went, it stays hidden when the focus comes back.
    assert_equal true, Kelo.show_kfb(nil)
    Kelo.app_focus_change(false)
    Kelo.app_focus_change(true)
    assert_equal false, Kelo.kfb_visible?
    # Shown while the host has the focus: nothing changes.
    Kelo.show_kfb(true)
    RendererHooks.clear_call_log
    Kelo.app_focus_change(true)
    assert_empty calls('Kelo_KeloRenderer_showFrameBuffer')
    assert_equal true, Kelo.set_display_kfb(nil)
  end

  # Child processes: each runs its own start-up.

  CHILD = <<~'RUBY'
    require 'sketchup_standin'; module Kelo; end; require 'KfS2017'; require 'renderer_hooks'
    Kelo.init(MAIN)
  RUBY

  # A child of its own: no interface script of this process, a data folder of its own unless
  # the test shares one.
  def child(body, env = {})
    @children = (@children || 0) + 1
    script = "MAIN = #{main_script(scratch('child-main')).dump}\n" + CHILD + body
    env = { 'KELO_FAKEUI_SCRIPT' => nil, 'XDG_DATA_HOME' => scratch("child-data-#{@children}") }.merge(env)
    out, err, status = run_ruby(script, env: env)
    assert status.success?, err
    out
  end

  def test_functions_without_a_renderer
    out = child(<<~'RUBY')
      results = %i[cancel_render is_rt_active is_rendering_image is_render_finished was_render_cancelled
                   render_status render_mode clear_renderer kfb_visible? active_dr_hosts].map { |f| Kelo.send(f) }
      results << Kelo.save_gi_map('lightcache', 'x') << Kelo.add_dr_hosts('h') << Kelo.remove_dr_hosts('h')
      results << Kelo.app_focus_change(true)
      raised = [[:set_rt_autocommit, true], [:rt_commit], [:export_scene, 'x'], [:set_render_size, 1, 1],
                [:animation_enabled=, true], [:set_time, 1]].map do |f, *args|
        Kelo.send(f, *args)
        'no error'
      rescue StandardError => e
        e.message
      end
      # None of them made one.
      p results, raised.uniq, RendererHooks.newest_plugin_renderer.null?
    RUBY
    lines = out.lines.map(&:chomp)
    assert_equal [nil, false, false, false, nil, nil, nil, nil, false, nil, false, nil, nil, nil].inspect, lines[0]
    assert_equal ['Could not get instance of KeloRenderer'].inspect, lines[1]
    assert_equal 'true', lines[2]
  end

  # An argument's conversion may quit (here its own to_s or to_f; another thread could as
  # well while it runs): the call then answers as without a renderer, and nothing reaches
  # the renderer that the quit released.
  def test_a_conversion_that_quits_reaches_no_released_renderer
    out = child(<<~'RUBY')
      quitting = Class.new do
        def initialize(value)
          @value = value
        end

        def to_s
          Kelo.app_quit
          @value
        end
        alias_method :to_f, :to_s
      end
      path = File.join(File.dirname(MAIN), 'quit.klscene')
      [[:set_time, 'Kelo_KeloRenderer_setCurrentTime', 2.5],
       [:export_scene, 'Kelo_KeloRenderer_exportScene', path]].each do |f, entry, value|
        Kelo.show_kfb(false)
        RendererHooks.clear_call_log
        result = begin
          Kelo.send(f, quitting.new(value)).inspect
        rescue StandardError => e
          e.message
        end
        p [f, result, RendererHooks.calls(RendererHooks.call_log, entry)]
      end
      p File.exist?(path)
    RUBY
    assert_equal <<~TEXT, out
      [:set_time, "Could not get instance of KeloRenderer", []]
      [:export_scene, "Could not get instance of KeloRenderer", []]
      false
    TEXT
  end

  # The bridge's shutdown serves the main thread's window messages while it waits (here its
  # full time: the interface application is gone and cannot confirm), and with them the
  # pending event blocks; one that quits again returns at once and the first quit goes on.
  def test_a_quit_inside_a_quit_returns_at_once
    out = child(<<~'RUBY')
      require 'plugin_test_helper'
      stats = Dir['/proc/[0-9]*/stat'].filter_map { |f| File.read(f) rescue nil }
      ui = stats.map { |l| l.match(/\A(\d+) \((.*)\) \S (\d+)/) }.compact
                .find { |m| m[2] == 'kelozoui' && m[3].to_i == Process.pid }
      Process.kill(:KILL, ui[1].to_i)
      abort 'the interface application was not collected' unless PluginTest.wait_until { !File.exist?("/proc/#{ui[1]}") }
      ran = []
      Kelo.on('quitAgain') { ran << Kelo.app_quit << Kelo.is_rt_active }
      raise_event = PluginTest.bridge_function('KeloCef_handlerCall1', [Fiddle::TYPE_VOIDP] * 2, Fiddle::TYPE_VOID)
      Thread.new { raise_event.call('quitAgain', 'now') }.join
      Kelo.show_kfb(false)
      p Kelo.app_quit, ran, RendererHooks.newest_plugin_renderer.null?
    RUBY
    assert_equal "nil\n[nil, false]\ntrue\n", out
  end

  # The frame buffer's state file is named by Kelo::MARVANE_CACHE; a constant still to be
  # autoloaded names none, since loading it would run a script (here one that quits) while
  # the renderer is in use.
  def test_an_autoloaded_cache_folder_names_no_state_file
    out = child(<<~'RUBY')
      folder = File.dirname(MAIN)
      File.write(File.join(folder, 'FrameBufferState.fbs'), 'KFB saved')
      script = File.join(folder, 'cache_folder.rb')
      File.write(script, "Kelo.app_quit\nmodule Kelo; MARVANE_CACHE = #{folder.dump}; end\n")
      Kelo.send(:remove_const, :MARVANE_CACHE)
      Kelo.autoload(:MARVANE_CACHE, script)
      RendererHooks.clear_call_log
      p Kelo.show_kfb(true), Kelo.kfb_visible?, RendererHooks.calls(RendererHooks.call_log, 'Kelo_KeloRenderer_setKfbState')
      p Kelo.autoload?(:MARVANE_CACHE) == script, RendererHooks.newest_plugin_renderer.null?
    RUBY
    assert_equal "true\ntrue\n[]\ntrue\nfalse\n", out
  end

  def test_a_renderer_the_library_refuses_gives_an_error_and_never_a_crash
    out = child(<<~'RUBY')
      Kelo::Scene.const_set(:Plugin, Class.new)
      RendererHooks.inject_failure('Kelo_KeloRenderer_create', 1000)
      scene = Kelo::Scene.new('Refused')
      p Kelo.init_render(scene), Kelo.show_kfb(true)
      [[:start_render, {}], [:start_render_sequence, 0, []], [:continue_render_sequence], [:render_klscene, 'x'],
       [:set_rt_autocommit, true]].each do |f, *args|
        Kelo.send(f, *args)
        puts "#{f}: no error"
      rescue StandardError => e
        puts "#{f}: #{e.class}: #{e.message}"
      end
      RendererHooks.inject_failure('Kelo_KeloRenderer_create', 0)
      p Kelo.show_kfb(false), RendererHooks.newest_plugin_renderer.null?
    RUBY
    assert_equal ['false', 'false',
                  'start_render: StandardError: Could not get instance of KeloRenderer',
                  'start_render_sequence: StandardError: Could not get instance of KeloRenderer',
                  'continue_render_sequence: StandardError: Could not get instance of KeloRenderer',
                  'render_klscene: StandardError: Could not get instance of KeloRenderer',
                  'set_rt_autocommit: StandardError: Could not get instance of KeloRenderer',
                  'true', 'false'], out.lines.map(&:chomp)
  end

  def test_export_settings_from_the_start_up_environment
    body = <<~'RUBY'
      Kelo.start_render({})
      puts RendererHooks.calls(RendererHooks.call_log, 'Kelo_KeloRenderer_exportScene')
      print Kelo.export_scene_path.inspect
    RUBY
    path = File.join(scratch('dev-export'), 'dev.klscene')
    { nil => 1, 'TRUE' => 1, 'true' => 0, '1' => 0, '' => 0 }.each do |compress, flag|
      out = child(body, 'DEV_EXPORT_PATH' => path, 'DEV_EXPORT_COMPRESS' => compress)
      assert_equal ["renderer, #{path.dump}, {#{flag}, 0, #{flag}, 0, 0, null}", path.dump], out.lines.map(&:chomp),
                   compress.inspect
    end
    assert_equal 'nil', child(body, 'DEV_EXPORT_PATH' => '')
    assert_equal 'nil', child(body, 'DEV_EXPORT_PATH' => nil)
  end

  def test_frame_buffer_state_is_kept_from_one_host_run_to_the_next
    data = scratch('kfb-data')
    env = { 'XDG_DATA_HOME' => data }
    ui = File.join(scratch('kfb-ui'), 'ui.log')
    saved = child(<<~'RUBY', env.merge('KELO_FAKEUI_LOG' => ui))
      Kelo.show_kfb(true)
      renderer = RendererHooks.newest_plugin_renderer
      RendererHooks.function('Kelo_KeloRenderer_setKfbPositionAndSize', [Fiddle::TYPE_VOIDP] + [Fiddle::TYPE_INT] * 4,
                             Fiddle::TYPE_INT).call(renderer, 10, 20, 300, 200)
      state = RendererHooks.kfb_state(renderer)
      p Kelo.app_quit, RendererHooks.newest_plugin_renderer.null?
      puts Kelo::MARVANE_CACHE, state.unpack1('H*')
    RUBY
    quit, gone, cache, state = saved.lines.map(&:chomp)
    assert_equal %w[nil true], [quit, gone]
    # The bridge was shut down: the interface was told to leave.
    assert ui_actions(ui).any? { |a| a['msgName'] == 'shutdown' }, ui_actions(ui).inspect
    file = File.join(cache, 'FrameBufferState.fbs')
    assert_equal [state].pack('H*'), File.binread(file)

    # A new run restores it at the first showing only.
    restore = <<~'RUBY'
      counts = 3.times.map do
        Kelo.show_kfb(true)
        RendererHooks.calls(RendererHooks.call_log, 'Kelo_KeloRenderer_setKfbState').size
      end
      p counts, RendererHooks.kfb_state(RendererHooks.newest_plugin_renderer).unpack1('H*')
    RUBY
    out = child(restore, env)
    assert_equal "[1, 1, 1]\n#{state.dump}\n", out

    # Without the file every showing tries again, and the first one that finds it reads it.
    File.delete(file)
    out = child(<<~RUBY, env)
      counts = []
      2.times { Kelo.show_kfb(true) }
      counts << RendererHooks.calls(RendererHooks.call_log, 'Kelo_KeloRenderer_setKfbState').size
      File.binwrite(#{file.dump}, 'KFB saved')
      Kelo.show_kfb(false)
      counts << RendererHooks.calls(RendererHooks.call_log, 'Kelo_KeloRenderer_setKfbState').size
      2.times { Kelo.show_kfb(true) }
      counts << RendererHooks.calls(RendererHooks.call_log, 'Kelo_KeloRenderer_setKfbState').size
      p counts, RendererHooks.kfb_state(RendererHooks.newest_plugin_renderer)
    RUBY
    assert_equal "[0, 0, 1]\n\"KFB saved\"\n", out

    # A pipe of that name is no state file: the first showing neither waits for a writer
    # nor reads it, and the quit does not write into it.
    File.delete(file)
    File.mkfifo(file)
    out = child(<<~'RUBY', env)
      Kelo.show_kfb(true)
      p RendererHooks.calls(RendererHooks.call_log, 'Kelo_KeloRenderer_setKfbState').size, Kelo.app_quit
    RUBY
    assert_equal "0\nnil\n", out
    assert File.pipe?(file)
  end
end
