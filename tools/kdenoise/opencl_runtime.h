#pragma once

// The OpenCL runtime, loaded by name at run time. This build carries no OpenCL
// engine yet: loading always fails, so every denoise runs on the processor.

// 0 when the runtime is loaded with every entry point the engine calls, -1 otherwise.
int loadOpenCL();
