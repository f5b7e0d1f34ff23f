// Whole update passes: the dialog on the test's thread under the virtual clock, the worker on its
// own, downloads from the loopback server, a fake launcher for the firmware updaters and programs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <thread>

#include "platform/win/clock.h"
#include "platform/win/debug_log.h"
#include "platform/win/internet/http_client.h"
#include "platform/win/message_box.h"
#include "platform/win/named_mutex.h"
#include "platform/win/window.h"
#include "tests/support/test_support.h"
#include "tests/platform/win/message_recorder.h"
#include "tools/httpserve/loopback_server.h"
#include "tools/qmpack/archive_writer.h"
#include "updater/update_dlg.h"

namespace qm {
namespace {

using namespace win;
using test::U16;
using test::U8;
using tools::LoopbackRoute;
using tools::PackEntry;
namespace fs = std::filesystem;

std::string VersionXml(const std::string& software, const std::string& px4Firmware = "100",
                       const std::string& sha256 = "") {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<VERSIONINFO><AP><VERSION>" + software + "</VERSION>" +
         (sha256.empty() ? "" : "<SHA256>" + sha256 + "</SHA256>") + "</AP><PW6><VERSION>100</VERSION></PW6>" +
         "<PL3><VERSION>100</VERSION></PL3><PX4><VERSION>" + px4Firmware + "</VERSION></PX4>" +
         "<PB8><VERSION>100</VERSION></PB8></VERSIONINFO>\n";
}

std::string Sha256(const std::string& bytes) {
  test::TempDir dir;
  return Sha256OfFile(dir.Write("f", bytes).string());
}

// An agent's window: closes when told to, like the agents do.
class FakeAgent : public CWnd {
 public:
  bool Make(std::u16string_view title) { return CreateEx(0, title, WS_POPUP, 0, 0, 0, 0, 0); }
  std::function<void()> onClose;  // runs when told to close, before it does

 protected:
  LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
    if (message == WM_CLOSE && onClose) onClose();
    return CWnd::WindowProc(message, wParam, lParam);
  }
};

// An agent on a thread of its own that takes its WM_CLOSE and does not come back from it until the
// test lets it go: a program that does not answer.
class HungAgent {
 public:
  explicit HungAgent(std::u16string_view title) {
    thread_ = std::thread([this, title = std::u16string(title)] {
      FakeAgent agent;
      agent.onClose = [this] {
        std::unique_lock<std::mutex> lock(mutex_);
        entered_ = true;
        changed_.wait(lock, [this] { return released_; });
        PostQuitMessage(0);
      };
      {
        std::lock_guard<std::mutex> guard(mutex_);
        window_ = agent.Make(title) ? agent.m_hWnd : 0;
        made_ = true;
        changed_.notify_all();
      }
      MSG msg;
      while (window_ && GetMessageW(&msg, 0, 0, 0) > 0) DispatchMessageW(&msg);
    });
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return made_; });
  }
  ~HungAgent() {
    bool entered = false;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      released_ = true;
      entered = entered_;
      changed_.notify_all();
    }
    // Never told to close: it is, so that its thread ends.
    if (!entered && window_) PostMessageW(window_, WM_CLOSE, 0, 0);
    thread_.join();
  }
  bool Entered() {
    std::lock_guard<std::mutex> guard(mutex_);
    return entered_;
  }

 private:
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  HWND window_ = 0;
  bool made_ = false;
  bool entered_ = false;
  bool released_ = false;
};

// Holds the worker in its pause after a status text until the test lets it go, so the test can
// close the dialog at that point of the pass.
class StatusGate {
 public:
  StatusGate(VirtualClock& clock, const CKeyBoardTestDlg& dialog, std::u16string status) : clock_(clock) {
    const std::thread::id tester = std::this_thread::get_id();
    id_ = clock.AddObserver([this, tester, &dialog, status](Milliseconds) {
      if (std::this_thread::get_id() == tester || reached_.load()) return;
      const std::vector<std::u16string> log = dialog.StatusLog();
      if (log.empty() || log.back() != status) return;
      std::unique_lock<std::mutex> lock(mutex_);
      reached_ = true;
      released_.wait_for(lock, test::kWait, [this] { return open_; });
    });
  }
  ~StatusGate() {
    Release();
    clock_.RemoveObserver(id_);
  }
  bool Reached() const { return reached_.load(); }
  void Release() {
    std::lock_guard<std::mutex> guard(mutex_);
    open_ = true;
    released_.notify_all();
  }

 private:
  VirtualClock& clock_;
  int id_ = 0;
  std::atomic<bool> reached_{false};
  std::mutex mutex_;
  std::condition_variable released_;
  bool open_ = false;
};

// Records what reaches a top-level window (the broadcast on the way out).
using Listener = test::MessageRecorder;

// Moves the clock from a thread of its own once started, until it goes. A base listed before the
// dialog goes after it: started by the dialog's destructor, it keeps the clock moving while the
// dialog joins its worker.
class ClockMover {
 protected:
  explicit ClockMover(VirtualClock& clock) : clock_(clock) {}
  ~ClockMover() {
    done_ = true;
    if (mover_.joinable()) mover_.join();
  }
  void StartMoving() {
    mover_ = std::thread([this] {
      while (!done_.load()) {
        clock_.Advance(Milliseconds(10));
        std::this_thread::yield();
      }
    });
  }

