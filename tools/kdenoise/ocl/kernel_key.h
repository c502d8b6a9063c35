#pragma once

// The key the embedded kernel text is scrambled with (byte j XOR key byte j mod 15).
constexpr char kKernelKey[] = "kdenoisecypherk";
constexpr int kKernelKeyLength = 15;
static_assert(sizeof kKernelKey - 1 == kKernelKeyLength, "a 15-letter key");
