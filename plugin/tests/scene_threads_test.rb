# Kelo::Scene from several Ruby threads at once. A walk holds its scene's lock while its
# block runs, and the block may sleep or be switched out, which lets the other Ruby
# threads run: a thread that then needs the same scene waits for the lock without holding
# Ruby's own lock, or the walk could never go on and the whole interpreter would stand
# still (not even a signal ends it then). Each scenario runs in a child process that is
# killed when it does not end in time.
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

  # Runs the body in a child with the plug-in started and a scene holding /A; its output.
  def run_threads(body)
    script = <<~RUBY
      require 'plugin_test_helper'
      PluginTest.start_plugin('main')
      Kelo::Scene.const_set(:Plugin, Class.new { def initialize(*); end })
      scene = Kelo::Scene.new('threads')
      scene.send(:create_default_plugin, 'TestTex', 'A', false)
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
    out, err, status = run_ruby(script, plugin_dir: plugin_dir, timeout: 60)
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