 private:
  VirtualClock& clock_;
  std::atomic<bool> done_{false};
  std::thread mover_;
};

// After a failed assertion the test stops pumping with the worker maybe in a send that waits on the
// clock: the clock moves on while the dialog goes, so the test fails instead of hanging.
class TestDialog : private ClockMover, public CKeyBoardTestDlg {
 public:
  TestDialog(VirtualClock& clock, UpdaterOptions options) : ClockMover(clock), CKeyBoardTestDlg(std::move(options)) {}
  ~TestDialog() override { StartMoving(); }
  int cancels = 0;

 protected:
  void OnCancel() override { ++cancels; }
};

class UpdaterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(HttpGlobalInit()); }

  UpdaterTest()
      : desktop_(std::make_unique<InProcessBus>(), &clock_, std::unique_ptr<WindowBackend>(new HeadlessBackend)) {
    ScopedSetUp();
  }

  void ScopedSetUp() {
    ASSERT_TRUE(server_.Start());
    program_ = dir_.path() / "program";
    fs::create_directories(program_);
    fs::create_directories(dir_.path() / "appdata/Brontell/Quellmark");
    dir_.Write("program/UPStrings.xml", "<UPSTRINGS><GLOBAL><VERLINK>" + server_.BaseUrl() +
                                            "/Version.7z</VERLINK><VERINFO>Version.7z</VERINFO><FILELINK>" +
                                            server_.BaseUrl() + "/UpdateFiles.7z</FILELINK>" +
                                            "<FILEINFO>UpdateFiles.7z</FILEINFO></GLOBAL></UPSTRINGS>");
    dir_.Write("program/Version.xml", VersionXml("1.9"));
    dir_.Write("program/Setting.dll", "old page");
    dir_.Write("program/skins/bk.bmp", "old picture");
    dir_.Write("program/PX4HID", "old agent");
    dir_.Write("program/FWUpdate/info_PX4.ini", "[RequireVer]\r\nFirmware=1.02\r\n");
    // The status button where the suite's skin has it: one line high.
    dir_.Write("program/UPButtons.xml", "<UPBUTTONS><MAIN><BUTTON_STATUS>status,23,67,389,13</BUTTON_STATUS></MAIN></UPBUTTONS>");
    options_.programFolder = U16(program_.string() + "/");
    options_.launcher = &launcher_;
    options_.http.connectTimeoutSeconds = 5;
  }

  // The update archive and the version archive that points at it.
  void Publish(const std::string& software, bool withChecksum = true, const std::string& px4Firmware = "100") {
    update_ = tools::PackArchive({
        {PackEntry::Kind::kFolder, "skins", "", "", 0755},
        {PackEntry::Kind::kFile, "skins/bk.bmp", "new picture", "", 0644},
        {PackEntry::Kind::kFile, "Setting.dll", "new page", "", 0644},
        {PackEntry::Kind::kFile, "PX4HID", "new agent", "", 0755},
    });
    const std::string version = VersionXml(software, px4Firmware, withChecksum ? Sha256(update_) : "");
    server_.Set("/Version.7z", {200, tools::PackArchive({{PackEntry::Kind::kFile, "Version.xml", version, "", 0644}}), -1, -1});
    server_.Set("/UpdateFiles.7z", {200, update_, -1, -1});
    newVersionXml_ = version;
  }

  // A pass walks through tens of seconds of the dialog's clock in 10 ms pumped steps, thousands of
  // them: on a loaded machine that takes longer than the usual wait for another thread.
  static constexpr auto kPassWait = 4 * test::kWait;

  // Pumps the dialog's thread and moves the virtual clock until the condition holds. With a limit,
  // the clock stops there: what still needs time beyond it never comes, however slow the machine.
  template <typename Condition>
  bool RunUntil(Condition condition, std::optional<Milliseconds> clockLimit = std::nullopt) {
    const auto deadline = std::chrono::steady_clock::now() + kPassWait;
    while (!condition()) {
      MSG msg;
      while (PeekMessageW(&msg, 0, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
      if (std::chrono::steady_clock::now() > deadline) return false;
      const Milliseconds step = clockLimit ? std::min(Milliseconds(10), *clockLimit - clock_.Now()) : Milliseconds(10);
      if (step > Milliseconds(0)) clock_.Advance(step);
      std::this_thread::yield();
    }
    return true;
  }

  std::map<std::string, std::string> ProgramFiles() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(program_))
      if (entry.is_regular_file())
        files[fs::relative(entry.path(), program_).string()] = dir_.Read("program/" + fs::relative(entry.path(), program_).string());
    return files;
  }

  static std::vector<std::string> Names(const std::vector<std::vector<std::string>>& started) {
    std::vector<std::string> names;
    for (const auto& argv : started) names.push_back(fs::path(argv.front()).filename().string());
    return names;
  }

  test::TempDir dir_;
  test::ScopedEnv appData_{"APPDATA", (dir_.path() / "appdata").c_str()};
  VirtualClock clock_;
  Desktop desktop_;
  ScopedDesktop scoped_{desktop_};
  MessageBoxRecorder boxes_;
  ScopedMessageBoxHandler scopedBoxes_{boxes_};
  FakeProcessLauncher launcher_;
  tools::LoopbackHttpServer server_;
  fs::path program_;
  UpdaterOptions options_;
  std::string update_;
  std::string newVersionXml_;
};

