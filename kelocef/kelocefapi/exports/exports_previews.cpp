#include "kelocef/kelocefapi/bridge_helpers.h"
#include "kelocef/kelocefapi/kelocef_api.h"
#include "kelocef/kelocefapi/preview_manager.h"
#include "kelocef/kelocefapi/window_tracker.h"

// Previews and windows on the host's thread. The host may start or stop the previews
// while it holds a scene's lock, but not through work that its "beforePreviewStarted"
// handler waits for: a preview holds the previews' lock while it waits for that handler
// (see lock_order.h). A stop inside the handler itself ends the preview it prepares.

KELOCEF_API void KeloCef_previewStartup() try { KeloCef::PreviewManager::instance().startup(); } catch (...) {
  KeloCef::failedAtBoundary("KeloCef_previewStartup");
}

KELOCEF_API void KeloCef_previewShutdown() try { KeloCef::PreviewManager::instance().shutdown(); } catch (...) {
  KeloCef::failedAtBoundary("KeloCef_previewShutdown");
}

KELOCEF_API Kelo::KeloRenderer *KeloCef_getPreviewRenderer(const char *kind) try {
  if (kind == nullptr) return nullptr;
  return KeloCef::PreviewManager::instance().getRenderer(kind);
} catch (...) {
  return KeloCef::failedAtBoundary("KeloCef_getPreviewRenderer");
}

KELOCEF_API void KeloCef_setParentWindow(uint64_t window) try {
  KeloCef::WindowTracker::instance().setParentWindow(window);
} catch (...) {
  KeloCef::failedAtBoundary("KeloCef_setParentWindow");
}

KELOCEF_API int32_t KeloCef_reparentWindow(uint64_t window) try {
  return KeloCef::WindowTracker::instance().reparent(window);
} catch (...) {
  return KeloCef::failedAtBoundary("KeloCef_reparentWindow");
}

KELOCEF_API void KeloCef_pumpMessage() try {
} catch (...) {
  KeloCef::failedAtBoundary("KeloCef_pumpMessage");
}
