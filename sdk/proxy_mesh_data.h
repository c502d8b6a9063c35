#pragma once

#include <cstdint>
#include <vector>

#include "sdk/sdk_abi.h"

namespace Kelo {

// The record of the library's two-step proxy-mesh read and the ten buffers it
// fills: readProxyFullPrepare sets the sizes, allocateBuffers gives every buffer
// its room, readProxyFullFinalize fills them. The buffers go with the object.
struct ProxyMeshData {
  explicit ProxyMeshData(int readFlags) : record{} {
    record.status = 0;
    record.readFlags = readFlags;
  }
  ProxyMeshData(const ProxyMeshData &) = delete;
  ProxyMeshData &operator=(const ProxyMeshData &) = delete;

  // Sizes the buffers as the prepare step asked and points the record at them.
  // False (and nothing allocated) when a size is negative.
  bool allocateBuffers() {
    for (const KeloSDKProxyBuffer &b : record.buffers)
      if (b.size < 0) return false;
    for (int i = 0; i < KELO_SDK_PROXY_BUFFER_COUNT; ++i) {
      buffers[i].assign(static_cast<size_t>(record.buffers[i].size), 0);
      record.buffers[i].data = buffers[i].empty() ? nullptr : buffers[i].data();
    }
    return true;
  }

  KeloSDKProxyMeshData record;
  std::vector<uint8_t> buffers[KELO_SDK_PROXY_BUFFER_COUNT];
};

} // namespace Kelo
