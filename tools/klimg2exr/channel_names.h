#pragma once

// The channel names that a render image lists, read without decoding any
// pixels: the window offers them in its channel choice.

#include "utils/char_string.h"
#include "utils/table.h"

namespace Klimg2Exr {

// Appends the names of the file's channel-list tag to names. 0 when the tag
// was found (a list whose entries are not 80 bytes adds nothing but counts as
// read), -1 when the file cannot be opened, is no render image or ends before
// the tag. An entry that cannot be read whole ends the list.
int readChannelNames(const char *fileName, KUtils::Table<KUtils::CharString> &names);

} // namespace Klimg2Exr
