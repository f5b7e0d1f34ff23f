// A row of the tables of programs that CMakeLists.txt generates, for tests run once per program.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>

namespace qm::tools_test {

struct Program {
  const char* name;  // as installed
  const char* path;
};

inline void PrintTo(const Program& program, std::ostream* os) { *os << program.name; }

// The program's name as a test's name, which cannot hold the blanks of "Quellmark VOX Software".
inline std::string TestNameOf(const Program& program) {
  std::string name = program.name;
  std::replace(name.begin(), name.end(), ' ', '_');
  return name;
}
inline std::string ProgramTestName(const testing::TestParamInfo<Program>& info) { return TestNameOf(info.param); }

}  // namespace qm::tools_test
