// asioclient's output file: --out (drvhost's name for what a device received) writes a WAV file, and
// overwrites a WAV file, but leaves a file of another kind as it is; a file it cannot write fails the
// run.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/test_support.h"
#include "tests/tools/common/run_program.h"

namespace {

using qm::tools_test::Outcome;
using qm::tools_test::RunProgram;

bool IsWav(const std::string& bytes) {
  return bytes.size() > 44 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WAVE";
}

TEST(Asioclient, OutWritesWhatTheSpeakerReceivedAndLeavesOtherFiles) {
  qm::test::TempDir folder;
  const std::string root = folder.path().string();
  const std::string wav = (folder.path() / "speaker.wav").string();
  for (int run = 0; run < 2; ++run) {  // written, then written again
    SCOPED_TRACE(run);
    const Outcome o = RunProgram(QM_ASIOCLIENT, {"--seconds", "0.1", "--out", wav}, root);
    ASSERT_TRUE(o.ended);
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_TRUE(IsWav(folder.Read("speaker.wav")));
  }
  const std::string notes = folder.Write("notes.txt", "not sound\n").string();
  const Outcome refused = RunProgram(QM_ASIOCLIENT, {"--seconds", "0.1", "--out", notes}, root);
  ASSERT_TRUE(refused.ended);
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("notes.txt"), std::string::npos) << refused.err;
  EXPECT_EQ(folder.Read("notes.txt"), "not sound\n");

  const std::string unwritable = (folder.path() / "no-such-folder" / "speaker.wav").string();
  const Outcome failed = RunProgram(QM_ASIOCLIENT, {"--seconds", "0.1", "--out", unwritable}, root);
  ASSERT_TRUE(failed.ended);
  EXPECT_NE(failed.out.find("everything the speaker received is the sine"), std::string::npos) << failed.out;
  EXPECT_EQ(failed.status, 1) << "the run matched, but its file was not written";
  EXPECT_NE(failed.err.find("no-such-folder"), std::string::npos) << failed.err;
}

}  // namespace
