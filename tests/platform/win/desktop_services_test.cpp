// The desktop services' recorders, the shell launch's command planning (nothing is started) and the
// keyboard speed's repeat intervals.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/win/desktop_services.h"
#include "tests/support/test_support.h"

namespace qm::win {
namespace {

using qm::test::TempDir;
using qm::test::U16;

// Content() starts empty and holds only text from a successful set.
TEST(ClipboardRecorder, HoldsWhatWasSetAndAnswersAsScripted) {
  ClipboardRecorder clipboard;
  EXPECT_FALSE(clipboard.Content());
  EXPECT_TRUE(clipboard.SetUnicodeText(7, u"first\r\nsecond"));
  EXPECT_EQ(clipboard.Content(), u"first\r\nsecond");

  // Another program holds the clipboard: nothing changes.
  clipboard.FailOpen(true);
  // With FailOpen the call fails and the earlier text survives.
  EXPECT_FALSE(clipboard.SetUnicodeText(7, u"lost"));
  EXPECT_EQ(clipboard.Content(), u"first\r\nsecond");

  // Opened and emptied, but the text could not be placed: the clipboard is left empty.
  clipboard.FailOpen(false);
  clipboard.FailSet(true);
  // With FailSet the clipboard was already emptied, so a failed set leaves no content at all.
  EXPECT_FALSE(clipboard.SetUnicodeText(7, u"lost"));
  EXPECT_FALSE(clipboard.Content());

  // Failed attempts are recorded too, with the owner and text passed. set is true for the first
  // call and false for the refused open.
  const std::vector<ClipboardRecorder::Call> calls = clipboard.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].owner, 7u);
  EXPECT_TRUE(calls[0].set);
  EXPECT_FALSE(calls[1].set);
  EXPECT_EQ(calls[2].text, u"lost");
}

TEST(KeyInputRecorder, RecordsEventsInOrderUnlessBlocked) {
  KeyInputRecorder input;
  const std::vector<KEYBDINPUT> events = {{VK_CONTROL, 0, 0, 0}, {VK_CONTROL, 0, KEYEVENTF_KEYUP, 0}};
  EXPECT_EQ(input.SendInput(events), 2u);
  input.Block(true);
  // While blocked, SendInput inserts nothing, and Events keeps only the first pair. CallCount
  // still counts both calls.
  EXPECT_EQ(input.SendInput(events), 0u);
  EXPECT_EQ(input.Events(), events);
  EXPECT_EQ(input.CallCount(), 2u);
  input.Clear();
  EXPECT_TRUE(input.Events().empty());
}

// Render and capture keep separate level and mute; the level starts at 1.0.
TEST(EndpointVolumeRecorder, KeepsTwoEndpointsAndScriptedFailures) {
  EndpointVolumeRecorder volume;
  EXPECT_TRUE(volume.HasDefaultEndpoint(eRender));
  EXPECT_TRUE(volume.SetMasterVolumeLevelScalar(eCapture, 0.25f));
  EXPECT_EQ(volume.GetMasterVolumeLevelScalar(eCapture), 0.25f);
  EXPECT_EQ(volume.GetMasterVolumeLevelScalar(eRender), 1.0f);  // the other endpoint is untouched
  EXPECT_TRUE(volume.SetMasterVolumeLevelScalar(eCapture, 1.5f));
  // A level of 1.5 is accepted but stored as 1.0.
  EXPECT_EQ(volume.Level(eCapture), 1.0f);  // clamped
  EXPECT_TRUE(volume.SetMute(eRender, true));
  EXPECT_EQ(volume.GetMute(eRender), true);
  EXPECT_EQ(volume.GetMute(eCapture), false);

  volume.SetPresent(eCapture, false);
  EXPECT_FALSE(volume.HasDefaultEndpoint(eCapture));
  // An absent endpoint reports not muted.
  EXPECT_FALSE(volume.GetMute(eCapture));
  volume.SetPresent(eCapture, true);
  volume.SetFailing(eCapture, true);
  EXPECT_TRUE(volume.HasDefaultEndpoint(eCapture));
  // A failing endpoint still exists, but its setters fail and leave state unchanged.
  EXPECT_FALSE(volume.SetMute(eCapture, true));
  EXPECT_FALSE(volume.Muted(eCapture));
  // A flow value of 2 is neither render nor capture, so it is not served.
  EXPECT_FALSE(volume.HasDefaultEndpoint(static_cast<EDataFlow>(2)));
  EXPECT_FALSE(volume.GetMasterVolumeLevelScalar(static_cast<EDataFlow>(2)));

  const std::vector<EndpointVolumeRecorder::Call> calls = volume.Calls();
  ASSERT_GE(calls.size(), 2u);
  // A call records the operation, flow, level, mute flag and result.
  EXPECT_EQ(calls[0], (EndpointVolumeRecorder::Call{EndpointVolumeRecorder::Op::kSetLevel, eCapture, 0.25f, false, true}));
  EXPECT_FALSE(calls.back().ok);
}

