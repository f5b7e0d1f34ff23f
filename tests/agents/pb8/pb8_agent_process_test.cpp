// PB8HID as a real program over the simulator socket: the stand-in configuration library found by
// the path rule beside the program, the headset's model plugged in, a whole-profile apply decoded
// by the model and logged by the library, the firmware-version notice, and WM_CLOSE ending it; and
// the model's commands as hidsim runs them; and a sanitizer's report in the agent failing the test
// that leaves it to the fixture to end. The waits here wait for the other process, never for a pause.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agents/core/agent_model.h"
#include "platform/hid/models/pb8_sim_device.h"
#include "tests/agents/core/agent_process.h"
#include "tests/support/sanitizer_fault.h"

namespace qm::pb8::test {
namespace {

using qm::test::AgentProcess;
using qm::test::PumpUntil;
using qm::test::ScopedEnv;
using qm::test::SimCommandHost;
using qm::test::TempDir;

std::vector<std::pair<win::UINT, win::WPARAM>> g_heard;

win::LRESULT ListenerProc(win::HWND hwnd, win::UINT message, win::WPARAM wParam, win::LPARAM lParam) {
  if (message == WM_FIRMWARE_VERSION) g_heard.emplace_back(message, wParam);
  return win::DefWindowProcW(hwnd, message, wParam, lParam);
}

TEST(Pb8Process, LibraryBesideTheProgramPlugApplyAndClose) {
  AgentProcess env("pb8.sock");
  ScopedEnv libraryLog("QUELLMARK_ZEBRILL_LOG", (env.dir().path() / "zebrill.log").c_str());
  ScopedEnv librarySetup("QUELLMARK_ZEBRILL_SETUP", nullptr);
  auto headset = std::make_shared<hid::Pb8SimDevice>();
  const size_t slot = env.host().AddDevice(headset);
  ASSERT_TRUE(env.host().Start());
  const win::HWND dialog = win::CreateWindowExW(0, &ListenerProc, kTorvelDlgTitle, win::WS_POPUP, 0, 0, 1, 1, 0, nullptr);

  const pid_t pid = env.Start(QM_PB8HID);
  ASSERT_GT(pid, 0);
  const win::HWND agent = env.WaitForAgent(u"PB8_HID");
  ASSERT_NE(agent, 0u);
  // The library was found beside the program and the headset's devices in it.
  TempDir& dir = env.dir();
  EXPECT_NE(dir.Read("zebrill.log").find("RegisterCallbackFunction\n"), std::string::npos) << dir.Read("zebrill.log");

  ASSERT_TRUE(env.host().Plug(slot));
  EXPECT_TRUE(PumpUntil([&] { return !g_heard.empty(); }));
  EXPECT_EQ(g_heard, (std::vector<std::pair<win::UINT, win::WPARAM>>{{WM_FIRMWARE_VERSION, hid::Pb8Model::kFirmwareVersion}}));
  EXPECT_NE(dir.Read("Brontell/Quellmark/Setting/Profile.ini").find("PB8_Plug=1"), std::string::npos);

  win::PostMessageW(agent, WM_AGENT_APPLY_PROFILE, 0, 0);
  EXPECT_TRUE(PumpUntil([&] { return dir.Read("zebrill.log").find("Enable_MICECHO = 0") != std::string::npos; }));
  EXPECT_EQ(headset->WithModel([](hid::Pb8Model& model) { return model.Lighting().value_or(hid::Pb8Lighting{}).mode; }), 1);
  EXPECT_EQ(headset->WithModel([](hid::Pb8Model& model) { return model.Lighting().value_or(hid::Pb8Lighting{}).colourCount; }),
            6);
  const std::string log = dir.Read("zebrill.log");
  EXPECT_NE(log.find("set render#2 Enable_EQ_GFX = 0"), std::string::npos);  // no EQ profile: off
  EXPECT_NE(log.find("set capture#4 VolumeScalarControl = 0.05"), std::string::npos);
  EXPECT_EQ(dir.Read("Brontell/Quellmark/Setting/Profile/P1/PB8/Microphone.ini"),
            "[SETTING]\r\nMicValue=5\r\nMicSampling=0\r\nMicEcho=5\r\nMicSpecial=5\r\n");

  win::SendMessageW(agent, win::WM_CLOSE, 0, 0);
  EXPECT_EQ(env.ExitStatus(pid), 0);
  win::DestroyWindow(dialog);
  g_heard.clear();
}

// The user's Profile.ini in UTF-16 big-endian with its mark: the agent reads the current profile
// from it (the profile's microphone level is applied), and its plug state goes in as UTF-16BE too,
// so the file stays one encoding and readable.
TEST(Pb8Process, AUtf16BigEndianProfileIsReadAndWrittenInItsEncoding) {
  AgentProcess env("pb8.sock");
  ScopedEnv libraryLog("QUELLMARK_ZEBRILL_LOG", (env.dir().path() / "zebrill.log").c_str());
  ScopedEnv librarySetup("QUELLMARK_ZEBRILL_SETUP", nullptr);
  const size_t slot = env.host().AddDevice(std::make_shared<hid::Pb8SimDevice>());
  ASSERT_TRUE(env.host().Start());
  auto utf16Be = [](std::u16string_view text) {
    std::string bytes = "\xFE\xFF";
    for (char16_t c : text) {
      bytes += static_cast<char>(c >> 8);
      bytes += static_cast<char>(c & 0xFF);
    }
    return bytes;
  };
  TempDir& dir = env.dir();
  dir.Write("Brontell/Quellmark/Setting/Profile.ini", utf16Be(u"[Profile]\r\nCurrentProfileName=Game\r\n"));
  dir.Write("Brontell/Quellmark/Setting/Profile/Game/PB8/Microphone.ini",
            "[SETTING]\r\nMicValue=40\r\nMicSampling=0\r\nMicEcho=5\r\nMicSpecial=5\r\n");

  const pid_t pid = env.Start(QM_PB8HID);
  ASSERT_GT(pid, 0);
  const win::HWND agent = env.WaitForAgent(u"PB8_HID");
  ASSERT_NE(agent, 0u);
  ASSERT_TRUE(env.host().Plug(slot));
  const std::string plugged = utf16Be(u"[Profile]\r\nCurrentProfileName=Game\r\n[Setting]\r\nPB8_Plug=1\r\n");
  EXPECT_TRUE(PumpUntil([&] { return dir.Read("Brontell/Quellmark/Setting/Profile.ini") == plugged; }))
      << dir.Read("Brontell/Quellmark/Setting/Profile.ini");

  win::PostMessageW(agent, WM_AGENT_APPLY_PROFILE, 0, 0);
  EXPECT_TRUE(PumpUntil([&] { return dir.Read("zebrill.log").find("VolumeScalarControl") != std::string::npos; }));
  EXPECT_NE(dir.Read("zebrill.log").find("set capture#4 VolumeScalarControl = 0.40 "), std::string::npos)
      << dir.Read("zebrill.log");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "Brontell/Quellmark/Setting/Profile/PB8"))
      << "the microphone file of no profile was made";
  EXPECT_EQ(dir.Read("Brontell/Quellmark/Setting/Profile.ini"), plugged);