TEST_F(UpdaterTest, ANewerVersionIsInstalledAndTheStepsRestartTheSuite) {
  Publish("1.10");
  FakeAgent agent;
  ASSERT_TRUE(agent.Make(u"PX4_HID"));
  Listener listener;
  listener.CreateEx(0, u"listener", WS_POPUP, 0, 0, 0, 0, 0);
  TestDialog dialog(clock_, options_);
  ASSERT_TRUE(dialog.Create());
  EXPECT_EQ(dialog.GetWindowTextW(), kUpdaterTitle);
  EXPECT_TRUE(dialog.Present(kPX4));
  EXPECT_FALSE(dialog.Present(kPW6));
  EXPECT_EQ(dialog.FirmwareTextOf(kPX4), u"1.02");  // the requirement file's text until the answer
  dialog.PostMessageW(WM_FIRMWARE_VERSION, 0x0100, 3);

  ASSERT_TRUE(RunUntil([&] { return dialog.WorkerDone(); }));
  EXPECT_EQ(dialog.FirmwareTextOf(kPX4), u"100");
  EXPECT_TRUE(dialog.UpdateNeeded());
  EXPECT_TRUE(dialog.Installed());
  EXPECT_FALSE(IsWindow(agent.m_hWnd));  // closed before the copy
  const std::vector<std::u16string> expected = {
      u"Check VersionFile", u"Check Network Status", u"Open File Link", u"Create Download Document",
      u"Create File",       u"Download File",        u"Compare Version", u"Check UpdateFile",
      u"Check Network Status", u"Open File Link",    u"Create Download Document", u"Create File",
      u"Download File",     u"Extract File",         u"Close AP && HID", u"Copy File",
      u"Complete.",         u"Check Firmware Version"};
  EXPECT_EQ(dialog.StatusLog(), expected);
  const std::map<std::string, std::string> files = ProgramFiles();
  EXPECT_EQ(files.at("Setting.dll"), "new page");
  EXPECT_EQ(files.at("skins/bk.bmp"), "new picture");
  EXPECT_EQ(files.at("PX4HID"), "new agent");
  EXPECT_EQ(files.at("Version.xml"), newVersionXml_);
  struct stat info {};
  ASSERT_EQ(stat((program_ / "PX4HID").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u);
  EXPECT_TRUE(boxes_.Boxes().empty());

  // Steps 0 to 3: one firmware updater each; each posts the next step when done.
  for (int step = 0; step < 4; ++step) {
    ASSERT_TRUE(RunUntil([&] { return launcher_.Started().size() == static_cast<size_t>(step + 1); })) << step;
    EXPECT_FALSE(dialog.IsWindowVisible());
    dialog.PostMessageW(WM_UPDATER_NEXT_STEP);
  }
  ASSERT_TRUE(RunUntil([&] { return dialog.cancels == 1; }));
  EXPECT_EQ(Names(launcher_.Started()),
            (std::vector<std::string>{"FWUpdate_PW6", "FWUpdate_PL3", "FWUpdate_PX4", "FWUpdate_PB8", "PB8HID", "PW6HID",
                                      "PL3HID", "PX4HID", "Quellmark VOX Software"}));
  EXPECT_EQ(launcher_.Started().front().front(), (program_ / "FWUpdate/FWUpdate_PW6").string());
  const std::vector<std::u16string> log = dialog.StatusLog();
  EXPECT_EQ(std::vector<std::u16string>(log.end() - 2, log.end()),
            (std::vector<std::u16string>{u"Complete.", u"Please reboot your computer."}));
  EXPECT_FALSE(fs::exists(dir_.path() / "appdata/Brontell/Quellmark/Update"));
  EXPECT_EQ(dialog.Step(), 5);
  // A sixth step does nothing but show the dialog.
  dialog.PostMessageW(WM_UPDATER_NEXT_STEP);
  ASSERT_TRUE(RunUntil([&] { return dialog.Step() == 6; }));
  EXPECT_EQ(launcher_.Started().size(), 9u);

  dialog.DestroyWindow();
  bool broadcast = false;
  RunUntil([&] {
    for (const MSG& m : listener.seen)
      if (m.message == RegisterWindowMessageW(kUpdateMessageName) && m.wParam == 0x650C060B && m.lParam == 2) broadcast = true;
    return broadcast;
  });
  EXPECT_TRUE(broadcast);
}

TEST_F(UpdaterTest, AFailedCopyLeavesTheFolderAsItWas) {
  // The program folder changes after the check (here: a program that is closed puts a file where
  // the archive has a folder): the copy stops and is undone.
  Publish("1.10", false);
  FakeAgent agent;
  ASSERT_TRUE(agent.Make(u"PX4_HID"));
  std::map<std::string, std::string> second;
  agent.onClose = [&] {
    fs::remove_all(program_ / "skins");
    dir_.Write("program/skins", "a file named like the folder");
    second = ProgramFiles();
  };
  TestDialog dialog(clock_, options_);
  ASSERT_TRUE(dialog.Create());
  ASSERT_TRUE(RunUntil([&] { return dialog.WorkerDone(); }));
  EXPECT_TRUE(dialog.InstallFailed());
  EXPECT_FALSE(second.empty());
  EXPECT_EQ(ProgramFiles(), second);
  const std::vector<std::u16string> log = dialog.StatusLog();
  EXPECT_NE(std::find_if(log.begin(), log.end(),
                         [](const std::u16string& text) {
                           return text.starts_with(u"Update failed: copy failed, the old files are back");
                         }),
            log.end());
}

// An update that fails its checksum, is unsafe, or whose entries cannot be installed over the
// program folder is refused before anything is closed: no program is closed for an update that
// would be undone.
TEST_F(UpdaterTest, ARefusedUpdateInstallsNothingAndClosesNothing) {
  // Without a checksum the archive's own checks hold.
  const auto offer = [&](const std::vector<PackEntry>& entries, tools::PackFormat format = tools::PackFormat::k7zip) {
    Publish("1.10", false);
    server_.Set("/UpdateFiles.7z", {200, tools::PackArchive(entries, format), -1, -1});
  };
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::u16string failure;
  } cases[] = {
      {"tampered",
       [&] {
         Publish("1.10");
         std::string tampered = update_;
         tampered[tampered.size() / 2] ^= 0x55;
         server_.Set("/UpdateFiles.7z", {200, tampered, -1, -1});
       },
       u"the update file does not match its checksum"},
      {"a link",
       [&] {
         offer({{PackEntry::Kind::kFile, "Setting.dll", "evil", "", 0644}, {PackEntry::Kind::kSymlink, "link", "", "/etc", 0777}},
               tools::PackFormat::kTar);
       },
       u"the archive was refused (a link or special file: link)"},
      {"a file and a folder of one name",
       [&] { offer({{PackEntry::Kind::kFile, "y", "file", "", 0644}, {PackEntry::Kind::kFile, "Y/z.txt", "below", "", 0644}}); },
       u"the archive was refused (a file and a folder of one name: Y/z.txt)"},
      {"a file over a folder", [&] { offer({{PackEntry::Kind::kFile, "SKINS", "file", "", 0644}}); },
       u"the archive was refused (a file where something else is installed: SKINS)"},
      {"a folder over a file", [&] { offer({{PackEntry::Kind::kFile, "setting.DLL/inner.txt", "below", "", 0644}}); },
       u"the archive was refused (a folder where something else is installed: setting.DLL/inner.txt)"},
      // Without a description of its own the update installs the published one.
      {"the published description over a folder",
       [&] {
         fs::remove(program_ / "Version.xml");
         dir_.Write("program/Version.xml/inside", "a folder named like the file");
         offer({{PackEntry::Kind::kFile, "Setting.dll", "new page", "", 0644}});
       },
       u"the archive was refused (a file where something else is installed: Version.xml)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    FakeAgent agent;
    ASSERT_TRUE(agent.Make(u"PX4_HID"));
    const auto before = ProgramFiles();
    TestDialog dialog(clock_, options_);
    ASSERT_TRUE(dialog.Create());
    ASSERT_TRUE(RunUntil([&] { return dialog.WorkerDone(); }));
    EXPECT_TRUE(dialog.InstallFailed());
    EXPECT_EQ(ProgramFiles(), before);
    EXPECT_TRUE(IsWindow(agent.m_hWnd));
    const std::vector<std::u16string> log = dialog.StatusLog();
    EXPECT_EQ(std::count(log.begin(), log.end(), u"Complete."), 0);
    EXPECT_EQ(std::count(log.begin(), log.end(), u"Close AP && HID"), 0);
    EXPECT_NE(std::find(log.begin(), log.end(), u"Update failed: " + c.failure), log.end());
  }
}

TEST_F(UpdaterTest, AFailureReasonStaysOnTheButtonUntilTheDialogCloses) {
  Publish("1.10", false);
  const std::string entry = "skins/loading/a-link-whose-name-ends-the-reason";
  server_.Set("/UpdateFiles.7z", {200, tools::PackArchive({{PackEntry::Kind::kSymlink, entry, "", "/etc", 0777}},
                                                           tools::PackFormat::kTar), -1, -1});
  DebugCapture debug;
  TestDialog dialog(clock_, options_);
  ASSERT_TRUE(dialog.Create());
  ASSERT_TRUE(RunUntil([&] { return dialog.Step() == 1; }));
  ASSERT_TRUE(dialog.InstallFailed());
  // The whole reason, refused entry and all, goes to the status log and the debug output.
  const std::u16string whole = u"Update failed: the archive was refused (a link or special file: " + U16(entry) + u")";
  const std::vector<std::u16string> log = dialog.StatusLog();
  EXPECT_NE(std::find(log.begin(), log.end(), whole), log.end());
  EXPECT_NE(debug.Text().find(U8(whole)), std::string::npos);
  CBitmapBtn& button = dialog.StatusButton();
  const std::u16string shown = button.Text();
  EXPECT_EQ(shown.rfind(u"Update failed: the archive was refused", 0), 0u) << U8(shown);
  EXPECT_TRUE(button.Fits(shown)) << U8(shown);
  // Neither the firmware steps, nor the restart, nor the wait for the close replace it.
  for (int32_t step = 1; step <= 4; ++step) {
    dialog.PostMessageW(WM_UPDATER_NEXT_STEP);
    ASSERT_TRUE(RunUntil([&] { return dialog.Step() == step + 1; }));
    EXPECT_EQ(button.Text(), shown) << step;
  }
  ASSERT_TRUE(RunUntil([&] { return dialog.cancels == 1; }));
  EXPECT_EQ(button.Text(), shown);
}

TEST_F(UpdaterTest, CompleteIsPaintedForThreeSecondsWhileTheWindowGoesOn) {
  server_.Stop();
  TestDialog dialog(clock_, options_);
  ASSERT_TRUE(dialog.Create());
  ASSERT_TRUE(RunUntil([&] { return dialog.Step() == 1; }));
  for (int32_t step = 1; step <= 4; ++step) {
    dialog.PostMessageW(WM_UPDATER_NEXT_STEP);
    ASSERT_TRUE(RunUntil([&] { return dialog.Step() == step + 1; }));
  }
  // Each caption the button paints, with the time; and the animation's frames meanwhile.
  CBitmapBtn& button = dialog.StatusButton();
  std::vector<std::pair<Milliseconds, std::u16string>> painted;
  std::vector<Milliseconds> frames;
  int draws = button.Draws();
  int frame = dialog.AnimationFrame();
  ASSERT_TRUE(RunUntil([&] {
    if (button.Draws() != draws) painted.emplace_back(clock_.Now(), button.Text());
    if (dialog.AnimationFrame() != frame) frames.push_back(clock_.Now());
    draws = button.Draws();
    frame = dialog.AnimationFrame();
    return dialog.cancels == 1;
  }));
  auto firstPaint = [&](std::u16string_view text) {
    for (const auto& [when, caption] : painted)
      if (caption == text) return std::optional<Milliseconds>(when);
    return std::optional<Milliseconds>();
  };
  const std::optional<Milliseconds> complete = firstPaint(u"Complete.");
  const std::optional<Milliseconds> reboot = firstPaint(u"Please reboot your computer.");
  ASSERT_TRUE(complete);
  ASSERT_TRUE(reboot);
  EXPECT_GE(*reboot - *complete, Milliseconds(3000));
  EXPECT_LE(*reboot - *complete, Milliseconds(3100));
  EXPECT_GE(std::count_if(frames.begin(), frames.end(), [&](Milliseconds t) { return t > *complete && t < *reboot; }), 25);
}

TEST_F(UpdaterTest, ArchiveNamesMatchTheInstalledFilesCaseBlind) {
  dir_.Write("program/skins/readme.txt", "old readme");
  Publish("1.10", false);
  server_.Set("/UpdateFiles.7z", {200, tools::PackArchive({{PackEntry::Kind::kFile, "SKINS/README.TXT", "new readme", "", 0644},
                                                            {PackEntry::Kind::kFile, "setting.DLL", "new page", "", 0644}}),
                                  -1, -1});
  {
    TestDialog dialog(clock_, options_);
    ASSERT_TRUE(dialog.Create());
    ASSERT_TRUE(RunUntil([&] { return dialog.WorkerDone(); }));
    EXPECT_TRUE(dialog.Installed());
  }
  std::map<std::string, std::string> files = ProgramFiles();
  EXPECT_EQ(files["skins/readme.txt"], "new readme");
  EXPECT_EQ(files["Setting.dll"], "new page");
  EXPECT_EQ(files.count("skins/README.TXT"), 0u);
  EXPECT_EQ(files.count("setting.DLL"), 0u);

  // Two entries that name one file (for Windows too, which drops a name's trailing dots and
  // spaces): which would win is no choice to make; the archive is refused, naming the entry.
  struct Case {
    const char* second;
    std::u16string reason;
  } cases[] = {
      {"SETTING.DLL", u"(a second entry for one file: SETTING.DLL)"},
      {"Setting.dll.", u"(a name ending in a dot or a space: Setting.dll.)"},
  };
  for (const Case& c : cases) {
    Publish("1.11", false);
    server_.Set("/UpdateFiles.7z", {200, tools::PackArchive({{PackEntry::Kind::kFile, "Setting.dll", "first", "", 0644},
                                                              {PackEntry::Kind::kFile, c.second, "second", "", 0644}}),
                                    -1, -1});
    files = ProgramFiles();
    TestDialog dialog(clock_, options_);
    ASSERT_TRUE(dialog.Create());
    ASSERT_TRUE(RunUntil([&] { return dialog.WorkerDone(); })) << c.second;
    EXPECT_TRUE(dialog.InstallFailed()) << c.second;
    EXPECT_EQ(ProgramFiles(), files) << c.second;
    const std::vector<std::u16string> log = dialog.StatusLog();
    EXPECT_NE(std::find(log.begin(), log.end(), u"Update failed: the archive was refused " + c.reason), log.end())
        << c.second;
  }
}

// The programs never set a locale: names beyond ASCII install all the same.
TEST_F(UpdaterTest, NamesBeyondAsciiInstall) {
  Publish("1.10", false);
  server_.Set("/UpdateFiles.7z", {200, tools::PackArchive({{PackEntry::Kind::kFile, "skins/über.txt", "umlaut", "", 0644},
                                                            {PackEntry::Kind::kFile, "日本/readme.txt", "kanji", "", 0644}}),
                                  -1, -1});
  TestDialog dialog(clock_, options_);
  ASSERT_TRUE(dialog.Create());
  ASSERT_TRUE(RunUntil([&] { return dialog.WorkerDone(); }));
  EXPECT_TRUE(dialog.Installed());
  const std::map<std::string, std::string> files = ProgramFiles();
  EXPECT_EQ(files.count("skins/über.txt") ? files.at("skins/über.txt") : "", "umlaut");
  EXPECT_EQ(files.count("日本/readme.txt") ? files.at("日本/readme.txt") : "", "kanji");
  EXPECT_EQ(files.at("skins/bk.bmp"), "old picture");  // merged into the folder that was there
}

TEST_F(UpdaterTest, WithoutAConnectionTheStepsStillStartSilently) {
  Publish("1.10");
  server_.Stop();
  TestDialog dialog(clock_, options_);
  ASSERT_TRUE(dialog.Create());
  ASSERT_TRUE(RunUntil([&] { return dialog.Step() == 1; }));
  EXPECT_FALSE(dialog.UpdateNeeded());
  const std::vector<std::u16string> log = dialog.StatusLog();
  for (std::u16string_view text : {u"Check VersionFile", u"Compare Version", u"Check Firmware Version"})
    EXPECT_NE(std::find(log.begin(), log.end(), text), log.end()) << U8(text);
  EXPECT_TRUE(boxes_.Boxes().empty());
}

TEST_F(UpdaterTest, AMissingFileIsReportedInABox) {
  Publish("1.10");
  server_.Set("/UpdateFiles.7z", {404, "gone", -1, -1});
  const auto before = ProgramFiles();
  TestDialog dialog(clock_, options_);
  ASSERT_TRUE(dialog.Create());
  ASSERT_TRUE(RunUntil([&] { return dialog.WorkerDone(); }));
  ASSERT_EQ(boxes_.Boxes().size(), 1u);
  EXPECT_EQ(boxes_.Boxes()[0].text, u"Create file failed!");
  EXPECT_EQ(ProgramFiles(), before);
  EXPECT_FALSE(fs::exists(dir_.path() / "appdata/Brontell/Quellmark/Update/UpdateFiles.7z"));
}

TEST_F(UpdaterTest, ClosingTheWindowEndsATricklingDownloadAndLeavesTheFolderAsItWas) {
  Publish("1.10");
  // Three bytes a second: slow enough to take hours, fast enough for the low-speed limit.
  server_.Set("/UpdateFiles.7z", {200, update_, -1, -1, 3});
  FakeAgent agent;
  ASSERT_TRUE(agent.Make(u"PX4_HID"));
  const auto before = ProgramFiles();
  bool ended = false;
  {
    TestDialog dialog(clock_, options_);
    ASSERT_TRUE(dialog.Create());
    ASSERT_TRUE(RunUntil([&] { return server_.Requests() == 2; }));
    dialog.DestroyWindow();
    ended = RunUntil([&] { return dialog.WorkerDone(); });
    server_.Stop();  // a worker that did not stop ends all the same
  }
  EXPECT_TRUE(ended);
  EXPECT_EQ(ProgramFiles(), before);
  EXPECT_TRUE(IsWindow(agent.m_hWnd));
  EXPECT_TRUE(launcher_.Started().empty());
  EXPECT_TRUE(boxes_.Boxes().empty());
  EXPECT_FALSE(fs::exists(dir_.path() / "appdata/Brontell/Quellmark/Update"));
}

TEST_F(UpdaterTest, AVersionArchiveBeyondItsLimitsIsRefusedWhole) {
  std::string padded = VersionXml("1.10");
  padded.insert(padded.find("</VERSIONINFO>"), "<!--" + std::string(size_t{5} << 20, ' ') + "-->");
  std::vector<PackEntry> many = {{PackEntry::Kind::kFile, "Version.xml", VersionXml("1.10"), "", 0644}};
  for (int i = 0; i < 12; ++i) many.push_back({PackEntry::Kind::kFile, "note" + std::to_string(i) + ".txt", "n", "", 0644});
  struct Case {
    const char* name;
    std::vector<PackEntry> entries;
    std::u16string reason;
  } cases[] = {
      {"a large description", {{PackEntry::Kind::kFile, "Version.xml", padded, "", 0644}}, u"too large: Version.xml"},
      {"many entries", many, u"too many entries"},
  };
  const auto before = ProgramFiles();
  for (const Case& c : cases) {
    Publish("1.10");
    server_.Set("/Version.7z", {200, tools::PackArchive(c.entries), -1, -1});
    TestDialog dialog(clock_, options_);
    ASSERT_TRUE(dialog.Create());
    ASSERT_TRUE(RunUntil([&] { return dialog.WorkerDone(); })) << c.name;
    EXPECT_FALSE(dialog.UpdateNeeded()) << c.name;
    EXPECT_TRUE(ProgramFiles() == before) << c.name;  // (not printed: a case is megabytes)
    EXPECT_FALSE(fs::exists(dir_.path() / "appdata/Brontell/Quellmark/Update/Version")) << c.name;
    const std::vector<std::u16string> log = dialog.StatusLog();
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const std::u16string& text) {
      return text.starts_with(u"Update failed: the archive was refused (") && text.find(c.reason) != std::u16string::npos;
    })) << c.name;
  }
}

