#include "platform/renderer-sdk/renderer_registry.h"

#include <cstdint>
#include <iterator>
#include <map>
#include <mutex>
#include <vector>

#include "platform/renderer-sdk/library_object.h"

namespace KeloStandin {

namespace {

struct Table {
  std::mutex mutex;
  std::map<uintptr_t, std::shared_ptr<Renderer>> renderers;
  uintptr_t next = 0x4b000;
};

LibraryObject<Table> gTable;

Table &table() { return gTable.get(); }

} // namespace

KeloRendererHandle RendererRegistry::add(std::shared_ptr<Renderer> renderer) {
  Table &t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  t.next += 0x10;
  auto handle = reinterpret_cast<KeloRendererHandle>(t.next);
  renderer->handle = handle;
  t.renderers[t.next] = std::move(renderer);
  return handle;
}

std::shared_ptr<Renderer> RendererRegistry::find(KeloRendererHandle handle) {
  Table &t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = t.renderers.find(reinterpret_cast<uintptr_t>(handle));
  return it == t.renderers.end() ? nullptr : it->second;
}

std::shared_ptr<Renderer> RendererRegistry::remove(KeloRendererHandle handle) {
  Table &t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = t.renderers.find(reinterpret_cast<uintptr_t>(handle));
  if (it == t.renderers.end()) return nullptr;
  std::shared_ptr<Renderer> renderer = std::move(it->second);
  t.renderers.erase(it);
  return renderer;
}

void releaseRenderers() {
  // A renderer still rendering has a thread of the library that goes on using its objects (the
  // allocator's blocks, the call log) and its code. Dropping the table alone leaves that thread
  // running, since it holds the renderer too: every run ends and its thread is joined before
  // anything of the library is freed or unmapped. The table's lock is not held meanwhile, as a
  // run's callbacks may still look renderers up.
  std::vector<std::shared_ptr<Renderer>> renderers;
  {
    Table &t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    for (const auto &entry : t.renderers) renderers.push_back(entry.second);
  }
  for (const auto &renderer : renderers) renderer->stopRender();
  renderers.clear();
  gTable.release();
}

KeloRendererHandle RendererRegistry::newestWithFlags(uint32_t flags) {
  Table &t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  // Handles count up, so the map's last match is the newest.
  for (auto it = t.renderers.rbegin(); it != t.renderers.rend(); ++it)
    if (it->second->options.flags == flags) return reinterpret_cast<KeloRendererHandle>(it->first);
  return nullptr;
}

std::size_t RendererRegistry::count() {
  Table &t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  return t.renderers.size();
}

KeloRendererHandle RendererRegistry::at(int index) {
  Table &t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  if (index < 0 || std::size_t(index) >= t.renderers.size()) return nullptr;
  return reinterpret_cast<KeloRendererHandle>(std::next(t.renderers.begin(), index)->first);
}

} // namespace KeloStandin
