# Reads the renderer stand-in's scenes through its test hooks, in the library the plug-in
# loaded (the same file, so the same instance): every live renderer's plugins with their
# classes and property texts, and the call counts of entry points.
require 'fiddle'
require 'plugin_test_helper'

module RendererProbe
  module_function

  def sdk
    @sdk ||= Fiddle.dlopen(File.join(PluginTest::BIN, 'kelolumkit', 'bin', 'libKeloSDKLibrary.so'))
  end

  def function(name, args, ret)
    (@functions ||= {})[name] ||= Fiddle::Function.new(sdk[name], args, ret)
  end

  def call_count(entry_point)
    function('KeloSDKTest_callCount', [Fiddle::TYPE_VOIDP], Fiddle::TYPE_INT).call(entry_point)
  end

  def inject_failure(entry_point, count)
    function('KeloSDKTest_injectFailure', [Fiddle::TYPE_VOIDP, Fiddle::TYPE_INT], Fiddle::TYPE_VOID)
      .call(entry_point, count)
  end

  # The plugins of every live renderer: { handle => { name => [class, { property => text }] } }.
  # The stand-in hands out renderer handles from 0x4b010 up in steps of 0x10.
  def scenes(span = 512)
    dump = function('KeloSDKTest_dumpScene', [Fiddle::TYPE_VOIDP], Fiddle::TYPE_VOIDP)
    free = function('C_memory_free', [Fiddle::TYPE_VOIDP], Fiddle::TYPE_VOID)
    (1..span).each_with_object({}) do |k, all|
      text = dump.call(0x4b000 + 0x10 * k)
      next if text.null?
      all[0x4b000 + 0x10 * k] = parse(text.to_s)
      free.call(text)
    end
  end

  def parse(text)
    text.lines.drop(1).to_h do |line|
      name, klass, *fields = line.chomp.split("\t")
      [name, [klass, fields.to_h { |f| f.split('=', 2) }]]
    end
  end

  # The one scene that holds a plugin of that name.
  def scene_with(name)
    found = scenes.values.select { |plugins| plugins.key?(name) }
    raise "#{found.size} renderers hold #{name}" unless found.size == 1
    found.first
  end

  def ints(text) = text.scan(/-?\d+/).map(&:to_i)
  def floats(text) = text.scan(/-?\d+(?:\.\d*)?(?:e[-+]?\d+)?/i).map(&:to_f)
  def vectors(text) = floats(text).each_slice(3).to_a
end
