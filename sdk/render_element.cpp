/*
 * Describes render elements, the plugins the library lists by type. A RenderElement reads its
 * details once, when constructed, and throws if the library has none; RenderElements lists, adds
 * or ensures elements by building on that constructor.
 */
#include "sdk/render_element.h"

#include "sdk/kelo_exception.h"
#include "sdk/kelo_renderer.h"
#include "sdk/sdk_library.h"

namespace Kelo {

RenderElement::RenderElement(KeloRenderer *r, const Plugin &plugin) : renderer(r), id(plugin.id) {
  if (r == nullptr) throw InvalidRenderElementErr();
  KeloSDKRenderElementInfo info{};
  if (sdkEntry(Kelo_getRenderElementInfo)(r->getHandle(), id, &info) == 0) throw InvalidRenderElementErr();
  // Copied into our own string, with null becoming "".
  name = info.name != nullptr ? info.name : "";
  infoValue = info.value;
  type = info.type;
  formatCode = formatCodeOf(type);
}

// Types 2, 3 and 5 share 203, and unlisted types such as 0 or 6 get 303.
int32_t RenderElement::formatCodeOf(int32_t type) {
  switch (type) {
  case 1: return 104;
  case 2:
  case 3:
  case 5: return 203;
  case 4: return 102;
  default: return 303;
  }
}

std::vector<RenderElement> RenderElements::getAll(int32_t type) {
  if (renderer == nullptr) return {};
  const std::vector<Plugin> plugins = renderer->getRenderElementPlugins(type);
  std::vector<RenderElement> result;
  result.reserve(plugins.size());
  // One element without details throws here and abandons the whole list.
  for (const Plugin &plugin : plugins) result.emplace_back(renderer, plugin);
  return result;
}

RenderElement RenderElements::add(int32_t type, const char *text1, const char *text2) {
  if (renderer == nullptr) throw InvalidRenderElementErr();
  int64_t id = -1;
  Plugin plugin;
  if (sdkEntry(Kelo_newRenderElementPlugin)(renderer->getHandle(), type, text1, text2, &id) == 0)
    plugin = Plugin(renderer, id);
  // The invalid plugin {null, -1} has no renderer to ask: that is the
  // library's refusal.
  if (plugin.renderer == nullptr) throw InvalidRenderElementErr();
  return RenderElement(renderer, plugin);
}

void RenderElements::ensure(int32_t type) {
  // Adds only when the type has no element yet, so repeated calls do not pile up duplicates.
  if (getAll(type).empty()) add(type, nullptr, nullptr);
}

} // namespace Kelo