  win::SendMessageW(agent, win::WM_CLOSE, 0, 0);
  EXPECT_EQ(env.ExitStatus(pid), 0);
}

// A FIFO in place of the configuration library is refused, never waited on: the agent comes up
// without audio control, answers, and WM_CLOSE ends it (a wait inside its window's creation would
// hold its single-instance lock for good). Every wait is bounded; an agent that hangs is ended.
TEST(Pb8Process, AFifoInPlaceOfTheLibraryIsNotWaitedOn) {
  namespace fs = std::filesystem;
  AgentProcess env("pb8.sock");
  ASSERT_TRUE(env.host().Start());
  const fs::path folder = env.dir().path() / "program";
  fs::create_directories(folder / "SDK" / "x86" / "vista");
  fs::create_directories(folder / "SDK" / "x86" / "xp");
  ASSERT_EQ(::mkfifo((folder / "SDK" / "x86" / "vista" / "Zebrill.dll").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((folder / "SDK" / "x86" / "xp" / "Zebrill.dll").c_str(), 0600), 0);
  fs::copy_file(QM_PB8HID, folder / "PB8HID");

  const pid_t pid = env.Start((folder / "PB8HID").c_str());
  ASSERT_GT(pid, 0);
  const win::HWND agent = env.WaitForAgent(u"PB8_HID");
  ASSERT_NE(agent, 0u);
  win::SendMessageW(agent, win::WM_CLOSE, 0, 0);
  EXPECT_EQ(env.ExitStatus(pid), 0);
}

// A configuration library cut short would be mapped past its file's end, and the first touch of it
// would kill the agent (SIGBUS) as it starts. It is refused with its line: the agent comes up without
// audio control and answers.
TEST(Pb8Process, ALibraryCutShortIsRefusedAndTheAgentAnswers) {
  namespace fs = std::filesystem;
  AgentProcess env("pb8.sock");
  ScopedEnv debug("QUELLMARK_DEBUG", "1");
  ASSERT_TRUE(env.host().Start());
  const fs::path folder = env.dir().path() / "program";
  for (const char* system : {"vista", "xp"}) {
    const fs::path library = folder / "SDK" / "x86" / system / "Zebrill.dll";
    fs::create_directories(library.parent_path());
    fs::copy_file(QM_ZEBRILL_DLL, library);
    fs::resize_file(library, 4096);
  }
  fs::copy_file(QM_PB8HID, folder / "PB8HID");
  const fs::path errors = env.dir().path() / "errors.txt";

  const pid_t pid = env.Start((folder / "PB8HID").c_str(), errors);
  ASSERT_GT(pid, 0);
  int status = 0;
  bool ended = false;
  ASSERT_TRUE(PumpUntil([&] { return win::FindWindowW(u"PB8_HID") != 0 || (ended = waitpid(pid, &status, WNOHANG) == pid); }));
  ASSERT_FALSE(ended) << "ended with status " << status << ":\n" << env.dir().Read("errors.txt");
  const win::HWND agent = env.WaitForAgent(u"PB8_HID");
  ASSERT_NE(agent, 0u);
  const std::string line = "Zebrill: " + (folder / "SDK" / "x86" / "vista" / "Zebrill.dll").string() +
                           ": it is cut short: 4096 bytes, but its loadable segment ";
  EXPECT_NE(env.dir().Read("errors.txt").find(line), std::string::npos) << env.dir().Read("errors.txt");
  win::SendMessageW(agent, win::WM_CLOSE, 0, 0);
  EXPECT_EQ(env.ExitStatus(pid), 0);
}

// Starts PB8HID beside a configuration library that commits the build's sanitizer fault as the agent
// initialises it, with its standard error into `standardError`, and waits until the agent is up (or
// has ended on the fault); the fixture ends it.
void RunBesideAFaultyLibrary(const std::filesystem::path& standardError) {
  namespace fs = std::filesystem;
  AgentProcess env("pb8.sock");
  ASSERT_TRUE(env.host().Start());
  const fs::path folder = env.dir().path() / "program";
  for (const char* system : {"vista", "xp"}) {
    fs::create_directories(folder / "SDK" / "x86" / system);
    fs::copy_file(QM_ZEBRILL_FAULTY_DLL, folder / "SDK" / "x86" / system / "Zebrill.dll");
  }
  fs::copy_file(QM_PB8HID, folder / "PB8HID");
  const pid_t pid = env.Start((folder / "PB8HID").c_str(), standardError);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(PumpUntil([&] { return win::FindWindowW(u"PB8_HID") != 0 || AgentProcess::Ended(pid); }));
}

// The sanitizer's report of a fault in the agent (a data race, a heap overflow) fails the test, also
// when the test leaves the agent running for the fixture to close.
TEST(Pb8Process, ASanitizerReportInTheAgentFailsTheTestThatStartedIt) {
  if (!qm::test::kSanitizerFaultSummary) GTEST_SKIP() << "no sanitizer in this build to report a fault";
  TempDir dir;
  EXPECT_NONFATAL_FAILURE(RunBesideAFaultyLibrary(dir.path() / "stderr"), "PB8HID did not end cleanly");
  EXPECT_NE(dir.Read("stderr").find(qm::test::kSanitizerFaultSummary), std::string::npos) << dir.Read("stderr");
}

TEST(Pb8SimCommands, PressesAndState) {
  SimCommandHost<hid::Pb8SimDevice> sim;
  ASSERT_TRUE(sim.Start());
  auto run = [&](std::string_view line) { return sim.Run(line); };
  EXPECT_EQ(run("help"), "plug | unplug | press <1..4> | state | status | help | quit\nok\n");
  EXPECT_EQ(run("press 1"), "error: not plugged\n");
  EXPECT_EQ(run("plug"), "ok\n");
  EXPECT_EQ(run("press 5"), "error: press takes a media key 1..4\n");
  EXPECT_EQ(run("press 3"), "reported to the agent\nok\n");
  EXPECT_EQ(run("state"), "lighting: as the headset came up (nothing sent yet)\n"
                          "lighting sends 0, resets (D5) 0, refused 0, out of order 0\nok\n");
}

}  // namespace
}  // namespace qm::pb8::test
