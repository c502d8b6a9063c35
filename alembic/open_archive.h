#pragma once

// Opening an archive file. Ogawa archives are read; HDF5 archives (the older container) are
// recognised by their signature and refused with a reason that says so.

#include <memory>

#include "alembic/archive_reader.h"
#include "alembic/ogawa_container.h"

namespace KAlembic {

// Opens and maps the file, then reads its header, archive metadata, time samplings and the
// top object's headers. The rest is read when asked for.
KUtils::ErrorChain openArchive(const char *path, std::shared_ptr<const ArchiveReader> &out);
// The same over bytes already in memory; name is what fileName() gives back.
KUtils::ErrorChain openArchive(std::shared_ptr<const ByteSource> bytes, const std::string &name,
                               std::shared_ptr<const ArchiveReader> &out);

} // namespace KAlembic