// Only http or https, in any case, with something after the scheme is accepted. Whitespace or a
// newline anywhere rejects the address, while non-ASCII hosts pass.
TEST(ShellLaunch, WebAddresses) {
  struct Case {
    std::u16string_view url;
    bool web;
  };
  const Case cases[] = {
      {u"http://example.org/", true},
      {u"https://example.org/a?b=c#d", true},
      {u"HTTPS://EXAMPLE.ORG", true},
      {u"https://", false},  // nothing after the scheme
      {u"", false},
      {u"www.example.org", false},
      {u"ftp://example.org/", false},
      {u"file:///etc/passwd", false},
      {u"javascript:alert(1)", false},
      {u"C:\\Windows\\notepad.exe", false},
      {u"https://example.org/ --new-window", false},
      {u"https://example.org/\nhttps://other.org/", false},
      {u"http://ex\u00e4mple.org/", true},
  };
  for (const Case& c : cases) EXPECT_EQ(IsWebAddress(c.url), c.web) << qm::test::U8(c.url);
}

// Every request is recorded with its result, including the refused file URL and the forced
// failure.
TEST(ShellLaunch, RecorderRecordsEveryRequest) {
  ShellLauncherRecorder shell;
  EXPECT_TRUE(shell.OpenPath(u"C:\\Games\\game.exe"));
  EXPECT_TRUE(shell.OpenUrl(u"https://example.org/"));
  EXPECT_FALSE(shell.OpenUrl(u"file:///etc/passwd"));
  shell.Fail(true);
  EXPECT_FALSE(shell.OpenPath(u"C:\\Games\\game.exe"));
  using Call = ShellLauncherRecorder::Call;
  using Kind = ShellLauncherRecorder::Kind;
  EXPECT_EQ(shell.Calls(), (std::vector<Call>{{Kind::kPath, u"C:\\Games\\game.exe", true},
                                              {Kind::kUrl, u"https://example.org/", true},
                                              {Kind::kUrl, u"file:///etc/passwd", false},
                                              {Kind::kPath, u"C:\\Games\\game.exe", false}}));
}

