// What the main frame's tests share: a private registry, application-data and frame folder with the
// sample page, installed devices, a skin, and an in-process frame on a headless desktop.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "mainframe/main_frame_dlg.h"
#include "platform/win/clock.h"
#include "platform/win/window.h"
#include "tests/support/test_support.h"

namespace qm::test {

// The bytes of a BMP file of that size: white everywhere, opaque (dark) inside the inner rectangle.
std::string SkinPicture(int32_t width, int32_t height, win::RECT opaque);

// One installed device as the test writes it.
struct SeededDevice {
  std::u16string key;
  std::u16string path;       // registry Path
  int32_t configPlug = 0;    // [Setting] Plug of config.ini
  int32_t userPlug = 0;      // DevicePlug of the user key (a number)
};

class FrameEnvironment {
 public:
  FrameEnvironment();
  ~FrameEnvironment();

  // Writes the machine and user keys and the config file of each device.
  void SeedDevices(const std::vector<SeededDevice>& devices);
  void SetUserPlug(std::u16string_view key, int32_t plug);
  // A folder below the temp folder holding a copy of the sample page; its full path, no trailing slash.
  // (A copy over a page that is loaded would change the library under the program: call it once.)
  std::u16string PageFolder(std::string_view name);
  // Writes the frame folder's three XML files and skins\skin.bmp.
  void WriteSkin(int32_t width, int32_t height, std::u16string_view agentTitle = u"Agent",
                 std::u16string_view debugName = u"");
  // The sample page's log lines so far (and forgets them).
  std::vector<std::string> TakeLog();

  TempDir dir;
  std::u16string frameFolder;  // with a trailing slash, holding Setting.dll

 private:
  ScopedEnv registry_;
  ScopedEnv appData_;
  ScopedEnv log_;
  ScopedEnv answer_;
};

// A window that records what is posted to it (the agent the frame talks to).
class RecordingWindow {
 public:
  explicit RecordingWindow(std::u16string_view title);
  ~RecordingWindow();
  struct Seen {
    win::UINT message;
    win::WPARAM wParam;
    win::LPARAM lParam;
    bool operator==(const Seen&) const = default;
  };
  std::vector<Seen> Take();
  win::HWND hwnd = 0;
  std::vector<Seen> seen;
};

// The frame on a headless desktop, in this thread.
class FrameTest : public ::testing::Test {
 protected:
  FrameTest();
  ~FrameTest() override;
  // Builds and creates the frame (reads the device list, loads the skin and the page).
  void StartFrame();
  // Dispatches what is waiting through the frame's PreTranslateMessage.
  void Pump();
  std::vector<std::string> PageCalls();

  // A fresh environment (the old one's settings are restored first).
  void ResetEnvironment() {
    env_.reset();
    env_ = std::make_unique<FrameEnvironment>();
  }

  std::unique_ptr<FrameEnvironment> env_ = std::make_unique<FrameEnvironment>();
  win::VirtualClock clock_;
  win::HeadlessBackend* backend_;
  win::Desktop desktop_;
  win::ScopedDesktop scoped_;
  std::vector<int> exits_;
  std::unique_ptr<CMainFrameDlg> frame_;
};

}  // namespace qm::test
