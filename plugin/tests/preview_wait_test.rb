# A material preview asked for by the interface application waits for the plug-in's
# "beforePreviewStarted" blocks: the bridge raises the event on its own thread and holds
# the preview there until the block has run on the main thread, at the next pump; clearing
# the pending events lets it go on without the block. The preview renderer's plugin can
# then be set from Ruby.
require 'minitest/autorun'
require 'plugin_test_helper'
require 'sdk_calls'

class PreviewWaitTest < Minitest::Test
  include PluginTest

  # Each preview follows the test's file of the same name.
  SCRIPT = [
    { 'msgName' => 'newScene', 'msgArgs' => ['p'] },
    { 'msgName' => 'initMaterialPreviewHandler', 'msgArgs' => %w[1 2 0 4 0.5 6] },
    { 'msgName' => 'createPlugin', 'msgArgs' => %w[MtlSingleBRDF /Mat] },
    { 'waitForFile' => 'select' },
    { 'msgName' => 'assetSelected', 'msgArgs' => ['/Mat'] },
    { 'waitForFile' => 'change' },
    { 'msgName' => 'setParam', 'msgArgs' => ['/Mat', 'double_sided', '0'] }
  ].freeze

  def self.start
    return if defined?(@@folder)
    folder = PluginTest.scratch('preview-wait')
    File.open(File.join(folder, 'script.jsonl'), 'w') do |out|
      SCRIPT.each do |line|
        line = { 'waitForFile' => File.join(folder, line['waitForFile']) } if line['waitForFile']
        out.puts(JSON.generate(line))
      end
    end
    ENV['KELO_FAKEUI_SCRIPT'] = File.join(folder, 'script.jsonl')
    require 'sketchup_standin'
    Object.const_set(:Kelo, Module.new) unless defined?(::Kelo)
    require 'KfS2017'
    Kelo.init(PluginTest.main_script(folder))
    @@folder = folder
  end

  def replied?(name)
    ui_log.any? { |e| e['request'] && e['request']['msgName'] == name }
  end

  def pictures = ui_actions.count { |a| a['msgName'] == 'updatePreviewImage' }

  # The preview renderer has been given the scene for the preview of /Mat for the nth time:
  # the bridge raises the event right after.
  def exported?(count)
    SdkCalls.call_log.count { |line| line.start_with?('Kelo_KeloRenderer_newPlugin(') && line.include?('"/Mat"') } >= count
  end

  def test_a_preview_waits_for_the_block_then_a_cleared_wait_lets_it_go_on
    self.class.start
    assert wait_until { replied?('createPlugin') }, ui_log.inspect
    seen = []
    Kelo.on('beforePreviewStarted') do |kind, name|
      seen << [kind, name, Thread.current == Thread.main, pictures, SdkCalls.call_count('Kelo_KeloRenderer_startSync')]
    end
    renders_before = SdkCalls.call_count('Kelo_KeloRenderer_startSync')
    blocks = SdkCalls.outstanding_blocks

    # The bridge's thread holds the preview (and with it the reply) until the main thread pumps.
    SdkCalls.clear_log
    File.write(File.join(@@folder, 'select'), '')
    assert wait_until { exported?(1) }, SdkCalls.call_log.join("\n")
    sleep 0.3
    refute replied?('assetSelected')
    assert_equal 0, pictures
    assert_equal [], seen
    assert_equal 0, SdkCalls.call_count('Kelo_KeloRenderer_startSync')
    assert wait_until { SketchupStandin.pump(0.05); !seen.empty? }
    assert_equal [['material', '/Mat', true, 0, 0]], seen
    assert wait_until { replied?('assetSelected') && pictures >= 1 }, ui_actions.inspect
    assert_operator SdkCalls.call_count('Kelo_KeloRenderer_startSync'), :>, renders_before

    # set_preview_param reaches the plugin of that preview renderer.
    renderer = SdkCalls.renderer_with('/Mat')
    id = SdkCalls.plugin_id(renderer, '/Mat')
    assert_equal true, Kelo.set_preview_param('material', '/Mat', 'double_sided', '0')
    assert_equal '0', SdkCalls.take_text(value_of(renderer, id, 'double_sided'))
    assert_equal true, Kelo.set_preview_param('material', '/Mat', 'double_sided', '1')
    assert_equal '1', SdkCalls.take_text(value_of(renderer, id, 'double_sided'))
    assert_equal false, Kelo.set_preview_param('material', '/NoSuchPlugin', 'double_sided', '0')
    assert_equal false, Kelo.set_preview_param('texture', '/Mat', 'double_sided', '0')

    # The change of the material previews again; clearing the pending events while the
    # bridge waits releases its thread, and the block never runs.
    SdkCalls.clear_log
    shown = pictures
    File.write(File.join(@@folder, 'change'), '')
    assert wait_until { exported?(1) }, SdkCalls.call_log.join("\n")
    sleep 0.3
    refute replied?('setParam')
    assert wait_until {
      Kelo.clear_pending_events
      replied?('setParam') && pictures > shown
    }, ui_actions.inspect
    Kelo.send_pending_events
    SketchupStandin.pump(0.1)
    assert_equal 1, seen.size
    # Every block the library handed out on the way is freed again once the preview's last
    # picture has gone to the interface.
    assert wait_until { SdkCalls.outstanding_blocks == blocks }, "#{SdkCalls.outstanding_blocks} blocks, #{blocks} before"
  end

  # Kelo.app_quit on another Ruby thread while a preview waits for its block: the quit waits
  # for the previews, and the main thread cannot serve the block while the quit holds Ruby's
  # lock. The quit lets the wait go, ends, and the block runs at a later pump.
  def test_a_quit_on_another_thread_while_a_preview_waits_for_its_block
    folder = PluginTest.scratch('preview-quit')
    File.open(File.join(folder, 'script.jsonl'), 'w') do |script|
      SCRIPT.first(5).each do |line|
        line = { 'waitForFile' => File.join(folder, line['waitForFile']) } if line['waitForFile']
        script.puts(JSON.generate(line))
      end
    end
    out, err, status = run_ruby(<<~RUBY, env: { 'KELO_FAKEUI_SCRIPT' => File.join(folder, 'script.jsonl') }, timeout: 60)
      require 'plugin_test_helper'
      require 'sdk_calls'
      PluginTest.start_plugin('preview-quit-main')
      replied = ->(name) { PluginTest.ui_log.any? { |e| e['request'] && e['request']['msgName'] == name } }
      abort 'no plugin made' unless PluginTest.wait_until { replied.('createPlugin') }
      seen = []
      Kelo.on('beforePreviewStarted') { |*args| seen << args }
      File.write(#{File.join(folder, 'select').dump}, '')
      exported = -> { SdkCalls.call_log.any? { |l| l.start_with?('Kelo_KeloRenderer_newPlugin(') && l.include?('"/Mat"') } }
      abort 'no preview' unless PluginTest.wait_until { exported.() }
      quit = Thread.new { Kelo.app_quit }
      SketchupStandin.pump(0.05) while quit.alive?
      p quit.value
      abort 'the block never ran' unless PluginTest.wait_until { SketchupStandin.pump(0.05); !seen.empty? }
      p seen
    RUBY
    assert status.success?, "#{status.inspect}: #{err}"
    assert_equal %(nil\n[["material", "/Mat"]]\n), out
  end

  def value_of(renderer, id, property)
    SdkCalls.function('Kelo_KeloRenderer_getPropertyValueByID',
                      [Fiddle::TYPE_VOIDP, Fiddle::TYPE_LONG_LONG, Fiddle::TYPE_VOIDP], Fiddle::TYPE_VOIDP)
            .call(renderer, id, property)
  end
end