// A version file cut at its cap is reported in the box and, as every failure, on the button.
TEST_F(UpdaterTest, AVersionDownloadCutAtItsCapSaysWhyOnTheButton) {
  const std::string nineMiB(size_t{9} << 20, 'v');
  for (int64_t declared : {int64_t{-1}, LoopbackRoute::kNoLength}) {
    Publish("1.10");
    server_.Set("/Version.7z", {200, nineMiB, declared, -1});
    const size_t boxes = boxes_.Boxes().size();
    TestDialog dialog(clock_, options_);
    ASSERT_TRUE(dialog.Create());
    ASSERT_TRUE(RunUntil([&] { return dialog.Step() == 1; })) << declared;
    EXPECT_FALSE(dialog.UpdateNeeded()) << declared;
    ASSERT_EQ(boxes_.Boxes().size(), boxes + 1) << declared;
    EXPECT_EQ(boxes_.Boxes().back().text, u"Create file failed!");
    const std::u16string reason = u"Update failed: download failed (file too large)";
    const std::vector<std::u16string> log = dialog.StatusLog();
    EXPECT_NE(std::find(log.begin(), log.end(), reason), log.end()) << declared;
    EXPECT_EQ(dialog.StatusButton().Text(), reason) << declared;
  }
}

TEST_F(UpdaterTest, AClosedPassStopsBeforeTheFirstCloseOrRestartsWhatItClosed) {
  struct Case {
    const char* name;
    std::u16string pauseAt;  // the dialog goes in the worker's pause after this status text
    bool onFirstClose;       // or while the first agent closes
    bool pb8Closed;
    bool px4Closed;
    bool installed;
  } cases[] = {
      {"before the first close", u"Close AP && HID", false, false, false, false},
      {"while closing", u"", true, true, false, false},
      {"while copying", u"Copy File", false, true, true, true},
  };
  const std::vector<std::string> restart = {"PB8HID", "PW6HID", "PL3HID", "PX4HID", "Quellmark VOX Software"};
  for (const Case& c : cases) {
    Publish("1.10");
    const auto before = ProgramFiles();
    const size_t startedBefore = launcher_.Started().size();
    FakeAgent pb8;
    FakeAgent px4;
    ASSERT_TRUE(pb8.Make(u"PB8_HID"));
    ASSERT_TRUE(px4.Make(u"PX4_HID"));
    {
      TestDialog dialog(clock_, options_);
      if (c.onFirstClose) pb8.onClose = [&] { dialog.DestroyWindow(); };
      std::optional<StatusGate> gate;
      if (!c.pauseAt.empty()) gate.emplace(clock_, dialog, c.pauseAt);
      ASSERT_TRUE(dialog.Create());
      if (gate) {
        ASSERT_TRUE(RunUntil([&] { return gate->Reached(); })) << c.name;
        dialog.DestroyWindow();
        gate->Release();
      }
      ASSERT_TRUE(RunUntil([&] { return dialog.WorkerDone(); })) << c.name;
      pb8.onClose = nullptr;
    }
    EXPECT_EQ(!IsWindow(pb8.m_hWnd), c.pb8Closed) << c.name;
    EXPECT_EQ(!IsWindow(px4.m_hWnd), c.px4Closed) << c.name;
    EXPECT_EQ(ProgramFiles() != before, c.installed) << c.name;
    if (c.installed) {
      EXPECT_EQ(ProgramFiles().at("Setting.dll"), "new page") << c.name;
    }
    const std::vector<std::vector<std::string>> all = launcher_.Started();
    const std::vector<std::string> started =
        Names(std::vector<std::vector<std::string>>(all.begin() + static_cast<ptrdiff_t>(startedBefore), all.end()));
    EXPECT_EQ(started, c.pb8Closed ? restart : std::vector<std::string>{}) << c.name;
    EXPECT_FALSE(fs::exists(dir_.path() / "appdata/Brontell/Quellmark/Update")) << c.name;
    EXPECT_TRUE(boxes_.Boxes().empty()) << c.name;
  }
}

