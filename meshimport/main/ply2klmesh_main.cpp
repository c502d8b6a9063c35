// ply2klmesh: converts meshes to .klmesh proxy files and lists what .klmesh files hold.

#include "alembic/alembic_mesh_file.h"
#include "meshimport/conversion_driver.h"
#include "utils/console.h"
#include "utils/process_start.h"

int main(int argc, char **argv) {
  KUtils::startProcess();
  KAlembic::registerAlembicMeshFile();
  // -info's listing is the program's output: losing it is a failure.
  return KUtils::finishStandardOutput(KUtils::runConverter(argc, argv));
}
