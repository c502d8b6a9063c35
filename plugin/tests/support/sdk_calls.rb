# Direct calls into the renderer stand-in that the plug-in loaded (the same file, so the
# same instance): its call log and failure injection, the handles of its live renderers,
# plugins made, set and read back as the library keeps them, and every live renderer's
# plugins read from its scene dump. The library itself is reached through RendererHooks.
require 'fiddle'
require 'plugin_test_helper'
require 'renderer_hooks'

module SdkCalls
  include Fiddle

  module_function

  def sdk = RendererHooks.library
  def function(name, args, ret) = RendererHooks.function(name, args, ret)
  def take_text(pointer) = RendererHooks.take_text(pointer)

  # The log's lines: "name(arguments)".
  def call_log = RendererHooks.call_log.lines.map(&:chomp)
  def clear_log = RendererHooks.clear_call_log
  def call_count(name) = RendererHooks.call_count(name)

  # Blocks the library handed out that were not freed yet.
  def outstanding_blocks = RendererHooks.outstanding
  def inject_failure(name, count) = RendererHooks.inject_failure(name, count)

  # The live renderers' handles in creation order.
  def renderers
    at = function('KeloSDKTest_liveRenderer', [TYPE_INT], TYPE_VOIDP)
    (0..).lazy.map { |i| at.call(i) }.take_while { |h| !h.null? }.map(&:to_i).to_a
  end

  def plugin_id(handle, name)
    function('Kelo_KeloRenderer_getPluginID', [TYPE_VOIDP, TYPE_VOIDP], TYPE_LONG_LONG).call(handle, name)
  end

  # The one live renderer that holds a plugin of that name.
  def renderer_with(name)
    found = renderers.reject { |h| [0, -1].include?(plugin_id(h, name)) }
    raise "#{found.size} renderers hold #{name}" unless found.size == 1
    found.first
  end

  def plugin_ids(handle, klass)
    count = Fiddle::Pointer.malloc(4, Fiddle::RUBY_FREE)
    ids = function('Kelo_KeloRenderer_getPluginIDsOfType', [TYPE_VOIDP, TYPE_VOIDP, TYPE_VOIDP], TYPE_VOIDP)
          .call(handle, klass, count)
    n = count[0, 4].unpack1('l<')
    result = ids.null? ? [] : ids[0, 8 * n].unpack('q<*')
    function('C_memory_free', [TYPE_VOIDP], TYPE_VOID).call(ids)
    result
  end

  def new_plugin(handle, name, klass)
    id = Fiddle::Pointer.malloc(8, Fiddle::RUBY_FREE)
    result = function('Kelo_KeloRenderer_newPlugin', [TYPE_VOIDP, TYPE_VOIDP, TYPE_VOIDP, TYPE_INT, TYPE_VOIDP],
                      TYPE_INT).call(handle, name, klass, 1, id)
    raise "#{klass} #{name} not made" unless result.zero?
    id[0, 8].unpack1('q<')
  end

  # Sets a property from its text form ("List(/a,/b)", a plugin name, a number); 0 on success.
  def set_text(handle, id, property, text)
    function('Kelo_KeloRenderer_setPropertyValueByID',
             [TYPE_VOIDP, TYPE_LONG_LONG, TYPE_VOIDP, TYPE_VOIDP, TYPE_INT], TYPE_INT)
      .call(handle, id, property, text, 1)
  end

  # A property's value as the library hands it out: its 32-bit words (nil when it has none).
  def words(handle, id, property)
    size = Fiddle::Pointer.malloc(4, Fiddle::RUBY_FREE)
    out = Fiddle::Pointer.malloc(8, Fiddle::RUBY_FREE)
    array = function('Kelo_getPropertyByteArrayByID', [TYPE_VOIDP, TYPE_LONG_LONG, TYPE_VOIDP, TYPE_VOIDP, TYPE_VOIDP],
                     TYPE_VOIDP).call(handle, id, property, out, size)
    return nil if array.null?
    n = size[0, 4].unpack1('l<')
    result = array[0, 4 * n].unpack('l<*')
    function('C_memory_free', [TYPE_VOIDP], TYPE_VOID).call(array)
    result
  end

  # Floats as the words that hold their single-precision bits.
  def float_words(values) = values.pack('e*').unpack('l<*')

  # The plugins of every live renderer: { handle => { name => [class, { property => text }] } }.
  def scenes
    renderers.each_with_object({}) do |handle, all|
      text = RendererHooks.dump(handle)
      all[handle] = parse_dump(text) if text
    end
  end

  # A scene dump's plugins (an exported scene file has the same form): name => [class, { property => text }].
  def parse_dump(text)
    text.lines.drop(1).to_h do |line|
      name, klass, *fields = line.chomp.split("\t")
      [name, [klass, fields.to_h { |f| f.split('=', 2) }]]
    end
  end

  # The plugins of the one live renderer that holds a plugin of that name.
  def scene_with(name)
    found = scenes.values.select { |plugins| plugins.key?(name) }
    raise "#{found.size} renderers hold #{name}" unless found.size == 1
    found.first
  end

  # Numbers out of a property's text form.
  def ints(text) = text.scan(/-?\d+/).map(&:to_i)
  def floats(text) = text.scan(/-?\d+(?:\.\d*)?(?:e[-+]?\d+)?/i).map(&:to_f)
  def vectors(text) = floats(text).each_slice(3).to_a
end
