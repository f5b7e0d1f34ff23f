// The stand-in configuration library in a test's program folder: the built "Zebrill.dll" copied to
// <folder>SDK/x86/vista/, loaded there (so the agent's later load is the same library) and driven
// through its test control.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "platform/win/dynamic_library.h"
#include "platform/zebrill/zebrill.h"
#include "tests/support/test_support.h"

namespace qm::pb8::test {

class ZebrillStandIn {
 public:
  // Copies the library (the stand-in, or a build of it that lacks some exports) below programFolder
  // (a POSIX path ending with '/') and loads it.
  explicit ZebrillStandIn(const std::filesystem::path& programFolder, const char* library = QM_ZEBRILL_DLL) {
    const std::filesystem::path folder = programFolder / "SDK" / "x86" / "vista";
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(library, folder / "Zebrill.dll", std::filesystem::copy_options::overwrite_existing);
    module_ = win::LoadLibraryW(qm::test::U16((folder / "Zebrill.dll").string()));
    control_ = reinterpret_cast<zebrill::PFN_ZebrillStandInControl>(
        win::GetProcAddress(module_, zebrill::kStandInControlExport));
  }
  ~ZebrillStandIn() { win::FreeLibrary(module_); }
  ZebrillStandIn(const ZebrillStandIn&) = delete;
  ZebrillStandIn& operator=(const ZebrillStandIn&) = delete;

  bool Loaded() const { return control_ != nullptr; }
  // Runs a control command; its answer ("" for none). A failed command fails the test.
  std::string Control(const std::string& command) {
    std::string answer(64 * 1024, '\0');
    const int32_t result = control_(command.c_str(), answer.data(), static_cast<uint32_t>(answer.size()));
    EXPECT_EQ(result, 0) << command << ": " << answer.c_str();
    return answer.c_str();
  }
  // The calls logged since the last ClearLog, one line each.
  std::vector<std::string> Log() {
    std::vector<std::string> lines;
    std::istringstream in(Control("log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The logged calls that set a property ("set capture#4 Enable_MICECHO = 1").
  std::vector<std::string> Sets() {
    std::vector<std::string> lines;
    for (const std::string& line : Log()) {
      if (line.rfind("set ", 0) == 0) lines.push_back(line);
    }
    return lines;
  }
  void ClearLog() { Control("clear-log"); }

 private:
  win::HMODULE module_ = 0;
  zebrill::PFN_ZebrillStandInControl control_ = nullptr;
};

}  // namespace qm::pb8::test
