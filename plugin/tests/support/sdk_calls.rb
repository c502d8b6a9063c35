# Direct calls into the renderer stand-in that the plug-in loaded (the same file, so the
# same instance): its call log and failure injection, the handles of its live renderers,
# and plugins made, set and read back as the library keeps them.
require 'fiddle'
require 'plugin_test_helper'

module SdkCalls
  include Fiddle

  module_function

  def sdk
    @sdk ||= Fiddle.dlopen(File.join(PluginTest::BIN, 'kelolumkit', 'bin', 'libKeloSDKLibrary.so'))
  end

  def function(name, args, ret)
    (@functions ||= {})[name] ||= Fiddle::Function.new(sdk[name], args, ret)
  end

  def take_text(pointer)
    return nil if pointer.null?
    text = pointer.to_s
    function('C_memory_free', [TYPE_VOIDP], TYPE_VOID).call(pointer)
    text
  end

  # The log's lines: "name(arguments)".
  def call_log = take_text(function('KeloSDKTest_callLog', [], TYPE_VOIDP).call).lines.map(&:chomp)
  def clear_log = function('KeloSDKTest_clearCallLog', [], TYPE_VOID).call
  def call_count(name) = function('KeloSDKTest_callCount', [TYPE_VOIDP], TYPE_INT).call(name)

  # Blocks the library handed out that were not freed yet.
  def outstanding_blocks = function('KeloSDKTest_outstandingAllocations', [], TYPE_LONG_LONG).call

  def inject_failure(name, count)
    function('KeloSDKTest_injectFailure', [TYPE_VOIDP, TYPE_INT], TYPE_VOID).call(name, count)
  end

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
end
