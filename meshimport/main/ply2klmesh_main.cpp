// ply2klmesh: converts meshes to .klmesh proxy files and lists what .klmesh files hold.

#include "alembic/alembic_mesh_file.h"
#include "meshimport/conversion_driver.h"

int main(int argc, char **argv) {
  KAlembic::registerAlembicMeshFile();
  return KUtils::runConverter(argc, argv);
}
