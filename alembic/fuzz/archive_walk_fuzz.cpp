// Opens any bytes as an archive and walks everything in it: every object, property and
// sample, as abc2json does. Seed it with the test archives and the damaged ones:
//   build-fuzz/fuzz/alembic_archive_walk_fuzz -max_total_time=300 corpus/ \
//       alembic/tests/data alembic/tests/data/from-alembic-tests

#include <cstddef>
#include <cstdint>

#include "alembic/archive_json.h"
#include "alembic/archive_walk.h"
#include "alembic/open_archive.h"

namespace {

// Touches every value so that a view reaching past the bytes is read.
class Toucher : public KAlembic::ArchiveVisitor {
public:
    void sample(const KAlembic::SampledPropertyReader &, size_t, const KAlembic::Sample &sample) override {
        for (uint64_t i = 0; i < sample.byteCount; ++i) sum += sample.bytes[i];
        for (std::string_view s : sample.strings) sum += s.size();
        for (uint64_t d : sample.dims) sum += d;
    }
    uint64_t sum = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::shared_ptr<const KAlembic::ArchiveReader> archive;
    if (KAlembic::openArchive(KAlembic::copyBytes(data, size), "fuzz.abc", archive).isError()) return 0;
    Toucher toucher;
    KAlembic::WalkLimits limits;
    limits.maxSamplesPerProperty = 1 << 16;
    if (KAlembic::walkArchive(*archive, toucher, limits).isError()) return 0;
    // The JSON listing reads values through their types (strings, halves, wide strings).
    std::string json;
    (void)KAlembic::writeArchiveJson(*archive, "fuzz.abc", json);
    return 0;
}
