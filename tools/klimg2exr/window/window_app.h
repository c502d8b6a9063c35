#pragma once

// The window front end of klimg2exr: the toolkit's entry with the
// converter's application object.

namespace Klimg2Exr {

// Runs the window until it is closed; the toolkit's exit status.
int runWindow(int argc, char **argv);

} // namespace Klimg2Exr
