#pragma once

// The files of one -separateFiles conversion are one save: they take the place of the
// old files all together or not at all. Each file is written whole beside its target
// first; then every old file is kept aside (a second link to it, or a copy where the
// file is replaced in place), the new files are put in place with the ending signals
// held back, and a failure on the way puts every old file back. A signal before that
// step leaves the old set, one during it waits until the set is whole; the files kept
// aside are removed in every case.

#include <string>
#include <vector>

namespace Klimg2Exr {

class ExrConverterOutput;

// Puts the completed outputs in place as one set. 0, or the errno value of the failure
// with the name of the file it concerns in *failedName; then every target is as before.
int commitOutputSet(const std::vector<ExrConverterOutput *> &outputs, std::string *failedName);

} // namespace Klimg2Exr
