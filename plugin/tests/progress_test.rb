# Progress and renderer events end to end: a render started with Kelo.start_render plays a
# render script on the stand-in renderer's thread; the interface stand-in records the
# "updateProgress" messages that the pumped timer sends, read back by Python's json with
# the members in order; the renderer's events reach Kelo.on Symbol subscriptions.
require 'minitest/autorun'
require 'plugin_test_helper'
require 'renderer_hooks'

class ProgressTest < Minitest::Test
  include PluginTest

  SCRIPT = [
    "progress\tRendering\t1\t4",
    "progress\tRendering\t2\t4",                       # the same text: no status message
    "message\t3\t\\r\\nDone \\r\\n",
    "message\t2\tThe 'linear workflow' option is deprecated",
    'hold',
    "progress\tDenoising\t5\t4",                       # above its total
    'hold'
  ].join("\n")

  def self.start
    return if defined?(@@started)
    PluginTest.start_plugin('progress')
    @@started = true
  end

  def holds
    RendererHooks.function('KeloSDKTest_renderScriptHolds', [], Fiddle::TYPE_INT).call
  end

  def release
    RendererHooks.function('KeloSDKTest_releaseRenderScript', [], Fiddle::TYPE_VOID).call
  end

  def render_script(text)
    assert_equal 1, RendererHooks.function('KeloSDKTest_setRenderScript', [Fiddle::TYPE_VOIDP], Fiddle::TYPE_INT).call(text)
  end

  # Python's reading of each text: the members in order as [name, value, type name].
  def python_read(texts)
    program = <<~PY
      import json, sys
      out = []
      for text in json.loads(sys.stdin.read()):
          pairs = json.loads(text, object_pairs_hook=list)
          out.append([[k, v, type(v).__name__] for k, v in pairs])
      print(json.dumps(out))
    PY
    out, err, status = Open3.capture3('python3', '-c', program, stdin_data: JSON.generate(texts))
    assert status.success?, err
    JSON.parse(out)
  end

  def test_a_render_reports_its_progress_and_raises_its_events
    self.class.start
    render_script(SCRIPT)
    got = []
    %i[renderStarted imageReady renderLast].each do |name|
      Kelo.on(name) { |*args| got << [name, Thread.current == Thread.main, args] }
    end
    string_got = []
    Kelo.on('renderStarted') { |*args| string_got << args }

    Kelo.start_render({})
    assert wait_until { holds >= 1 }
    assert_empty got, 'events wait for the main thread'
    SketchupStandin.pump(0.6)
    assert wait_until { progress_messages.size >= 2 }
    assert_equal [[:renderStarted, true, [nil]]], got

    release
    assert wait_until { holds >= 2 }
    # The status comes from the renderer's thread; the record is written by the stand-in.
    assert wait_until { progress_messages.any? { |t| t.include?('Denoising') } }
    before = progress_messages.size
    SketchupStandin.pump(0.6)
    assert wait_until { progress_messages.size > before }
    release
    assert wait_until { progress_messages.last&.include?('Finished') }
    finished_at = progress_messages.size
    SketchupStandin.pump(0.8)
    assert_equal [[:renderStarted, true, [nil]], [:imageReady, true, [nil]], [:renderLast, true, [nil]]], got
    assert_empty string_got
    assert_empty Kelo::GC_PROTECT
    sleep 0.2
    assert_equal finished_at, progress_messages.size, 'nothing after Finished'

    texts = progress_messages
    read = python_read(texts)
    statuses = read.select { |members| members.first[0] == 'status' }
    ticks = read.reject { |members| members.first[0] == 'status' }
    assert_equal [[['status', 'Rendering', 'str'], ['percentage', 25, 'int']],
                  [['status', 'Denoising', 'str'], ['percentage', 100, 'int']],
                  [['status', 'Finished', 'str'], ['percentage', 100.0, 'float'], ['isSequenceDone', true, 'bool']]],
                 statuses
    assert_equal read.last, statuses.last
    assert texts.last.start_with?('{"status":"Finished","percentage":100.0,'), texts.last
    # The first tick carries the pending line, trimmed; later ticks have no "message".
    assert_equal [['percentage', 50, 'int'], ['message', "{\"level\":3,\"message\":\"Done\"}\n", 'str']], ticks.first
    assert ticks.drop(1).all? { |members| members.size == 1 }, ticks.inspect
    refute texts.any? { |t| t.include?('linear workflow') }
    # Ticks follow the newer percentage: 50 until the second status, then 125 (not capped).
    denoising = read.index(statuses[1])
    assert_equal [50], read[0...denoising].drop(1).map { |m| m[0][1] }.uniq
    assert_equal [125], read[denoising + 1...-1].map { |m| m[0][1] }.uniq
    assert_operator read[denoising + 1...-1].size, :>=, 2, 'a timer tick and the last tick of the image'

    # The progress window is shown (inactive) at the start, before the first message.
    actions = ui_actions
    shown = actions.index { |a| a['msgName'] == 'windowShowInactive' && a['msgArgs'] == ['progressWindow'] }
    first = actions.index { |a| a['msgName'] == 'windowSendMessage' && a['msgArgs'][1] == 'updateProgress' }
    refute_nil shown
    assert_operator shown, :<, first

    # The next start: messages again, up to its own "Finished".
    render_script("progress\tAgain\t1\t2\n")
    Kelo.start_render({})
    assert wait_until { progress_messages.count { |t| t.include?('Finished') } == 2 }
    assert_equal ['{"status":"Again","percentage":50}'], progress_messages[finished_at..].grep(/status/).first(1)
  ensure
    release
    render_script('')
  end
end
