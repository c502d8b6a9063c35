# Kelo::Scene's plugin lookups while the interface application deletes and re-creates the
# very plugin they look up: each lookup and every use of the handle it gives happen under
# the scene's lock, so the interface's deletion waits for them and never frees a record
# under them (the address sanitizer reports such a read under make test-asan).
require 'minitest/autorun'
require 'plugin_test_helper'

class ScenePluginLookupsTest < Minitest::Test
  include PluginTest

  ROUNDS = 400

  def self.start
    return if defined?(@@flags)
    fixture = File.join(SOURCE, 'kelocef', 'kelocefapi', 'tests', 'fixtures', 'KeloPlugins.json')
    folder = PluginTest.plugin_folder(PluginTest.scratch('plugin'), 'KeloPlugins.json' => fixture)
    @@flags = PluginTest.scratch('flags')
    script = File.join(@@flags, 'script.jsonl')
    File.open(script, 'w') do |out|
      out.puts(JSON.generate('waitForFile' => File.join(@@flags, 'go')))
      ROUNDS.times do
        out.puts(JSON.generate('msgName' => 'deletePlugin', 'msgArgs' => ['/Churn']))
        out.puts(JSON.generate('msgName' => 'createPlugin', 'msgArgs' => ['TestTex', '/Churn']))
      end
      out.puts(JSON.generate('msgName' => 'getSceneId', 'msgArgs' => ['done']))
    end
    ENV['KELO_FAKEUI_SCRIPT'] = script
    $LOAD_PATH.unshift(folder)
    PluginTest.start_plugin('main')
    Kelo::Scene.const_set(:Plugin, Class.new { def initialize(*); end })
  end

  # The stand-in logs the last request once it has its reply. Read as text: the stand-in
  # may be writing its next line.
  def done?
    log = ENV['KELO_FAKEUI_LOG']
    File.exist?(log) && File.read(log).include?('"request":{"msgArgs":["done"],"msgName":"getSceneId"}')
  end

  def test_lookups_while_the_interface_deletes_the_plugin
    self.class.start
    scene = Kelo::Scene.new('Churn')
    scene.activate
    scene.send(:create_default_plugin, 'TestTex', 'Churn', false)
    File.write(File.join(@@flags, 'go'), '')
    looked = 0
    deadline = Process.clock_gettime(Process::CLOCK_MONOTONIC) + 120
    loop do
      50.times do
        plugin = scene['/Churn']
        assert(plugin.nil? || plugin.instance_variable_get(:@name) == '/Churn', 'a lookup gave another plugin')
        scene.get_plugin_klass('/Churn')
        scene.get_plugin_params('/Churn')
        scene.set_param('/Churn', 'color', 'Color(1, 0, 0)')
        scene.get_param('/Churn', 'color')
        scene.set_no_export('/Churn', false)
        looked += 1
      end
      break if done?
      flunk 'the interface application never finished' if Process.clock_gettime(Process::CLOCK_MONOTONIC) > deadline
    end
    assert_operator looked, :>=, 50
    scene.delete!
  end
end
