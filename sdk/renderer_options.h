#pragma once

#include <string>

#include "sdk/sdk_abi.h"

namespace Kelo {

// The library's creation and option record, followed by the two strings that
// its text pointers refer to. The record part is handed to the library as it
// stands.
struct RendererOptions : KeloSDKRendererOptions {
  RendererOptions()
      : KeloSDKRendererOptions{0, 0, nullptr, nullptr, 0, -1, -1.0f, -1, 0, 0, KELO_SDK_OPTIONS_FLAGS_DEFAULT} {}

  // A copy's text pointers are not yet pointed: they would otherwise refer to
  // the strings of the record it was copied from.
  RendererOptions(const RendererOptions &other)
      : KeloSDKRendererOptions(other), text1Storage(other.text1Storage), text2Storage(other.text2Storage) {
    text1 = text2 = nullptr;
  }
  RendererOptions &operator=(const RendererOptions &other) {
    if (this != &other) {
      static_cast<KeloSDKRendererOptions &>(*this) = other;
      text1Storage = other.text1Storage;
      text2Storage = other.text2Storage;
      text1 = text2 = nullptr;
    }
    return *this;
  }

  // Points text1 and text2 at the two strings; whoever hands the record to the
  // library does this first.
  void pointTexts() {
    text1 = text1Storage.c_str();
    text2 = text2Storage.c_str();
  }

  std::string text1Storage;
  std::string text2Storage;
};

} // namespace Kelo
