// klimg2exr: converts render images (.klimg) to OpenEXR files, from the
// console or, started without arguments, from its window.
#include "tools/klimg2exr/convert_file.h"
#include "tools/klimg2exr/window/window_app.h"
#include "utils/console.h"
#include "utils/escaped_exception.h"
#include "utils/process_start.h"

// -info's listing is the program's output: losing it fails the run as any failed listing
// does (255). Whatever escapes the conversion (out of memory) is a failure with its reason.
int main(int argc, char **argv) {
  KUtils::startProcess();
  const int status = KUtils::runCatchingAll("klimg2exr", -1,
                                            [&] { return Klimg2Exr::runKlimg2Exr(argc, argv, Klimg2Exr::runWindow); });
  return KUtils::finishStandardOutput(status, -1);
}
