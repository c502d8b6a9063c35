# The stand-in renderer library's test hooks and a few of its entry points, reached through
# Fiddle in the library file the plug-in loaded (same file, same instance). Usable in child
# processes too: it needs only KELO_BIN_DIR.
require 'fiddle'

module RendererHooks
  # The creation flags of the plug-in's renderer, by which the stand-in finds it.
  PLUGIN_RENDERER_FLAGS = 0x0207

  module_function

  # A test that loads the plug-in from a copy of its folder names that folder here, before the
  # first hook, so that the hooks reach the library instance the plug-in bound.
  def use_plugin_folder(folder)
    raise 'the renderer library is open already' if @library
    @plugin_folder = folder
  end

  def library
    @library ||= Fiddle.dlopen(File.join(@plugin_folder || ENV.fetch('KELO_BIN_DIR'), 'kelolumkit', 'bin',
                                         'libKeloSDKLibrary.so'))
  end

  def function(name, args, ret)
    @functions ||= {}
    @functions[name] ||= Fiddle::Function.new(library[name], args, ret)
  end

  # A text the library hands out, copied and freed.
  def take_text(pointer)
    return nil if pointer.null?
    text = pointer.to_s
    function('C_memory_free', [Fiddle::TYPE_VOIDP], Fiddle::TYPE_VOID).call(pointer)
    text
  end

  # The newest renderer made with the plug-in's creation flags (found before a render start
  # changes its option bits).
  def newest_plugin_renderer
    function('KeloSDKTest_newestRenderer', [-Fiddle::TYPE_INT], Fiddle::TYPE_VOIDP).call(PLUGIN_RENDERER_FLAGS)
  end

  def call_log
    take_text(function('KeloSDKTest_callLog', [], Fiddle::TYPE_VOIDP).call)
  end

  def clear_call_log
    function('KeloSDKTest_clearCallLog', [], Fiddle::TYPE_VOID).call
  end

  def call_count(entry)
    function('KeloSDKTest_callCount', [Fiddle::TYPE_VOIDP], Fiddle::TYPE_INT).call(entry)
  end

  # The log's lines of one entry point, without the name: ["renderer, 640, 480, 1, 1", ...].
  def calls(log, entry)
    log.lines.filter_map { |line| line[/\A#{entry}\((.*)\)$/, 1] }
  end

  def dump(renderer)
    take_text(function('KeloSDKTest_dumpScene', [Fiddle::TYPE_VOIDP], Fiddle::TYPE_VOIDP).call(renderer))
  end

  # The dump's line of a plugin: its name, class and set properties (nil when it is absent).
  def dump_line(renderer, name)
    dump(renderer).lines.find { |line| line.start_with?("#{name}\t") }&.chomp
  end

  def pending_changes(renderer)
    function('KeloSDKTest_pendingChanges', [Fiddle::TYPE_VOIDP], Fiddle::TYPE_INT).call(renderer)
  end

  def outstanding
    function('KeloSDKTest_outstandingAllocations', [], Fiddle::TYPE_LONG_LONG).call
  end

  def inject_failure(entry, count)
    function('KeloSDKTest_injectFailure', [Fiddle::TYPE_VOIDP, Fiddle::TYPE_INT], Fiddle::TYPE_VOID).call(entry, count)
  end

  # The renderer's option record: render mode, thread count and flags word.
  def options(renderer)
    pointer = function('Kelo_KeloRenderer_getRenderOptions', [Fiddle::TYPE_VOIDP], Fiddle::TYPE_VOIDP).call(renderer)
    raise 'no options record' if pointer.null?
    fields = pointer[0, 56].unpack('l2Q2l2el3L')
    function('C_memory_free', [Fiddle::TYPE_VOIDP], Fiddle::TYPE_VOID).call(pointer)
    { mode: fields[4], threads: fields[8], flags: fields[10] }
  end

  def set_render_region(renderer, x, y, width, height)
    function('Kelo_KeloRenderer_setRenderRegion', [Fiddle::TYPE_VOIDP] + [Fiddle::TYPE_INT] * 4, Fiddle::TYPE_INT)
      .call(renderer, x, y, width, height)
  end

  def set_crop_region(renderer, source_width, source_height, x, y, width, height)
    function('Kelo_KeloRenderer_setCropRegion', [Fiddle::TYPE_VOIDP, Fiddle::TYPE_INT, Fiddle::TYPE_INT] +
             [Fiddle::TYPE_FLOAT] * 4, Fiddle::TYPE_INT).call(renderer, source_width, source_height, x, y, width, height)
  end

  # Waits up to seconds for the renderer's run to end (a real-time run is stopped first).
  def wait_done(renderer, seconds = 20)
    function('Kelo_KeloRenderer_waitSequenceDone', [Fiddle::TYPE_VOIDP, Fiddle::TYPE_INT], Fiddle::TYPE_INT)
      .call(renderer, (seconds * 1000).to_i)
  end

  # The frame-buffer state the library would save.
  def kfb_state(renderer)
    size = Fiddle::Pointer.malloc(4, Fiddle::RUBY_FREE)
    pointer = function('Kelo_KeloRenderer_getKfbState', [Fiddle::TYPE_VOIDP, Fiddle::TYPE_VOIDP], Fiddle::TYPE_VOIDP)
              .call(renderer, size)
    return nil if pointer.null?
    bytes = pointer[0, size[0, 4].unpack1('l')]
    function('C_memory_free', [Fiddle::TYPE_VOIDP], Fiddle::TYPE_VOID).call(pointer)
    bytes
  end
end
