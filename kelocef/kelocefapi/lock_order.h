#pragma once

// The order of the bridge library's locks. A thread that holds a lock takes only locks
// listed after it; a lock of the same line is never taken while another of that line is
// held, unless the line says so. The host's threads, the poll thread that serves the
// interface application and the renderers' threads all keep it, so no two threads can
// wait for each other's locks.
//
//  1. The reply lock (BridgeState::replyLock): the poll thread, around one request.
//
//  2. The lock of a scene the host or a request uses (PluginContainer::lock_ of a
//     registered scene), also as KeloCef_sceneLock or a live iterator holds it. The
//     library itself holds one such scene at a time; a host that locks two orders them
//     itself.
//     2a. The private scene of one read (the XML and JSON readers' helper scene, the
//         staging scene of a render-option load), taken under the target's lock. No
//         other thread can reach it.
//
//  3. The previews' lock (PreviewManager::lock_). It is never held while waiting for a
//     lock of line 2: a preview copies what it shows from the user's scene before it
//     takes this lock, so a host may start or stop the previews while it holds a
//     scene's lock. The host's "beforePreviewStarted" handlers run under it: such a
//     handler may add to the preview renderer, but takes no scene lock and does not
//     start or stop the previews through work it waits for on another thread. (Called
//     by the handler itself, on the preview's thread, a stop ends the preview that the
//     handler prepares.) It may wait for another thread of the host (its main thread) to
//     serve its window messages: the host's start and stop of the previews wait for this
//     lock serving the calling thread's messages.
//     3a. The previews' own scenes (each preview handler's private scene, registered
//         nowhere, so no host or request reaches it), taken only under the previews'
//         lock.
//
//  4. Leaves: each is held for a short stretch in which no other lock of the library is
//     taken and no code of the host runs.
//     - PreviewManager::handlersLock_ (the handlers' names and renderers).
//     - SceneManager::mutex_; no scene is destroyed while it is held.
//     - DRManager::mutex_, and under it at most the cache file's path lock
//       (ZouiCache) and the lock on the cache file's folder (a lock between processes,
//       which waits while another host changes the file); its events are raised after it
//       is left.
//     - WindowTracker::mutex_; the window layer it calls delivers its events with no
//       lock of its own held.
//     - ClientSide::queueLock, the action queue.
//     - The event registry's lock; handlers run after it is left.
//     - The message pump's lock; the pump runs after it is left.
//     - BridgeState::interfaceLock, around collecting or signalling the interface
//       application's process.
//     - The plugin descriptions' text lock, the material converter's guard.
//
// Events of scene operations are raised after the scene's lock is left (PluginContainer),
// so a handler runs with no lock of the library held unless its caller holds one: the
// poll thread holds line 1, a host that raised the event through an export holds what it
// took itself.
