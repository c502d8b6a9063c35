#pragma once

// The files of one -separateFiles conversion are one save: they take the place of the
// old files all together or not at all. Each file is written whole beside its target
// first; then every old file is kept aside (a second link to it, or a copy where the
// file is replaced in place), a journal naming all of them is flushed to the disk
// (utils/file_set_journal.h), the new files are put in place with the ending signals
// held back, and a failure on the way puts every old file back. A signal before that
// step leaves the old set, one during it waits until the set is whole; a kill nothing
// holds back leaves the journal, and the next run over the same output finishes the set
// from it before anything else. The files kept aside are removed in every case.

#include <string>
#include <vector>

namespace Klimg2Exr {

class ExrConverterOutput;

// Puts the completed outputs in place as one set, with its journal at journalName (none
// when empty). 0, or the errno value of the failure with the name of the file it
// concerns in *failedName; then every target is as before.
int commitOutputSet(const std::vector<ExrConverterOutput *> &outputs, const std::string &journalName,
                    std::string *failedName);

} // namespace Klimg2Exr
