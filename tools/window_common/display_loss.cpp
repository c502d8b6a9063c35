/*
 * Installs an Xlib I/O error handler that reports the loss, undoes pending writes and exits.
 */
#include "tools/window_common/display_loss.h"

#include <X11/Xlib.h>
#include <unistd.h>

#include <cstring>

#include "utils/pending_writes.h"

namespace {

const char *lostProgram = "";

// Plain write, with no stdio buffer that _exit would leave unflushed.
void say(const char *text) {
  if (write(STDERR_FILENO, text, std::strlen(text)) < 0) {
  }
}

int displayLost(Display *) {
  say(lostProgram);
  say(": the connection to the display was lost\n");
  KUtils::undoPendingWrites();
  _exit(1);
}

} // namespace

void endCleanlyWhenTheDisplayGoes(const char *program) {
  lostProgram = program;
  XSetIOErrorHandler(displayLost);
}