// A program whose WM_CLOSE never returns: closing the dialog does not wait for it, and since it
// never took its close, it is not started again.
TEST_F(UpdaterTest, AProgramThatDoesNotAnswerItsCloseDoesNotHoldUpTheDialogsClose) {
  Publish("1.10");
  HungAgent hung(u"PB8_HID");
  {
    TestDialog dialog(clock_, options_);
    ASSERT_TRUE(dialog.Create());
    ASSERT_TRUE(RunUntil([&] { return hung.Entered(); }));
    // The send's time-out is 10 s: the worker must end within a second of the close without it.
    const Milliseconds stop = clock_.Now();
    dialog.DestroyWindow();
    const bool ended = RunUntil([&] { return dialog.WorkerDone(); }, stop + Milliseconds(1000));
    EXPECT_TRUE(ended) << "the worker still waits with the clock a second past the close";
    if (!ended) {
      ASSERT_TRUE(RunUntil([&] { return dialog.WorkerDone(); }));
    }
    EXPECT_FALSE(dialog.Installed());
  }
  EXPECT_TRUE(launcher_.Started().empty());
  EXPECT_FALSE(fs::exists(dir_.path() / "appdata/Brontell/Quellmark/Update"));
}

TEST_F(UpdaterTest, AgentsPresentAtStartDecideByTheirFirmware) {
  struct Case {
    const char* name;
    bool agent;
    std::optional<WPARAM> answer;
    const char* published;
    bool needed;
  } cases[] = {
      {"older firmware", true, 0x0105, "106", true},
      {"same firmware", true, 0x0106, "106", false},
      {"hex digits", true, 0x010A, "109", false},
      {"never answered", true, std::nullopt, "106", true},
      {"never answered, nothing above 0", true, std::nullopt, "0", false},
      {"no agent", false, 0x0100, "106", false},
  };
  for (const Case& c : cases) {
    Publish("1.9", true, c.published);
    FakeAgent agent;
    if (c.agent) agent.Make(u"PX4_HID");
    TestDialog dialog(clock_, options_);
    ASSERT_TRUE(dialog.Create());
    if (c.answer) dialog.PostMessageW(WM_FIRMWARE_VERSION, *c.answer, 3);
    ASSERT_TRUE(RunUntil([&] { return dialog.WorkerDone(); })) << c.name;
    EXPECT_EQ(dialog.UpdateNeeded(), c.needed) << c.name;
    if (c.answer && c.agent) {
      EXPECT_EQ(dialog.Firmware(kPX4), static_cast<int32_t>(*c.answer)) << c.name;
    }
  }
}

