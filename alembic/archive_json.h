#pragma once

// The whole of an archive as one JSON document: the archive (versions, metadata, time
// samplings), then every object in walk order with its names, metadata, children, instance
// fields, digests and raw property tree with every sample. The layout is the one the test
// archives' descriptions use, with each object's schema-level view (geometry_json.h).

#include <string>

#include "alembic/archive_reader.h"

namespace KAlembic {

// displayName is written as the "file" entry. On an error out holds what was written so far.
KUtils::ErrorChain writeArchiveJson(const ArchiveReader &archive, const std::string &displayName, std::string &out);

} // namespace KAlembic
