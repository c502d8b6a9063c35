#pragma once

// A window program whose display goes away (the X server ends, the connection breaks) is ended
// by the toolkit with _exit from the window thread, while its workers may be writing: what they
// leave half-written (a save's temporary file, the empty file that holds an output's name) stays
// behind. This handler, put in place of the toolkit's once the toolkit is on its display, undoes
// those writes first (utils/pending_writes.h), says why on standard error and ends the process
// with the same status.

// `program` names the program in the line on standard error; it is kept, not copied.
void endCleanlyWhenTheDisplayGoes(const char *program);
