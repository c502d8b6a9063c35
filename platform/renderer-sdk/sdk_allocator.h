#pragma once

// Every block the library hands out for its caller to keep goes through here, so that
// C_memory_free can tell our blocks from foreign pointers and tests can check that callers
// free what they receive (the outstanding count returns to 0).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace KeloStandin {

enum class BlockKind { Plain, Image, TextVector };

class SdkAllocator {
public:
  // Null when size is absurd or memory is short. Size 0 still gives a unique block.
  static void *allocate(std::size_t size, BlockKind kind = BlockKind::Plain);
  // Frees a block of the given kind; false (and nothing freed) for null, for a pointer the
  // library never handed out and for a block of another kind.
  static bool release(void *block, BlockKind kind);
  // Frees a plain block or an image (C_memory_free); false for foreign pointers and for
  // text vectors.
  static bool releaseAny(void *block, BlockKind *kindOut = nullptr);
  static bool isLive(const void *block, BlockKind kind);

  // A NUL-terminated copy of text in one block.
  static char *duplicateText(std::string_view text);

  static int64_t outstanding();
  static int64_t foreignFrees();
};

} // namespace KeloStandin
