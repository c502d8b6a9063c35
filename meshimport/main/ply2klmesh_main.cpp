// ply2klmesh: converts meshes to .klmesh proxy files and lists what .klmesh files hold.

#include "meshimport/conversion_driver.h"

int main(int argc, char **argv) { return KUtils::runConverter(argc, argv); }
