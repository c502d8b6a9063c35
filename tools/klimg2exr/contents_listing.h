#pragma once

// With -info the converter lists what a render image holds instead of
// converting it: resolution, channels with their type and alias names,
// camera, render region, scene name and time, the render information pairs,
// comment and stamp text, and a warning for a file that was never closed.

#include "tools/klimg2exr/convert_file.h"

namespace Klimg2Exr {

// Lists one file through logMessage. 0 listed to the end, 1 file not found,
// 2 header or tag unreadable, 3 wrong magic, -1 no name or unreadable scene
// information. Every outcome is reported in the listing itself.
int listContents(const char *fileName, MessageCollector *messages);

} // namespace Klimg2Exr
