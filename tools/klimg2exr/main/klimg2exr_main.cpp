// klimg2exr: converts render images (.klimg) to OpenEXR files.
#include "tools/klimg2exr/convert_file.h"

int main(int argc, char **argv) { return Klimg2Exr::runKlimg2Exr(argc, argv); }
