// A settings root in a temporary application-data folder, with helpers to lay out profile files.
#pragma once

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agents/core/key_function.h"
#include "agents/core/profile_store.h"
#include "agents/core/settings.h"
#include "platform/win/ini.h"
#include "tests/support/test_support.h"

namespace qm::test {

// Keeps a profile's key-function files, in listing order, as a seed of the fuzz targets that read
// them (fuzz/profile_files.h).
inline void SaveKeyFilesSeed(std::span<const std::string> files) {
  for (std::string_view target : {"pl3_key_files_fuzz", "px4_key_files_fuzz"}) SaveFuzzSeedFiles(target, files);
}
// The same for records, written as the agents write them (only while seeds are collected).
inline void SaveKeyRecordsSeed(std::span<const KEY_FUNCTION_DATA> records) {
  if (!FuzzSeedsWanted()) return;
  const TempDir dir;
  const SettingsRoot root(dir.prefix());
  std::vector<std::string> files;
  for (const KEY_FUNCTION_DATA& record : records) {
    WriteKeyFunctionIni(root, record, u"k.ini");
    files.push_back(dir.Read("k.ini"));
  }
  SaveKeyFilesSeed(files);
}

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
  // The files of a folder below the settings root, in listing order.
  std::vector<std::string> FolderFiles(std::u16string_view folder) {
    std::vector<std::u16string> names;
    ListIniFiles(root_, names, folder, u".ini", 0);
    std::vector<std::string> files;
    for (const std::u16string& name : names) files.push_back(ReadSetting(U8(FileInFolder(folder, name))));
    return files;
  }

  TempDir dir_;
  ScopedEnv appData_;
  ScopedEnv registry_;
  SettingsRoot root_;
};

}  // namespace qm::test