// Windows paths are resolved against the temporary directory. An executable becomes a one-element
// argument vector; other files and directories go to xdg-open as a single argument, even with
// spaces or ';'. Missing or empty paths plan nothing.
TEST(ShellLaunch, ProgramsStartAsArgumentVectorsOtherPathsGoToTheOpener) {
  TempDir dir;
  const std::string root = dir.path().string();
  dir.Write("Games/My Game/run game", "#!/bin/sh\n");
  ::chmod((root + "/Games/My Game/run game").c_str(), 0755);
  dir.Write("Docs/notes; rm -rf ~.txt", "text");

  using Command = std::optional<std::vector<std::string>>;
  // Windows-style separators and case-blind components map onto the file as it is stored.
  EXPECT_EQ(PosixShellLauncher::PathCommand(dir.prefix() + u"games\\MY GAME\\run game"),
            Command({root + "/Games/My Game/run game"}));
  EXPECT_EQ(PosixShellLauncher::PathCommand(dir.prefix() + u"Docs\\notes; rm -rf ~.txt"),
            Command({"xdg-open", root + "/Docs/notes; rm -rf ~.txt"}));
  EXPECT_EQ(PosixShellLauncher::PathCommand(dir.prefix() + u"Docs"), Command({"xdg-open", root + "/Docs"}));
  EXPECT_EQ(PosixShellLauncher::PathCommand(dir.prefix() + u"Docs\\missing.exe"), std::nullopt);
  EXPECT_EQ(PosixShellLauncher::PathCommand(u""), std::nullopt);

  // A URL with a space, or one that does not start with a scheme such as "-e …", is refused.
  // Non-ASCII text is passed on as UTF-8.
  EXPECT_EQ(PosixShellLauncher::UrlCommand(u"https://example.org/x y"), std::nullopt);
  EXPECT_EQ(PosixShellLauncher::UrlCommand(U16("https://exämple.org/?q=a&b=c")),
            Command({"xdg-open", "https://exämple.org/?q=a&b=c"}));
  EXPECT_EQ(PosixShellLauncher::UrlCommand(u"-e https://x.org"), std::nullopt);
}

// Speed 0 is 2.5 per second, 400 ms. Speed 1 is 2.5 + 27.5/31 ≈ 3.39 per second, 295 ms. Speed 31
// is 30 per second, 33 ms. Speeds above 31 behave as 31.
TEST(KeyboardSpeed, SpeedsMapOntoTheRepeatIntervalAndAreKeptTo31) {
  struct Case {
    uint32_t speed;
    uint32_t intervalMs;
  };
  // The repeat rate rises evenly from 2.5 to 30 a second.
  for (const Case& c : {Case{0, 400}, Case{1, 295}, Case{15, 63}, Case{30, 34}, Case{31, 33}, Case{32, 33},
                        Case{0xFFFFFFFF, 33}}) {
    EXPECT_EQ(KeyRepeatIntervalMs(c.speed), c.intervalMs) << c.speed;
  }
  // The interval must shrink strictly at every step from 0 to kMaxKeyboardSpeed.
  for (uint32_t speed = 1; speed <= kMaxKeyboardSpeed; ++speed) {
    EXPECT_LT(KeyRepeatIntervalMs(speed), KeyRepeatIntervalMs(speed - 1)) << speed;
  }

  KeyboardSpeedRecorder keyboard;
  // A speed of 40 is stored as 31. An unknown action and a forced failure return FALSE and record
  // nothing.
  EXPECT_EQ(SystemParametersInfoW(keyboard, SPI_SETKEYBOARDSPEED, 15, nullptr, 0), TRUE);
  EXPECT_EQ(SystemParametersInfoW(keyboard, SPI_SETKEYBOARDSPEED, 40, nullptr, 0), TRUE);
  EXPECT_EQ(SystemParametersInfoW(keyboard, 0x0001, 15, nullptr, 0), FALSE);  // an action the suite never sets
  keyboard.Fail(true);
  EXPECT_EQ(SystemParametersInfoW(keyboard, SPI_SETKEYBOARDSPEED, 3, nullptr, 0), FALSE);
  EXPECT_EQ(keyboard.Speeds(), (std::vector<uint32_t>{15, 31}));
}

TEST(DesktopRecorders, BundleServesTheRecorders) {
  DesktopRecorders recorders;
  // The services refer to the bundled recorders, so calls through them show up on the recorders.
  DesktopServices services = recorders.Services();
  services.clipboard.SetUnicodeText(1, u"x");
  services.shell.OpenPath(u"a");
  services.keyboardSpeed.SetKeyboardSpeed(7);
  EXPECT_EQ(recorders.clipboard.Content(), u"x");
  EXPECT_EQ(recorders.keyboardSpeed.Speeds(), std::vector<uint32_t>{7});
  EXPECT_EQ(recorders.shell.Calls().size(), 1u);
}

}  // namespace
}  // namespace qm::win
