// A settings root in a temporary application-data folder, with helpers to lay out profile files.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "agents/core/settings.h"
#include "platform/win/ini.h"
#include "tests/support/test_support.h"

namespace qm::test {

class SettingsTest : public ::testing::Test {
 protected:
  SettingsTest()
      : appData_("APPDATA", dir_.path().string().c_str()),
        registry_("QUELLMARK_REGISTRY", (dir_.path() / "registry").string().c_str()),
        root_(SettingsRoot::ForCurrentUser()) {
    win::FlushProfileCache();
  }

  // Writes a file below the settings root; relative uses backslashes like the profile paths.
  void WriteSetting(std::string_view relative, std::string_view bytes) {
    std::string posix = "Brontell/" + std::string(relative);
    for (char& c : posix)
      if (c == '\\') c = '/';
    dir_.Write(posix, bytes);
  }
  std::string ReadSetting(std::string_view relative) {
    std::string posix = "Brontell/" + std::string(relative);
    for (char& c : posix)
      if (c == '\\') c = '/';
    return dir_.Read(posix);
  }

  TempDir dir_;
  ScopedEnv appData_;
  ScopedEnv registry_;
  SettingsRoot root_;
};

}  // namespace qm::test
