#pragma once

// The schema-level view of an object as JSON, beside the raw property tree that
// archive_json writes: its schema's sample count, sampling and sample times, and the
// geometry (transform, polygon mesh, subdivision surface, curves, points or face set) with
// every sample, geometry parameter and face set.

#include <string>

#include "alembic/archive_reader.h"

namespace KAlembic {

// "numSamples": n, "timeSamplingIndex": i, "sampleTimes": [...] (all null for an object
// without a recognised schema).
KUtils::ErrorChain appendSchemaSamplesJson(std::string &out, const ObjectReader &object);
// The geometry view, or null.
KUtils::ErrorChain appendGeometryJson(std::string &out, const ObjectReader &object);

} // namespace KAlembic
