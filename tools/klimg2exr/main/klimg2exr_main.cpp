// klimg2exr: converts render images (.klimg) to OpenEXR files, from the
// console or, started without arguments, from its window.
#include "tools/klimg2exr/convert_file.h"
#include "tools/klimg2exr/window/window_app.h"
#include "utils/console.h"
#include "utils/process_start.h"

// -info's listing is the program's output: losing it is a failure.
int main(int argc, char **argv) {
  KUtils::startProcess();
  return KUtils::finishStandardOutput(Klimg2Exr::runKlimg2Exr(argc, argv, Klimg2Exr::runWindow));
}
