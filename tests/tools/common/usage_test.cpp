// Every program of tools/, and every agent, the frame and the updater, answers --help and -h, wherever they stand on the command line,
// with its usage on standard output and status 0, and a wrong argument with the usage on standard error and status 2 (qmsg and qmreg: 1,
// which their exit codes give bad arguments), and starts nothing. The programs run as processes, as a person or a script runs them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/test_support.h"
#include "tests/tools/common/program_table.h"
#include "tests/tools/common/run_program.h"

namespace {

using qm::tools_test::Outcome;
using qm::tools_test::Program;
using qm::tools_test::RunProgram;

// The programs this build made (generated from the list in CMakeLists.txt).
const Program kPrograms[] = {
#include "tool_programs.inc"
};

class ToolUsage : public testing::TestWithParam<Program> {};

TEST_P(ToolUsage, HelpOnStandardOutputAndWrongArgumentsOnStandardError) {
  const Program& program = GetParam();
  qm::test::TempDir folder;
  // Whatever a program would reach for stays in the test's folder.
  const std::string root = folder.path().string();
  qm::test::ScopedEnv appData("APPDATA", root.c_str());
  qm::test::ScopedEnv runtime("QUELLMARK_RUNTIME", root.c_str());
  qm::test::ScopedEnv registry("QUELLMARK_REGISTRY", root.c_str());
  qm::test::ScopedEnv frame("QUELLMARK_FRAME_BACKEND", "headless");
  qm::test::ScopedEnv update("QUELLMARK_UPDATE_BACKEND", "headless");
  struct Case {
    std::vector<std::string> args;
    bool help;
  };
  const Case cases[] = {{{"--help"}, true},
                        {{"-h"}, true},
                        {{"no-such-file.txt", "--help"}, true},
                        {{"--no-such-option", "-h"}, true},
                        {{"--no-such-option"}, false}};
  const std::string name = program.name;
  const int wrong = name == "qmsg" || name == "qmreg" ? 1 : 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args.back() : ""));
    const Outcome o = RunProgram(program.path, c.args, root);
    ASSERT_TRUE(o.ended) << "it did not end: it did something else than answer";
    const std::string& usage = c.help ? o.out : o.err;
    const std::string& quiet = c.help ? o.err : o.out;
    EXPECT_EQ(o.status, c.help ? 0 : wrong);
    EXPECT_NE(usage.find("usage:"), std::string::npos) << usage;
    EXPECT_NE(usage.find(name), std::string::npos) << usage;
    EXPECT_EQ(quiet.find("usage:"), std::string::npos) << quiet;
  }
  // Nothing started: no window, lock or socket in the runtime folder, no setting written.
  EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

std::string ProgramPath(const char* name) {
  for (const Program& program : kPrograms)
    if (std::string(program.name) == name) return program.path;
  return {};
}

// A value outside what an option takes is a wrong argument too, refused before anything runs.
TEST(ToolArguments, ValuesOutsideTheirRangeAreWrongArguments) {
  const std::string asioclient = ProgramPath("asioclient");
  ASSERT_FALSE(asioclient.empty());
  qm::test::TempDir folder;
  const std::vector<std::string> latencies = {"8", "-1", "x", "1x", ""};
  for (const std::string& latency : latencies) {
    SCOPED_TRACE(latency);
    const Outcome o = RunProgram(asioclient.c_str(), {"--latency", latency}, folder.path().string());
    ASSERT_TRUE(o.ended);
    EXPECT_EQ(o.status, 2);
    EXPECT_NE(o.err.find("usage:"), std::string::npos) << o.err;
  }
}

// uacinspect's --string INDEX=TEXT: an index from 1 to 255, in any base strtoul reads, and nothing
// after it; the device then has the string.
TEST(ToolArguments, UacinspectStringIndexes) {
  const std::string uacinspect = ProgramPath("uacinspect");
  ASSERT_FALSE(uacinspect.empty());
  qm::test::TempDir folder;
  const std::string device = QM_DEVICE_FILES "/small_uac1_fixed_rate.hex";
  struct Case {
    const char* value;
    int status;
  };
  const Case cases[] = {{"80=Plain", 0}, {"0x50=Plain", 0}, {"0=x", 2}, {"256=x", 2}, {"1x=x", 2}, {"=x", 2}, {"7", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const Outcome o = RunProgram(uacinspect.c_str(), {"--string", c.value, "--no-requests", device}, folder.path().string());
    ASSERT_TRUE(o.ended);
    EXPECT_EQ(o.status, c.status) << o.out << o.err;
    if (c.status == 0) {
      EXPECT_NE(o.out.find("\nstarted\n"), std::string::npos) << o.out;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Programs, ToolUsage, testing::ValuesIn(kPrograms), qm::tools_test::ProgramTestName);

}  // namespace
