#pragma once

// Input that waits in the queue while a window is paused for work.

// Reads and drops the clicks and keys the user made until now that still wait in the queue, while
// the windows they were made on are disabled: called before a window that was disabled for some
// work is enabled again, so that a click made while the work ran (the second click of a double
// click, which waits while the window thread is busy, or a click in the last moment of the work)
// cannot start anything once it has ended.
void dropQueuedInput();
