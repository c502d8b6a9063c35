#pragma once

// The OpenCL runtime, bound at run time by library name: the program does not
// link against it, so a machine without OpenCL still runs the denoiser on the
// processor. Every entry point of the list is looked up; the library counts as
// loaded only when the ones the engine calls are all there.

#define CL_TARGET_OPENCL_VERSION 120
#include <CL/cl.h>

#include <string>
#include <vector>

struct OpenCLApi {
  decltype(&::clGetPlatformIDs) clGetPlatformIDs;
  decltype(&::clGetPlatformInfo) clGetPlatformInfo;
  decltype(&::clGetDeviceIDs) clGetDeviceIDs;
  decltype(&::clGetDeviceInfo) clGetDeviceInfo;
  decltype(&::clCreateContext) clCreateContext;
  decltype(&::clReleaseContext) clReleaseContext;
  decltype(&::clCreateCommandQueue) clCreateCommandQueue;
  decltype(&::clReleaseCommandQueue) clReleaseCommandQueue;
  decltype(&::clCreateBuffer) clCreateBuffer;
  decltype(&::clReleaseMemObject) clReleaseMemObject;
  decltype(&::clCreateProgramWithSource) clCreateProgramWithSource;
  decltype(&::clReleaseProgram) clReleaseProgram;
  decltype(&::clBuildProgram) clBuildProgram;
  decltype(&::clGetProgramBuildInfo) clGetProgramBuildInfo;
  decltype(&::clCreateKernel) clCreateKernel;
  decltype(&::clReleaseKernel) clReleaseKernel;
  decltype(&::clSetKernelArg) clSetKernelArg;
  decltype(&::clEnqueueReadBuffer) clEnqueueReadBuffer;
  decltype(&::clEnqueueWriteBuffer) clEnqueueWriteBuffer;
  decltype(&::clEnqueueNDRangeKernel) clEnqueueNDRangeKernel;
  decltype(&::clReleaseEvent) clReleaseEvent;
};

// The bound entry points; valid after loadOpenCL answered 0.
const OpenCLApi &ocl();

// The names of all entry points looked up, in binding order, and how many
// of them resolved.
const char *const *openCLEntryNames(int *count);
int boundOpenCLEntryCount();

// Which library names are tried, in order ("libOpenCL.so.1", then
// "libOpenCL.so"). Tests set other names (or none) to force "no OpenCL";
// takes effect while nothing is loaded.
void setOpenCLLibraryNames(const std::vector<std::string> &names);

// One line "error %i in file %s, line %i" on standard output when code is not 0.
void reportCLError(const char *unit, int line, int code);
#define OCL_CHECK(status) reportCLError("ocl", __LINE__, static_cast<int>(status))
