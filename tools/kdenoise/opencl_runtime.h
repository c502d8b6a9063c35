#pragma once

// Loads the OpenCL runtime by name (see ocl/opencl_binding.h): 0 when it is
// loaded with every entry point the engine calls, -1 otherwise.
int loadOpenCL();
