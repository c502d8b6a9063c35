# The event bridge from Ruby: events that the interface application stand-in raises reach
# Kelo.on blocks on the main thread only when it pumps or sends the pending events.
require 'minitest/autorun'
require 'stringio'
require 'plugin_test_helper'

class EventsTest < Minitest::Test
  include PluginTest

  # The stand-in sends each event once the test creates the file before it.
  STEPS = [
    ['first', { 'msgName' => 'testEvent', 'msgArgs' => %w[a b] }],
    ['second', { 'msgName' => 'testEvent', 'msgArgs' => ["c\u00e9"] }],
    ['third', { 'msgName' => 'errEvent', 'msgArgs' => ['x'] }],
    ['fourth', { 'msgName' => 'testEvent', 'msgArgs' => ['dropped'] }]
  ].freeze

  def self.start
    return if defined?(@@started)
    folder = PluginTest.scratch('events')
    PluginTest.interface_script(folder, STEPS)
    require 'sketchup_standin'
    Object.const_set(:Kelo, Module.new) unless defined?(::Kelo)
    require 'KfS2017'
    Kelo.init(PluginTest.main_script(folder))
    @@folder = folder
    @@started = true
  end

  # Lets the stand-in send the step's event and waits until the bridge has answered it
  # (so the event is queued on the plug-in's side).
  def raise_step(name)
    File.write(File.join(@@folder, name), '')
    request = STEPS.assoc(name)[1]
    assert wait_until {
      ui_log.count { |e| e['request'] && e['request']['msgName'] == request['msgName'] &&
                         e['request']['msgArgs'] == request['msgArgs'] } == 1
    }, "the stand-in did not send #{name}"
  end

  def test_interface_events_run_at_the_next_pump_on_the_main_thread
    self.class.start
    got = []
    first = Kelo.on('testEvent') { |*args| got << [:first, Thread.current == Thread.main, *args] }
    second = Kelo.on('testEvent') { |*args| got << [:second, *args] }
    third = Kelo.on(:testEvent) { |*args| got << [:third, *args] }
    assert_instance_of Kelo::Callback, first
    assert_equal [first, second], Kelo::CALLBACKS['testEvent']
    assert_equal [third], Kelo::CALLBACKS[:testEvent]
    assert_equal 'testEvent', first.event
    assert_equal :testEvent, third.event
    third.disable
    refute third.enabled?

    # Queued, not run, until the main thread pumps.
    raise_step('first')
    sleep 0.15
    assert_equal [], got
    SketchupStandin.pump(0.25)
    assert_equal [[:first, true, 'a', 'b'], [:second, 'a', 'b']], got

    # Enabled again, it resumes; sending the pending events runs them at once.
    got.clear
    third.enable
    raise_step('second')
    assert_equal [], got
    assert_nil Kelo.send_pending_events
    assert_equal [[:first, true, "c\u00e9"], [:second, "c\u00e9"], [:third, "c\u00e9"]], got
    assert_equal Encoding::UTF_8, got.last.last.encoding

    # A raising handler is printed (handler, message, backtrace); the next one still runs.
    errors = []
    failing = Kelo.on('errEvent') { raise 'boom' }
    Kelo.on('errEvent') { |arg| errors << arg }
    raise_step('third')
    printed = capture_stdout { Kelo.send_pending_events }
    lines = printed.lines.map(&:chomp)
    assert_equal failing.inspect, lines[0]
    assert_equal 'boom', lines[1]
    assert_match(/events_test\.rb:\d+/, lines[2])
    assert_equal ['x'], errors

    # Cleared events never run.
    got.clear
    raise_step('fourth')
    assert_nil Kelo.clear_pending_events
    Kelo.send_pending_events
    SketchupStandin.pump(0.2)
    assert_equal [], got
  end

  def test_an_event_raised_on_the_main_thread_runs_at_once
    self.class.start
    got = []
    Kelo.on('nestedEvent') { |arg| got << arg }
    call1 = bridge_function('KeloCef_handlerCall1', [Fiddle::TYPE_VOIDP, Fiddle::TYPE_VOIDP], Fiddle::TYPE_VOID)
    call1.call('nestedEvent', 'now')
    assert_equal ['now'], got
  end

  def test_respond_sends_the_answers_of_a_query
    self.class.start
    query = Kelo.on('askEvent') {}
    query.respond(['x', 5, :y])
    query.respond([])
    error = assert_raises(StandardError) { query.respond({}) }
    assert_equal 'Callback::respond expects an array of strings', error.message
    assert wait_until {
      ui_actions.select { |a| a['msgName'] == 'queryRespond' }.map { |a| a['msgArgs'] } ==
        [%w[askEvent x 5 y], %w[askEvent]]
    }, ui_actions.inspect
    assert_includes ui_actions, { 'msgName' => 'registerEvent', 'msgArgs' => ['askEvent'] }
  end

  def test_subscribing_needs_a_block_and_a_callback
    self.class.start
    assert_raises(ArgumentError) { Kelo.on('noBlock') }
    assert_nil Kelo::CALLBACKS['noBlock']
    # A callback of its own: called directly, muted when disabled, no handler to answer.
    own = Kelo::Callback.new('own', proc { |a, b| a + b })
    assert_equal 3, own.call(1, 2)
    own.disable
    assert_nil own.call(1, 2)
    assert_nil own.respond(['x'])
  end

  def capture_stdout
    saved = $stdout
    $stdout = StringIO.new
    yield
    $stdout.string
  ensure
    $stdout = saved
  end
end
