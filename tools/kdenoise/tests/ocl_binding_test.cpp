// Binding the OpenCL runtime by library name: the list of names is a seam,
// and a library without the entry points the engine calls is no runtime.

#include <gtest/gtest.h>

#include <memory>

#include "tools/kdenoise/denoiser.h"
#include "tools/kdenoise/ocl/opencl_binding.h"
#include "tools/kdenoise/opencl_runtime.h"

namespace {

TEST(OclBindingTest, LibraryNamesDecideAndIncompleteLibrariesDoNotCount) {
  int count = 0;
  const char *const *names = openCLEntryNames(&count);
  EXPECT_EQ(count, 88);
  EXPECT_STREQ(names[0], "clGetPlatformIDs");
  EXPECT_STREQ(names[87], "clUnloadPlatformCompiler");

  setOpenCLLibraryNames({"libkelo-no-such-opencl.so"});
  EXPECT_EQ(loadOpenCL(), -1);
  std::unique_ptr<KUtils::Denoiser> denoiser(createDenoiser(2, "", nullptr, nullptr));
  EXPECT_EQ(denoiser->getEngineState(), 0); // no library: the processor, silently
  // The C library loads but has none of the entry points.
  setOpenCLLibraryNames({"libc.so.6"});
  EXPECT_EQ(loadOpenCL(), -1);

  setOpenCLLibraryNames({"libOpenCL.so.1", "libOpenCL.so"});
  if (loadOpenCL() != 0) GTEST_SKIP() << "no OpenCL runtime";
  EXPECT_GE(boundOpenCLEntryCount(), 21);
  EXPECT_NE(ocl().clEnqueueNDRangeKernel, nullptr);
  EXPECT_EQ(loadOpenCL(), 0); // once loaded, at once
}

} // namespace
