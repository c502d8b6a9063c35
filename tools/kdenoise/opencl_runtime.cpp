/*
 * Reports OpenCL as unavailable without trying to load any library.
 */
#include "tools/kdenoise/opencl_runtime.h"

int loadOpenCL() { return -1; }
