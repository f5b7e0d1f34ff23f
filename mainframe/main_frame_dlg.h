// CMainFrameDlg: the suite's visible window, a frameless skinned dialog that hosts one device page
// library at a time and routes its messages to it; CMainFrameApp: the program around it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "agents/core/suite_messages.h"
#include "mainframe/page_api.h"
#include "mainframe/switch_device.h"
#include "platform/win/afx.h"
#include "platform/win/dynamic_library.h"
#include "platform/win/named_mutex.h"

namespace qm {

// The frame's own messages and commands (those between the programs are in suite_messages.h).
inline constexpr win::UINT WM_TRAY_NOTIFY = 0x4C8;
inline constexpr win::UINT WM_FRAME_SHOW = 0x6000;
inline constexpr win::UINT WM_FRAME_HIDE = 0x6001;
inline constexpr win::UINT ID_TRAY_OPEN = 0x6000;
inline constexpr win::UINT ID_TRAY_EXIT = 0x6002;
inline constexpr uint32_t IDR_MAINFRAME = 133;
// The page library's file, joined from its base name and extension.
inline constexpr std::u16string_view kPageLibraryName = u"Setting";
inline constexpr std::u16string_view kPageLibraryExtension = u".dll";

// The display numbers the position limits look at, and the sizes from which a frame that leaves
// the desktop is put back in its middle.
inline constexpr win::DWORD kMaxDisplays = 255;
inline constexpr int32_t kRecentreWidth = 1000;
inline constexpr int32_t kRecentreHeight = 650;

// The page library loaded into the frame and its bound exports (null when missing).
struct DevicePage {
  win::HMODULE module = 0;
  PFN_InitialPageInfo InitialPageInfo = nullptr;
  PFN_SetPreAndNextDev SetPreAndNextDev = nullptr;
  PFN_UnIntialPageInfo UnIntialPageInfo = nullptr;
  PFN_ProcessFunction ProcessFunction = nullptr;
  PFN_ProcessParentDef ProcessParentDef = nullptr;
  PFN_DllPreTranslateMessage DllPreTranslateMessage = nullptr;
  PFN_ZR410EXIT ZR410EXIT = nullptr;
  // Every entry empty; the library (if any) is not freed.
  void ClearEntries();
};

// Loads drive and directory of `folder` + "Setting.dll" (a last component without a trailing
// separator is taken as a file name and dropped) and binds the seven exports. Only a full path is
// loaded: a folder that is empty or relative loads nothing. A library loaded before is not freed.
void LoadDevicePage(std::u16string_view folder, DevicePage& page);

// The rectangle of display n (EnumDisplayDevices and its current settings); all 0 when there is none.
win::RECT GetMonitorRect(win::DWORD n);

// What the program hands the dialog (tests hand their own).
struct MainFrameOptions {
  // The frame's folder, with a trailing separator; empty: the program's own.
  std::u16string frameFolder;
  // Ends the process at once (the updater's close); the default is ExitAtOnce (exit_at_once.h).
  std::function<void(int)> exitProcess;
  // When not empty, a PNG of the frame is written here after each paint while it is shown.
  std::u16string snapshotPath;
};

class CMainFrameDlg : public win::CDialog {
 public:
  // Template 102: an empty popup dialog, visible, application-window style, 320 x 200 units.
  static const win::DLGTEMPLATE kTemplate;

  // Reads the device list.
  explicit CMainFrameDlg(MainFrameOptions options = {});
  ~CMainFrameDlg() override;

  // Every message of the frame's thread: the page's hook first, then Escape and Enter are swallowed.
  win::BOOL PreTranslateMessage(win::MSG* msg) override;

  // Switches the page to the device at the index (-1 does nothing).
  void SwitchDevice(int32_t index);
  // Tells the page the previous and next plugged devices.
  void UpdatePrevNextDevice();
  // Show, hide and the tray callback.
  void OnTrayOpen();
  win::LRESULT OnHideToTray(win::WPARAM wParam, win::LPARAM lParam);
  win::LRESULT OnTrayNotify(win::WPARAM wParam, win::LPARAM lParam);
  void OnTrayExit();
  void LoadSkin();

  CSwitchDevice& Devices() { return m_switchDevice; }
  const DevicePage& Page() const { return m_page; }
  const std::u16string& PageFolder() const { return m_pageFolder; }
  const std::u16string& FrameFolder() const { return m_frameFolder; }
  uint8_t FirstPage() const { return m_firstPage; }
  uint8_t Shown() const { return m_shown; }
  win::SIZE SkinSize() const { return {m_skinWidth, m_skinHeight}; }
  const std::u16string& DebugName() const { return m_debugName; }

 protected:
  win::BOOL OnInitDialog() override;
  win::LRESULT WindowProc(win::UINT message, win::WPARAM wParam, win::LPARAM lParam) override;
  // The routing of everything that reaches default processing (the page's two handlers, WM_CLOSE,
  // WM_DEVICE_PLUG).
  win::LRESULT DefWindowProc(win::UINT message, win::WPARAM wParam, win::LPARAM lParam) override;
  void OnDestroy() override;

 private:
  void OnPaint();
  void OnWindowPosChanging(win::WINDOWPOS* pos);
  void OnDevicePlug(win::WPARAM wParam, win::LPARAM lParam);
  // The agent window named in "FrameStrings.xml"; 0 when it is not there or no name is given.
  win::HWND AgentWindow() const;
  void PostToAgent(win::UINT message, win::WPARAM wParam, win::LPARAM lParam) const;
  void UnloadPage();
  void HostPage();

  MainFrameOptions m_options;
  CSwitchDevice m_switchDevice;
  DevicePage m_page;
  std::u16string m_frameFolder;
  std::u16string m_pageFolder;
  uint8_t m_firstPage = 0;
  std::u16string m_debugName;
  win::DWORD m_savedExStyle = 0;
  int32_t m_skinWidth = 0;
  int32_t m_skinHeight = 0;
  uint8_t m_shown = 0;
  win::HICON m_icon = 0;
  bool m_inPositionLimits = false;
};

class CMainFrameApp : public win::CWinAppEx {
 public:
  explicit CMainFrameApp(MainFrameOptions options = {}) : options_(std::move(options)) {}
  // Single instance: a second start asks the first to show itself and ends; otherwise the frame
  // runs modally. FALSE in both cases (the program then ends).
  win::BOOL InitInstance() override;
  int ExitInstance() override;

 private:
  MainFrameOptions options_;
  std::unique_ptr<win::NamedMutex> mutex_;
};

}  // namespace qm
