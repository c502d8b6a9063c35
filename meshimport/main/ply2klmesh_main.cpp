// ply2klmesh: converts meshes to .klmesh proxy files and lists what .klmesh files hold.

#include "alembic/alembic_mesh_file.h"
#include "meshimport/conversion_driver.h"
#include "utils/console.h"
#include "utils/escaped_exception.h"
#include "utils/process_start.h"

int main(int argc, char **argv) {
  KUtils::startProcess();
  KAlembic::registerAlembicMeshFile();
  // -info's listing is the program's output: losing it is a failure. Whatever escapes the
  // converter (out of memory outside a reader) fails the run with its reason, as the
  // converter's own out-of-memory failure does (-4).
  const int code = KUtils::runCatchingAll("ply2klmesh", -4, [&] { return KUtils::runConverter(argc, argv); });
  return KUtils::finishStandardOutput(code);
}
