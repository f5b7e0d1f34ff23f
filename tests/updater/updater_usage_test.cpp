// The updater's command line, as the tools have it: --help and -h answer with the usage on standard
// output and status 0 before anything starts; any other argument is wrong (standard error, status 2).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/test_support.h"
#include "tests/tools/common/run_program.h"

namespace qm {
namespace {

TEST(UpdaterUsageTest, HelpOnStandardOutputAndWrongArgumentsOnStandardError) {
  test::TempDir dir;
  // Were it to start, it would stay off the display and inside the test's folder.
  const std::string root = dir.path().string();
  test::ScopedEnv runtime("QUELLMARK_RUNTIME", root.c_str());
  test::ScopedEnv backend("QUELLMARK_UPDATE_BACKEND", "headless");
  test::ScopedEnv registry("QUELLMARK_REGISTRY", root.c_str());
  test::ScopedEnv appData("APPDATA", root.c_str());
  struct Case {
    const char* arg;
    bool help;
  } cases[] = {{"--help", true}, {"-h", true}, {"--no-such-option", false}, {"extra", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    const tools_test::Outcome o = tools_test::RunProgram(QM_UPDATE_PROGRAM, {c.arg}, root);
    ASSERT_TRUE(o.ended) << "it did not end: it started instead of answering";
    EXPECT_EQ(o.status, c.help ? 0 : 2);
    const std::string& usage = c.help ? o.out : o.err;
    const std::string& quiet = c.help ? o.err : o.out;
    EXPECT_EQ(usage.rfind("usage: Update", 0), 0u) << usage;
    EXPECT_EQ(quiet, "");
  }
  // Nothing started: no window, no lock, no socket in the runtime folder.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
}  // namespace qm
