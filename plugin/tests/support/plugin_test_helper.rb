# Shared by the plug-in's Ruby tests: a private data folder per process, the plug-in
# folder of the build (or a copy of it with parts swapped), the interface stand-in's
# record, and child ruby processes for start-ups that may happen once per process.
require 'fiddle'
require 'fileutils'
require 'json'
require 'open3'
require 'rbconfig'
require 'tmpdir'

module PluginTest
  BIN = ENV.fetch('KELO_BIN_DIR')
  BUILD = ENV.fetch('KELO_BUILD_DIR')
  SOURCE = ENV.fetch('KELO_SOURCE_DIR')
  TEST_DIR = ENV.fetch('KELO_PLUGIN_TEST_DIR', File.join(BUILD, 'plugin-test'))
  SUPPORT = __dir__

  # Each test process keeps its data and the interface stand-in's record apart.
  SCRATCH = Dir.mktmpdir('kelo-plugin-test')
  # Minitest runs the tests from an at_exit of its own, so the folder goes after them.
  if defined?(Minitest)
    Minitest.after_run { FileUtils.rm_rf(SCRATCH) }
  else
    at_exit { FileUtils.rm_rf(SCRATCH) }
  end
  ENV['XDG_DATA_HOME'] = File.join(SCRATCH, 'data')
  ENV['KELO_FAKEUI_LOG'] ||= File.join(SCRATCH, 'ui.log')

  module_function

  def scratch(name)
    path = File.join(SCRATCH, name)
    FileUtils.mkdir_p(path)
    path
  end

  # The files of the plug-in folder, relative to it.
  PLUGIN_FILES = %w[KfS2017.so KfS2015.so KfS2016.so libkelocefapi.so libkelowindowsystem.so KeloPlugins.json
                    kelozoui-linux-x64/kelozoui kelolumkit/bin/libKeloSDKLibrary.so].freeze

  # A plug-in folder at dest made of the build's files (linked where the file system
  # allows, else copied); replace maps a relative path to another file or to nil (left
  # out).
  def plugin_folder(dest, replace = {})
    PLUGIN_FILES.each do |rel|
      source = replace.key?(rel) ? replace[rel] : File.join(BIN, rel)
      next if source.nil?
      target = File.join(dest, rel)
      FileUtils.mkdir_p(File.dirname(target))
      begin
        File.link(source, target)
      rescue SystemCallError
        FileUtils.cp(source, target, preserve: true)
      end
    end
    FileUtils.cp_r(File.join(BIN, 'scenes'), dest) if File.directory?(File.join(BIN, 'scenes'))
    dest
  end

  # Runs a ruby script in a child process with the plug-in folder and the host stand-in
  # on the load path; returns [stdout, stderr, status]. Further options go to spawn (such
  # as rlimit_fsize:).
  def run_ruby(script, env: {}, plugin_dir: BIN, timeout: 120, **spawn)
    # The child's interface stand-in keeps a record of its own.
    @children = (@children || 0) + 1
    env = { 'KELO_FAKEUI_LOG' => File.join(SCRATCH, "child-#{Process.pid}-#{@children}.log") }.merge(env)
    args = [RbConfig.ruby, "-I#{plugin_dir}", "-I#{File.join(BIN, 'host-api')}", "-I#{SUPPORT}", '-e', script]
    Open3.capture3(env, 'timeout', timeout.to_s, *args, **spawn)
  end

  # The interface stand-in's record: one parsed JSON object per line. The stand-in may be
  # writing its last line while this reads: a line is complete only with its line end.
  def ui_log(path = ENV['KELO_FAKEUI_LOG'])
    return [] unless File.exist?(path)
    File.readlines(path).select { |line| line.end_with?("\n") }.map { |line| JSON.parse(line) }
  end

  def ui_actions(path = ENV['KELO_FAKEUI_LOG'])
    ui_log(path).filter_map { |entry| entry['action'] }
  end

  # The JSON texts of the "updateProgress" messages to the "assetEditor" page, in the order
  # the interface stand-in received them.
  def progress_messages(path = ENV['KELO_FAKEUI_LOG'])
    ui_actions(path).filter_map do |a|
      a['msgArgs'][2] if a['msgName'] == 'windowSendMessage' && a['msgArgs'][0, 2] == %w[assetEditor updateProgress]
    end
  end

  # Waits (pumping nothing) until the block is true, at most seconds.
  def wait_until(seconds = 20)
    deadline = Process.clock_gettime(Process::CLOCK_MONOTONIC) + seconds
    until yield
      return false if Process.clock_gettime(Process::CLOCK_MONOTONIC) > deadline
      sleep 0.02
    end
    true
  end

  # The interface stand-in's script in folder: each request of steps ([name, request]
  # pairs) held back until a file of its name exists in folder. Sets KELO_FAKEUI_SCRIPT for
  # the start-up to come.
  def interface_script(folder, steps)
    script = File.join(folder, 'script.jsonl')
    File.open(script, 'w') do |out|
      steps.each do |name, request|
        out.puts(JSON.generate('waitForFile' => File.join(folder, name)))
        out.puts(JSON.generate(request))
      end
    end
    ENV['KELO_FAKEUI_SCRIPT'] = script
  end

  # A main script beside which Kelo.init is pointed.
  def main_script(folder, text = "$KELO_MAIN_RAN = true\n")
    path = File.join(folder, 'main.rb')
    File.write(path, text)
    path
  end

  # Loads the plug-in into this process (the host stand-in first) and starts it with a main
  # script in the scratch folder of that name; Kelo.init's result.
  def start_plugin(scratch_name)
    require 'sketchup_standin'
    Object.const_set(:Kelo, Module.new) unless defined?(::Kelo)
    require 'KfS2017'
    Kelo.init(main_script(scratch(scratch_name)))
  end

  # Direct calls into the bridge library the plug-in loaded (same file, same instance),
  # for what no module function reaches yet.
  def bridge(plugin_dir = BIN)
    require 'fiddle'
    @bridge ||= Fiddle.dlopen(File.join(plugin_dir, 'libkelocefapi.so'))
  end

  def bridge_function(name, args, ret, plugin_dir = BIN)
    Fiddle::Function.new(bridge(plugin_dir)[name], args, ret)
  end
end
