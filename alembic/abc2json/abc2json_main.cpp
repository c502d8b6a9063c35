// abc2json ARCHIVE: writes everything an Alembic archive holds as JSON on standard output.
// For an archive it cannot read it prints the reason on standard error and exits with 1.

#include <cstdio>
#include <string>

#include "alembic/archive_json.h"
#include "alembic/open_archive.h"
#include "utils/escaped_exception.h"
#include "utils/process_start.h"

namespace {

int run(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: abc2json ARCHIVE\n");
    return 2;
  }
  const std::string path = argv[1];
  std::shared_ptr<const KAlembic::ArchiveReader> archive;
  KUtils::ErrorChain error = KAlembic::openArchive(path.c_str(), archive);
  std::string json;
  if (!error.isError()) {
    const size_t slash = path.find_last_of('/');
    error = KAlembic::writeArchiveJson(*archive, slash == std::string::npos ? path : path.substr(slash + 1), json);
  }
  if (error.isError()) {
    std::fprintf(stderr, "abc2json: %s\n", error.getText().ptr());
    return 1;
  }
  std::fwrite(json.data(), 1, json.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
  KUtils::startProcess();
  // Out of memory (a listing of an archive larger than the machine can hold), or anything
  // else thrown, is this program's failure with its reason.
  return KUtils::runCatchingAll("abc2json", 1, [&] { return run(argc, argv); });
}
