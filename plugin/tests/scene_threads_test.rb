# Kelo::Scene from several Ruby threads at once. A walk holds its scene's lock while its
# block runs, and the block may sleep or be switched out, which lets the other Ruby
# threads run: a thread that then needs the same scene waits for the lock without holding
# Ruby's own lock, or the walk could never go on and the whole interpreter would stand
# still (not even a signal ends it then). A walk whose fiber is left (an enumerator's
# next, Fiber.yield in its block) gives the scene back and ends when the fiber comes back.
# Each scenario runs in a child process that is killed when it does not end in time.
require 'minitest/autorun'
require 'plugin_test_helper'

class SceneThreadsTest < Minitest::Test
  include PluginTest

  def plugin_dir
    @@plugin_dir ||= begin
      fixture = File.join(SOURCE, 'kelocef', 'kelocefapi', 'tests', 'fixtures', 'KeloPlugins.json')
      PluginTest.plugin_folder(PluginTest.scratch('plugin'), 'KeloPlugins.json' => fixture)
    end
  end

  # Runs the body in a child with the plug-in started and a scene holding /A (and the
  # plugins named by more); its output. env goes to the child.
  def run_threads(body, more: [], env: {})
    script = <<~RUBY
      require 'plugin_test_helper'
      PluginTest.start_plugin('main')
      Kelo::Scene.const_set(:Plugin, Class.new { attr_reader :name; def initialize(*); end })
      scene = Kelo::Scene.new('threads')
      (['A'] + #{more.inspect}).each { |name| scene.send(:create_default_plugin, 'TestTex', name, false) }
      # Until each thread waits for a scene (a thread that waits without Ruby's lock reads as
      # asleep); one that ended instead ends the scenario at once.
      def wait_for_scene(threads)
        until threads.all? { |t| t.status == 'sleep' }
          ended = threads.reject(&:alive?)
          abort "ended without waiting: \#{ended.map { |t| t.value rescue $! }.inspect}" unless ended.empty?
          Thread.pass
        end
      end
      #{body}
      puts 'ended'
    RUBY
    out, err, status = run_ruby(script, plugin_dir: plugin_dir, timeout: 60, env: env)
    assert status.success?, "the threads did not end (#{status.inspect}): #{out}#{err}"
    out
  end

  def test_threads_use_a_scene_that_another_walks
    out = run_threads(<<~RUBY)
      walker = Thread.new { 20.times { scene.each { sleep 0.01 } } }
      users = 3.times.map do |n|
        Thread.new do
          200.times do |i|
            scene.get_param('/A', 'color')
            scene.set_param('/A', 'color', 'Color(1, 0, 0)')
            scene.has_plugin?('/A')
            scene['/A']
            scene.get_plugin_json('/A')
            scene.get_plugin_params('/A')
            scene.get_unique_name('/A')
            Kelo.select_plugin('/A')
            scene.grep('TestTex') { Thread.pass } if i % 50 == n
          end
        end
      end
      [walker, *users].each(&:join)
      puts scene.has_plugin?('/A')
    RUBY
    assert_equal "true\nended\n", out
  end

  # Kelo.app_quit while other threads wait for the scene: each finds the plug-in's renderer
  # gone once it holds the scene, and answers without it (a renderer used after it was
  # deleted is reported by the address sanitizer, make test-asan). init_render resets the
  # renderer, which deletes /M, before it waits: it starts once the others have found /M.
  def test_threads_that_wait_for_the_scene_when_the_renderer_quits
    out = run_threads(<<~RUBY)
      Kelo.new_render_plugin('BRDFDiffuse', '/M')
      inside = Queue.new
      release = Queue.new
      walker = Thread.new { scene.each { inside << true; release.pop } }
      inside.pop
      waiting = [
        Thread.new { Kelo.set_render_param('/M', 'color', 'Color(1, 0, 0)') },
        Thread.new { Kelo.set_render_plugin('/M', 'color' => 'Color(1, 0, 0)') },
        Thread.new { Kelo.material_used?('/M') },
      ]
      wait_for_scene(waiting)
      waiting << Thread.new { Kelo.init_render(scene) }
      wait_for_scene(waiting)
      Kelo.app_quit
      release << true
      walker.join
      p waiting.map(&:value)
    RUBY
    assert_equal "[false, true, false, true]\nended\n", out
  end

  # An enumerator's next runs the walk in a fiber of its own and leaves it there: the walk
  # gives the scene back at once, so other Ruby threads and the bridge's thread serving the
  # interface application get it, and the next next ends the walk with the reason.
  # A walk that waited for the scene while another thread deleted it finds nothing to
  # visit and ends (the bridge gives no iterators for a deleted scene).
  def test_a_walk_of_a_scene_deleted_while_it_waited_ends
    out = run_threads(<<~RUBY)
      inside = Queue.new
      release = Queue.new
      holder = Thread.new { scene.each { inside << true; release.pop } }
      inside.pop
      visits = 0
      walker = Thread.new { scene.each { visits += 1 } }
      wait_for_scene([walker])
      scene.delete!
      release << true
      [holder, walker].each(&:join)
      puts visits
    RUBY
    assert_equal "0\nended\n", out
  end

  def test_a_walk_left_in_an_enumerator_gives_the_scene_back
    folder = PluginTest.scratch('enumerator-walk')
    script = File.join(folder, 'script.jsonl')
    File.write(script, [JSON.generate('waitForFile' => File.join(folder, 'go')),
                        JSON.generate('msgName' => 'hasPlugin', 'msgArgs' => ['/B'])].join("\n") + "\n")
    out = run_threads(<<~RUBY, more: ['B'], env: { 'KELO_FAKEUI_SCRIPT' => script })
      walk = scene.to_enum(:each)
      puts walk.next.name
      puts Thread.new { scene.set_param('/A', 'color', 'Color(0, 1, 0)'); scene.get_param('/A', 'color') }.value
      puts Thread.new { scene.map(&:name).join(' ') }.value
      File.write(#{File.join(folder, 'go').inspect}, '')
      served = PluginTest.wait_until { PluginTest.ui_log.any? { |e| e['request'] && e['request']['msgName'] == 'hasPlugin' } }
      puts served ? PluginTest.ui_log.find { |e| e['request'] && e['request']['msgName'] == 'hasPlugin' }['reply'].inspect : 'not served'
      begin
        walk.next
        puts 'went on'
      rescue FiberError => e
        puts e.message[/switched away from/]
      end
      puts Thread.new { scene.has_plugin?('/B') }.value
    RUBY
    lines = out.lines(chomp: true)
    assert_equal ['/A', 'Color(0, 1, 0)', '/A /B'], lines[0, 3]
    assert_match(/\btrue\b/, lines[3], 'the bridge answered hasPlugin while the enumerator was suspended')
    assert_equal ['switched away from', 'true', 'ended'], lines[4..]
  end

  # Enumerators dropped after their first next hold nothing, also before the collector has
  # taken their fibers, and leave nothing behind that another thread would wait for.
  def test_abandoned_enumerators_hold_nothing
    out = run_threads(<<~RUBY, more: ['B'])
      100.times { |i| (i.even? ? scene.to_enum(:each) : scene.to_enum(:grep, 'TestTex')).next }
      puts Thread.new { scene.set_param('/B', 'color', 'Color(0, 0, 1)'); scene.get_param('/B', 'color') }.value
      GC.start
      puts Thread.new { scene.map(&:name).join(' ') }.value
      puts Thread.new { Thread.new { scene.to_enum(:each).next.name }.value }.value
      puts Thread.new { scene.delete_plugin('/B') }.value
      puts scene.map(&:name).inspect
    RUBY
    assert_equal "Color(0, 0, 1)\n/A /B\n/A\ntrue\n[\"/A\"]\nended\n", out
  end

  # Fiber.yield inside a walk's block: the scene is given back while the fiber is away, and
  # the walk does not go on when it returns, also where the block catches the error.
  def test_a_walk_whose_block_yields_its_fiber_ends_when_it_returns
    out = run_threads(<<~RUBY, more: ['B'])
      ran = []
      plain = Fiber.new { scene.each { |p| ran << p.name; Fiber.yield; ran << :after }; :done }
      caught = Fiber.new do
        scene.each do |p|
          begin
            Fiber.yield
          rescue FiberError
            ran << :caught
          end
          ran << p.name
        end
        :done
      end
      plain.resume
      caught.resume
      puts Thread.new { scene.rename_plugin('/B', '/C') }.value
      [plain, caught].each do |fiber|
        begin
          fiber.resume
          puts 'went on'
        rescue FiberError => e
          puts e.message[/given back/]
        end
      end
      p ran, plain.alive?, caught.alive?
      puts Thread.new { scene.map(&:name).join(' ') }.value
    RUBY
    assert_equal "true\ngiven back\ngiven back\n[\"/A\", :caught, \"/A\"]\nfalse\nfalse\n/A /C\nended\n", out
  end

  # Fibers whose walks ended with the error leave their stacks to later fibers (Ruby reuses
  # them): walks run in those, for an enumerator or zip, go on as in any other fiber.
  def test_walks_in_fibers_after_walks_that_ended_with_the_error
    out = run_threads(<<~RUBY, more: ['B'])
      fiber = Fiber.new { scene.each { Fiber.yield }; :done }
      fiber.resume
      p((fiber.resume rescue $!.class))
      walk = scene.to_enum(:each)
      walk.next
      p((walk.next rescue $!.class))
      p((scene.zip(scene) rescue $!.class), scene.to_enum(:each).next.name, [1, 2].zip(scene).map { |i, q| [i, q.name] })
    RUBY
    assert_equal %(FiberError\nFiberError\nFiberError\n"/A"\n[[1, "/A"], [2, "/B"]]\nended\n), out
  end

  # What does not leave the walk's fiber keeps the scene: a block that sleeps, walks the
  # same or another scene, or resumes a fiber of its own (an enumerator's next, also of a
  # walk, which itself gives back only what it took). Another thread's request waits
  # until the walk has ended.
  def test_a_walk_keeps_the_scene_for_blocks_that_stay_in_its_fiber
    out = run_threads(<<~RUBY, more: ['B'])
      other = Kelo::Scene.new('other', false)
      other.send(:create_default_plugin, 'TestTex', 'X', false)
      log = []
      waiter = nil
      scene.each do |p|
        waiter ||= Thread.new { scene.set_param('/A', 'color', 'Color(1, 1, 0)'); log << :waiter }
        wait_for_scene([waiter])
        sleep 0.001
        Thread.pass
        log << [p.name, scene.map(&:name), other.map(&:name), scene.to_enum(:each).next.name,
                (1..1).zip(other).map { |_, q| q.name }, [1, 2].each_slice(1).next]
      end
      waiter.join
      log.each { |entry| p entry }
      puts scene.get_param('/A', 'color')
      # A frozen thread keeps no fiber locals: its walks go on all the same.
      p Thread.new { Thread.current.freeze; scene.map(&:name) }.value
    RUBY
    assert_equal <<~TEXT, out
      ["/A", ["/A", "/B"], ["/X"], "/A", ["/X"], [1]]
      ["/B", ["/A", "/B"], ["/X"], "/A", ["/X"], [1]]
      :waiter
      Color(1, 1, 0)
      ["/A", "/B"]
      ended
    TEXT
  end

  # Two threads, each walking one scene and inside it the other: whichever would close the
  # circle of waits gets a ThreadError instead of waiting for ever, its walk gives its scene
  # back, and the other goes on. Afterwards both scenes serve every thread.
  def test_walks_that_would_wait_for_each_other_end_one_with_an_error
    out = run_threads(<<~RUBY)
      other = Kelo::Scene.new('other', false)
      other.send(:create_default_plugin, 'TestTex', 'X', false)
      first_in = Queue.new
      second_in = Queue.new
      walk = lambda do |outer, inner, mine, theirs|
        Thread.new do
          outer.each do
            mine << true
            theirs.pop
            inner.map(&:name)
          end
          :walked
        rescue ThreadError => e
          e.message
        end
      end
      first = walk.(scene, other, first_in, second_in)
      second = walk.(other, scene, second_in, first_in)
      results = [first.value, second.value]
      p results.count(:walked), results.grep(String).map { |m| m.split(':').first }
      p Thread.new { [scene.map(&:name), other.map(&:name)] }.value
    RUBY
    assert_equal %(1\n["deadlock"]\n[["/A"], ["/X"]]\nended\n), out
  end

  # An event block that the bridge raises on the main thread while a method holds the scene
  # runs once the method's native part is done: a block that switches fibers (Fiber.yield)
  # leaves the scene free for the other threads while its fiber is away.
  def test_an_event_block_of_the_main_thread_runs_after_the_scene_is_left
    out = run_threads(<<~RUBY, more: ['B'])
      log = []
      Kelo.on('pluginDeleted') do |name|
        log << [:deleted, name, scene.has_plugin?('/A')]
        Fiber.yield :away
      end
      fiber = Fiber.new do
        deleted = scene.delete_plugin('/A')
        log << [:returned, deleted]
        :done
      end
      p fiber.resume
      p Thread.new { scene.has_plugin?('/B') }.value
      p fiber.resume, log
    RUBY
    assert_equal %(:away\ntrue\n:done\n[[:deleted, "/A", false], [:returned, true]]\nended\n), out
  end

  # A thread interrupted while it waits for the lock ends without it: the scene goes on
  # serving the others.
  def test_a_thread_interrupted_while_it_waits_leaves_no_lock
    out = run_threads(<<~RUBY)
      inside = Queue.new
      release = Queue.new
      walker = Thread.new { scene.each { inside << true; release.pop } }
      inside.pop
      waiting = Thread.new do
        scene.get_param('/A', 'color')
        :finished
      rescue RuntimeError => e
        e.message
      end
      wait_for_scene([waiting])
      waiting.raise(RuntimeError, 'interrupted')
      release << true
      walker.join
      puts waiting.value
      puts scene.has_plugin?('/A')
    RUBY
    assert_equal "interrupted\ntrue\nended\n", out
  end
end
