// abc2json ARCHIVE: writes everything an Alembic archive holds as JSON on standard output.
// For an archive it cannot read it prints the reason on standard error and exits with 1.

#include <algorithm>
#include <cstdio>
#include <string>

#include "alembic/archive_json.h"
#include "alembic/open_archive.h"
#include "utils/console.h"
#include "utils/escaped_exception.h"
#include "utils/process_start.h"
#include "utils/program_options.h"

namespace {

void printUsage(FILE *out) { std::fputs("usage: abc2json ARCHIVE\n", out); }

int run(int argc, char **argv) {
  // One operand, the archive; no option.
  const char *archivePath = nullptr;
  KUtils::CommandLineTable table;
  table.program = "abc2json";
  table.usage = printUsage;
  table.refusedStatus = 2;
  table.operand = [&archivePath](const char *word) {
    if (archivePath) return std::string("one archive at a time, not also \"") + word + "\"";
    archivePath = word;
    return std::string();
  };
  table.usageAfterOperand = true;
  const KUtils::CommandLineResult line = KUtils::parseCommandLine(table, argc, argv);
  if (!line.run) return line.status;
  if (!archivePath) {
    printUsage(stderr);
    return 2;
  }
  const std::string path = archivePath;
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
  // In pieces that each fit the stream's buffer and are flushed at once, so that a write
  // that fails keeps its reason for finishStandardOutput (a failure inside fwrite loses it).
  constexpr size_t kPiece = 1 << 12;
  std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
  for (size_t at = 0; at < json.size(); at += kPiece) {
    std::fwrite(json.data() + at, 1, std::min(kPiece, json.size() - at), stdout);
    if (!KUtils::flushStandardOutput()) break;
  }
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  KUtils::startProcess();
  // Out of memory (a listing of an archive larger than the machine can hold), or anything
  // else thrown, is this program's failure with its reason.
  // The listing is the result: one that cannot be written (a full disk, a closed pipe) fails.
  return KUtils::finishStandardOutput(KUtils::runCatchingAll("abc2json", 1, [&] { return run(argc, argv); }));
}
