#pragma once

// Switches LC_NUMERIC to German (decimal comma) for the locale tests, building
// the locale with localedef (package locales) into a scratch folder when the
// system has none installed.

#include <clocale>
#include <cstdlib>
#include <string>

#include "utils/tests/files_test_support.h"

class CommaLocale {
public:
  CommaLocale() {
    for (const char *n : {"de_DE.UTF-8", "de_DE.utf8"})
      if (std::setlocale(LC_NUMERIC, n)) {
        active_ = true;
        return;
      }
    const std::string cmd = "localedef -i de_DE -f UTF-8 '" + (dir_ / "de_DE.UTF-8") + "' > /dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return;
    setenv("LOCPATH", dir_.path().c_str(), 1);
    active_ = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
  }
  ~CommaLocale() {
    std::setlocale(LC_NUMERIC, "C");
    unsetenv("LOCPATH");
  }
  bool active() const { return active_; }

private:
  files_test::TempDir dir_;
  bool active_ = false;
};
