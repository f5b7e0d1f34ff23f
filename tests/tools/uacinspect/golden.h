// The golden dumps' comparison shared by the uacinspect tests: a report against its file in the
// golden folder, or the file written anew with QM_UPDATE_GOLDEN=1.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/usb/descriptor_set.h"
#include "tests/support/test_support.h"

namespace qm::uacinspect_test {

inline std::filesystem::path GoldenDir() { return QM_UACINSPECT_GOLDEN_DIR; }

// Compares the report with the golden file NAME.txt (or writes it when asked to).
inline void ExpectGolden(const std::string& name, const std::string& report) {
  const auto path = GoldenDir() / (name + ".txt");
  if (const char* update = std::getenv("QM_UPDATE_GOLDEN"); update && *update == '1') {
    std::ofstream(path, std::ios::binary) << report;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << "no golden file " << path << " (QM_UPDATE_GOLDEN=1 writes it); the report:\n" << report;
  std::stringstream golden;
  golden << in.rdbuf();
  EXPECT_EQ(report, golden.str()) << name;
}

}  // namespace qm::uacinspect_test
