/*
 * Keeps a list of strings in one block taken from SdkAllocator and uses the block's address as the
 * handle. The allocator owns the raw memory, while the Block inside it is constructed and
 * destroyed here.
 */
#include "platform/renderer-sdk/text_vector.h"

#include <new>

#include "platform/renderer-sdk/sdk_allocator.h"

namespace KeloStandin {

namespace {

struct Block {
  std::vector<std::string> items;
};

} // namespace

KeloTextVectorHandle TextVector::make(std::vector<std::string> items) {
  void *memory = SdkAllocator::allocate(sizeof(Block), BlockKind::TextVector);
  if (!memory) return nullptr;
  new (memory) Block{std::move(items)};
  return static_cast<KeloTextVectorHandle>(memory);
}

const std::vector<std::string> *TextVector::items(KeloTextVectorHandle vector) {
  if (!SdkAllocator::isLive(vector, BlockKind::TextVector)) return nullptr;
  return &reinterpret_cast<Block *>(vector)->items;
}

bool TextVector::release(KeloTextVectorHandle vector) {
  if (!SdkAllocator::isLive(vector, BlockKind::TextVector)) {
    SdkAllocator::release(vector, BlockKind::TextVector); // counts the foreign free
    return false;
  }
  // The strings are destroyed first, while the block is still live, because their destructor reads
  // the memory that release gives back.
  reinterpret_cast<Block *>(vector)->~Block();
  return SdkAllocator::release(vector, BlockKind::TextVector);
}

void TextVector::destroyItems(void *block) { static_cast<Block *>(block)->~Block(); }

} // namespace KeloStandin
