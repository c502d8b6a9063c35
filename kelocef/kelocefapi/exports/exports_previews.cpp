#include "kelocef/kelocefapi/kelocef_api.h"
#include "kelocef/kelocefapi/preview_manager.h"
#include "kelocef/kelocefapi/window_tracker.h"

// Previews and windows on the host's thread. The host may start or stop the previews
// while it holds a scene's lock, but not through work that its "beforePreviewStarted"
// handler waits for: a preview holds the previews' lock while it waits for that handler
// (see lock_order.h). A stop inside the handler itself ends the preview it prepares.

KELOCEF_API void KeloCef_previewStartup() { KeloCef::PreviewManager::instance().startup(); }

KELOCEF_API void KeloCef_previewShutdown() { KeloCef::PreviewManager::instance().shutdown(); }

KELOCEF_API Kelo::KeloRenderer *KeloCef_getPreviewRenderer(const char *kind) {
  if (kind == nullptr) return nullptr;
  return KeloCef::PreviewManager::instance().getRenderer(kind);
}

KELOCEF_API void KeloCef_setParentWindow(uint64_t window) {
  KeloCef::WindowTracker::instance().setParentWindow(window);
}

KELOCEF_API int32_t KeloCef_reparentWindow(uint64_t window) {
  return KeloCef::WindowTracker::instance().reparent(window);
}

KELOCEF_API void KeloCef_pumpMessage() {}
