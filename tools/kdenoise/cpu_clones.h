#pragma once

// KELO_CPU_CLONES before a function builds it three times, for AVX-512, for
// AVX2 and for the plain processor, and picks one when the program starts. No
// clone uses fused multiply-adds (the files that use it are built with
// contraction off), so all give the same doubles.
//
// The clone is chosen by an ifunc resolver, which the dynamic loader runs while
// it relocates the program, before ThreadSanitizer's runtime is ready: the
// instrumented resolver would crash the program at start. Under
// ThreadSanitizer only the plain version is built.
#if defined(__SANITIZE_THREAD__)
#define KELO_CPU_CLONES
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KELO_CPU_CLONES
#endif
#endif
#ifndef KELO_CPU_CLONES
#define KELO_CPU_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#endif
