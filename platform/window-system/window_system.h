#pragma once

#include <cstdint>

// The window layer shared by the bridge library and the host plug-in. On this
// platform there are no native windows to serve: a pump pass runs the calling thread's
// due timers and is counted, so that tests can see that every wait keeps the calling
// thread's messages flowing.
extern "C" {

// One pass over the calling thread's pending window messages: every timer of the
// calling thread that is due runs once (the place of the system's timer messages).
__attribute__((visibility("default"))) void keloWindowPump();

// Timers. A timer belongs to the thread that starts it and runs only when that thread
// pumps: a pass calls every due timer of the thread once, in the order started, with no
// lock of the layer held (so a timer may start or stop timers). Due means at least
// periodMs since it was started or last ran; a late pass runs it once, not once per
// missed period. Start returns a non-zero id; stop may be called from the owner thread
// at any time, also from inside the timer itself, and a stopped timer never runs again.
typedef uint64_t KeloTimerId;
typedef void (*KeloTimerProc)(void *user);
__attribute__((visibility("default"))) KeloTimerId keloTimerStart(uint32_t periodMs, KeloTimerProc proc, void *user);
__attribute__((visibility("default"))) void keloTimerStop(KeloTimerId timer);

// How many passes have run in this process, on any thread.
__attribute__((visibility("default"))) uint64_t keloWindowPumpCount();

// Windows. A window is an opaque non-zero handle with the process that owns it, a
// parent (0 for a top-level window), and the states the window manager keeps:
// topmost, visible, minimized and enabled. Top-level windows stand in one stacking
// order, topmost ones above the rest. No window is known unless an application made
// it through keloWindowCreate, so on this platform every lookup of a foreign handle
// answers "not a window". All functions may be called from any thread.
typedef uint64_t KeloWindowHandle;

// Events of the system-wide window-event hook, numbered as the system numbers them.
enum {
  KELO_WINDOW_EVENT_FOREGROUND = 3,
  KELO_WINDOW_EVENT_MENUSTART = 4,
  KELO_WINDOW_EVENT_MENUEND = 5,
  KELO_WINDOW_EVENT_CAPTURESTART = 8,
  KELO_WINDOW_EVENT_SWITCHEND = 21,
  KELO_WINDOW_EVENT_MINIMIZESTART = 22,
  KELO_WINDOW_EVENT_MINIMIZEEND = 23,
  KELO_WINDOW_EVENT_STATECHANGE = 0x800A,
  KELO_WINDOW_EVENT_PARENTCHANGE = 0x800F
};

typedef void (*KeloWindowEventHook)(uint32_t event, KeloWindowHandle window, void *user);

__attribute__((visibility("default"))) int keloWindowIsWindow(KeloWindowHandle window);
// The top-level window that the window belongs to (itself when it has no parent); 0
// when the handle is not a window.
__attribute__((visibility("default"))) KeloWindowHandle keloWindowRoot(KeloWindowHandle window);
// The owning process; 0 when the handle is not a window.
__attribute__((visibility("default"))) uint32_t keloWindowProcessId(KeloWindowHandle window);
// The stacking order of the top-level windows: the top one, and the one below or
// above a window (0 past either end or for a window that is not top-level).
__attribute__((visibility("default"))) KeloWindowHandle keloWindowTop();
__attribute__((visibility("default"))) KeloWindowHandle keloWindowBelow(KeloWindowHandle window);
__attribute__((visibility("default"))) KeloWindowHandle keloWindowAbove(KeloWindowHandle window);
// The parent window (0 for a top-level window), the owner of a top-level window (0
// when it has none) and whether it has the tool-window style.
__attribute__((visibility("default"))) KeloWindowHandle keloWindowParent(KeloWindowHandle window);
__attribute__((visibility("default"))) KeloWindowHandle keloWindowOwner(KeloWindowHandle window);
__attribute__((visibility("default"))) int keloWindowIsToolWindow(KeloWindowHandle window);
__attribute__((visibility("default"))) int keloWindowIsTopmost(KeloWindowHandle window);
__attribute__((visibility("default"))) int keloWindowIsVisible(KeloWindowHandle window);
__attribute__((visibility("default"))) int keloWindowIsMinimized(KeloWindowHandle window);
__attribute__((visibility("default"))) int keloWindowIsEnabled(KeloWindowHandle window);
__attribute__((visibility("default"))) KeloWindowHandle keloWindowForeground();

// Makes a top-level window topmost, at the top of the stacking order, without moving,
// sizing or (unless activate) activating it. 0 when it is not a top-level window.
__attribute__((visibility("default"))) int keloWindowSetTopmost(KeloWindowHandle window, int activate);
// Places a top-level window directly below insertAfter (at the top of the windows that
// are not topmost when insertAfter is 0); it is no longer topmost. 0 when either is not
// a top-level window.
__attribute__((visibility("default"))) int keloWindowPlaceBelow(KeloWindowHandle window, KeloWindowHandle insertAfter);
// Shows (and restores) or hides a window; 0 when it is not a window.
__attribute__((visibility("default"))) int keloWindowShow(KeloWindowHandle window, int show);

// The system-wide event hook: hooks are called, in the order added, on the thread
// that delivers the event, with no lock of the window layer held.
__attribute__((visibility("default"))) void keloWindowAddEventHook(KeloWindowEventHook hook, void *user);
__attribute__((visibility("default"))) void keloWindowRemoveEventHook(KeloWindowEventHook hook, void *user);

// What applications and the window manager do: make and destroy windows, reparent them,
// change their states and report events. A new top-level window stands at the top of the
// windows that are not topmost; visible, not minimized, enabled.
__attribute__((visibility("default"))) KeloWindowHandle keloWindowCreate(uint32_t processId, KeloWindowHandle parent);
__attribute__((visibility("default"))) void keloWindowDestroy(KeloWindowHandle window);
// A parent of 0 makes the window top-level again; 0 when either is not a window.
__attribute__((visibility("default"))) int keloWindowSetParent(KeloWindowHandle window, KeloWindowHandle parent);
__attribute__((visibility("default"))) void keloWindowSetEnabled(KeloWindowHandle window, int enabled);
__attribute__((visibility("default"))) void keloWindowSetOwner(KeloWindowHandle window, KeloWindowHandle owner);
__attribute__((visibility("default"))) void keloWindowSetToolWindow(KeloWindowHandle window, int toolWindow);
__attribute__((visibility("default"))) void keloWindowSetMinimized(KeloWindowHandle window, int minimized);
__attribute__((visibility("default"))) void keloWindowSetForeground(KeloWindowHandle window);
// Calls every hook with the event, on the calling thread.
__attribute__((visibility("default"))) void keloWindowDeliverEvent(uint32_t event, KeloWindowHandle window);
}