TEST_F(UpdaterTest, FirmwareUpdatersThatFailOrForgetTheNextStepDoNotStopTheSteps) {
  server_.Stop();
  TestDialog dialog(clock_, options_);
  ASSERT_TRUE(dialog.Create());
  ASSERT_TRUE(RunUntil([&] { return launcher_.Started().size() == 1; }));
  // The first updater ends without posting: the step comes anyway, after the grace.
  launcher_.Exit(launcher_.IdOf(0), 0);
  ASSERT_TRUE(RunUntil([&] { return launcher_.Started().size() == 2; }));
  EXPECT_EQ(dialog.Step(), 2);
  // The others cannot even start: each next step is posted at once.
  launcher_.FailStarts(true);
  dialog.PostMessageW(WM_UPDATER_NEXT_STEP);
  ASSERT_TRUE(RunUntil([&] { return dialog.Step() == 5; }));
  EXPECT_EQ(Names(launcher_.Started()),
            (std::vector<std::string>{"FWUpdate_PW6", "FWUpdate_PL3", "FWUpdate_PX4", "FWUpdate_PB8", "PB8HID", "PW6HID",
                                      "PL3HID", "PX4HID", "Quellmark VOX Software"}));
  // The answer of an updater that did post is not doubled by its end.
  EXPECT_EQ(dialog.Step(), 5);
}

TEST_F(UpdaterTest, KeysAndSystemCommandsNeverEndTheDialogAndASecondStartEndsAtOnce) {
  server_.Stop();
  TestDialog dialog(clock_, options_);
  ASSERT_TRUE(dialog.Create());
  for (UINT message : {WM_KEYDOWN, WM_KEYUP})
    for (WPARAM key : {VK_RETURN, VK_ESCAPE}) {
      MSG msg;
      msg.hwnd = dialog.m_hWnd;
      msg.message = message;
      msg.wParam = key;
      EXPECT_TRUE(dialog.PreTranslateMessage(&msg));
    }
  dialog.SendMessageW(WM_SYSCOMMAND, 0x10, 0);
  EXPECT_EQ(dialog.cancels, 0);

  test::TempDir runtime;
  test::ScopedEnv runtimeEnv("QUELLMARK_RUNTIME", runtime.path().c_str());
  NamedMutex running(kUpdaterMutexName);
  ASSERT_FALSE(running.AlreadyExists());
  CKeyBoardTestApp second(options_);
  EXPECT_FALSE(second.InitInstance());
  EXPECT_EQ(FindWindowW(u"Software Update"), dialog.m_hWnd);  // no second window
}

}  // namespace
}  // namespace qm
