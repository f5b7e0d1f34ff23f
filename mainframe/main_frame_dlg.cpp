/*
 * Runs the suite's single skinned frame dialog. It loads the three skin documents and the skin
 * picture, shapes the window to the picture's region, and hosts one device page module at a time,
 * whose function pointers in m_page see messages before the dialog does. The frame starts hidden
 * as a zero-size tool window: WM_FRAME_SHOW or the tray's Open restores the skin size and the
 * saved extended style, and a close or WM_FRAME_HIDE returns it to that hidden state. Showing and
 * hiding are reported to an agent window found by its title in the strings document. CMainFrameApp
 * allows one frame per named mutex and runs the dialog modally.
 */
#include "mainframe/main_frame_dlg.h"

#include "mainframe/exit_at_once.h"
#include "mainframe/frame_skin.h"
#include "platform/win/debug_log.h"
#include "platform/win/shell_folders.h"

namespace qm {

namespace {

using namespace win;

}  // namespace

const DLGTEMPLATE CMainFrameDlg::kTemplate{WS_POPUP | WS_VISIBLE, WS_EX_APPWINDOW, 320, 200};

// The screen rectangle of display n from its current settings, e.g. position (-1280, 0) at
// 1280x1024 gives {-1280, 0, 0, 1024}; an empty rectangle when display n does not exist or has no
// current settings.
RECT GetMonitorRect(DWORD n) {
  DISPLAY_DEVICEW device;
  DEVMODEW settings;
  if (!EnumDisplayDevicesW(n, &device) || !EnumDisplaySettingsW(device.DeviceName, ENUM_CURRENT_SETTINGS, &settings))
    return {};
  return {settings.dmPosition.x, settings.dmPosition.y,
          settings.dmPosition.x + static_cast<int32_t>(settings.dmPelsWidth),
          settings.dmPosition.y + static_cast<int32_t>(settings.dmPelsHeight)};
}

CMainFrameDlg::CMainFrameDlg(MainFrameOptions options) : CDialog(kTemplate), m_options(std::move(options)) {
  // Ending the process goes through this hook, so a caller can supply its own; by default
  // ExitAtOnce ends it without running destructors.
  if (!m_options.exitProcess) m_options.exitProcess = ExitAtOnce;
}

CMainFrameDlg::~CMainFrameDlg() {
  DestroyWindow();
  if (m_icon) DestroyIcon(m_icon);
}

BOOL CMainFrameDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  m_icon = LoadIconW(IDR_MAINFRAME);
  SetIcon(m_icon, TRUE);
  SetIcon(m_icon, FALSE);
  // An empty frameFolder in the options means the folder of the running executable.
  m_frameFolder = m_options.frameFolder.empty() ? FolderOfPath(GetModuleFileName()) : m_options.frameFolder;
  SetWindowTextW(kMainFrameTitle);
  LoadFrameDocument(g_xmlFrameSkins, m_frameFolder, kFrameSkinsFile);
  LoadFrameDocument(g_xmlFrameButtons, m_frameFolder, kFrameButtonsFile);
  LoadFrameDocument(g_xmlFrameStrings, m_frameFolder, kFrameStringsFile);
  // Kept before LoadSkin replaces the extended style, so that OnTrayOpen can put it back.
  m_savedExStyle = GetExStyle();
  LoadSkin();
  m_firstPage = 1;
  m_switchDevice.SelectByName(m_debugName);
  m_pageFolder = m_frameFolder;
  HostPage();
  return TRUE;
}

void CMainFrameDlg::LoadSkin() {
  const std::u16string skins = m_frameFolder + u"skins\\";
  CBitmap picture;
  // Starts from the current size, because a picture that fails to load leaves size untouched.
  SIZE size{m_skinWidth, m_skinHeight};
  LoadPictureFile(skins + GetFrameString(g_xmlFrameSkins, u"BASE", u"BK_MASK"), picture, &size);
  m_skinWidth = size.cx;
  m_skinHeight = size.cy;
  if (HRGN region = CreateRegionFromBitmap(picture)) {
    // On success the window owns the region; only a refused region is still ours to delete.
    if (!SetWindowRgn(region, TRUE)) DeleteObject(region);
  }
  // Hidden until opened: zero size and a tool window style.
  MoveWindow(0, 0, 0, 0);
  SetWindowLongW(m_hWnd, GWL_EXSTYLE, static_cast<LONG>(WS_EX_TOOLWINDOW));
  m_debugName = GetFrameString(g_xmlFrameSkins, u"DEBUG", u"DEBUG_NAME");
}

void CMainFrameDlg::HostPage() {
  LoadDevicePage(m_pageFolder, m_page);
  if (m_page.InitialPageInfo) {
    m_page.InitialPageInfo(m_hWnd);
    UpdatePrevNextDevice();
  }
}

void CMainFrameDlg::UnloadPage() {
  // The page is told first, while its module is still loaded; module is reset so a second call
  // frees nothing.
  if (m_page.UnIntialPageInfo) m_page.UnIntialPageInfo();
  m_page.ClearEntries();
  if (m_page.module) {
    FreeLibrary(m_page.module);
    m_page.module = 0;
  }
}

void CMainFrameDlg::SwitchDevice(int32_t index) {
  // -1 means no device to switch to.
  if (index == -1) return;
  const std::u16string key = m_switchDevice.GetDeviceKey(index);
  m_switchDevice.SelectByName(key);
  // Key and path are read before UnloadPage, which runs the page's own teardown.
  const std::u16string path = m_switchDevice.GetDevicePath(index);
  UnloadPage();
  m_pageFolder = path + u"\\";
  // Only the page hosted at start counts as the first page in WM_FRAME_VISIBLE.
  m_firstPage = 0;
  HostPage();
}

void CMainFrameDlg::UpdatePrevNextDevice() {
  const std::u16string previous = m_switchDevice.GetPrevDeviceName(-1);
  const std::u16string next = m_switchDevice.GetNextDeviceName(-1);
  // The c_str pointers stay valid only for the length of this call.
  if (m_page.SetPreAndNextDev) m_page.SetPreAndNextDev(previous.c_str(), next.c_str());
}

HWND CMainFrameDlg::AgentWindow() const {
  // No strings file means no agent: an empty title would find whichever window has none.
  const std::u16string title = GetFrameString(g_xmlFrameStrings, u"MAIN", u"HID_WINDOW_NAME");
  return title.empty() ? 0 : FindWindowW(title);
}

void CMainFrameDlg::PostToAgent(UINT message, WPARAM wParam, LPARAM lParam) const {
  if (HWND agent = AgentWindow()) ::qm::win::PostMessageW(agent, message, wParam, lParam);
}

BOOL CMainFrameDlg::PreTranslateMessage(MSG* msg) {
  if (m_page.DllPreTranslateMessage) {
    PAGE_MSG record{msg->hwnd, msg->message, msg->wParam, msg->lParam, msg->time, msg->pt.x, msg->pt.y};
    if (m_page.DllPreTranslateMessage(&record)) return TRUE;
  }
  // Escape and Return are swallowed so they never reach the dialog's own key handling.
  if (msg->message == WM_KEYDOWN && (msg->wParam == VK_ESCAPE || msg->wParam == VK_RETURN)) return TRUE;
  return CDialog::PreTranslateMessage(msg);
}

LRESULT CMainFrameDlg::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_PAINT:
      OnPaint();
      return 0;
    case WM_QUERYDRAGICON:
      // The icon handle itself is the result.
      return static_cast<LRESULT>(m_icon);
    case WM_ERASEBKGND:
    case WM_HELP:
      // Reported as handled, with nothing drawn or shown.
      return TRUE;
    case WM_LBUTTONDOWN:
      // A frameless window is dragged by all of it.
      PostMessageW(WM_NCLBUTTONDOWN, HTCAPTION, lParam);
      return DefWindowProc(message, wParam, lParam);
    case WM_TRAY_NOTIFY:
      return OnTrayNotify(wParam, lParam);
    case WM_FRAME_SHOW:
      OnTrayOpen();
      return 1;
    case WM_FRAME_HIDE:
      return OnHideToTray(wParam, lParam);
    case WM_COMMAND:
      // Only the low word of wParam holds the command id.
      if ((wParam & 0xFFFF) == ID_TRAY_OPEN) {
        OnTrayOpen();
        return 0;
      }
      if ((wParam & 0xFFFF) == ID_TRAY_EXIT) {
        OnTrayExit();
        return 0;
      }
      break;
    case WM_WINDOWPOSCHANGING:
      OnWindowPosChanging(reinterpret_cast<WINDOWPOS*>(lParam));
      return 0;
    default:
      break;
  }
  return CDialog::WindowProc(message, wParam, lParam);
}

LRESULT CMainFrameDlg::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  // These three messages go straight to the dialog and are never offered to the page.
  if (message == 0x5400 || message == 0x4FB || message == WM_USER) return CDialog::DefWindowProc(message, wParam, lParam);
  if (message == WM_CLOSE) {
    // A nonzero lParam means a real exit: the page is told, then the process ends without
    // returning here.
    if (lParam != 0) {
      if (m_page.UnIntialPageInfo) m_page.UnIntialPageInfo();
      m_options.exitProcess(0);
      return 0;
    }
    // Otherwise closing only hides: the agent learns of it and the frame posts itself a hide.
    PostToAgent(WM_FRAME_CLOSING, 0, 0);
    PostMessageW(WM_FRAME_HIDE, 0, 1);
    return 0;
  }
  if (message < WM_USER) {
    // Messages below WM_USER go to the page's parent handler and then to the dialog as well.
    if (m_page.ProcessParentDef) m_page.ProcessParentDef(message, wParam, lParam);
  } else if (message == WM_DEVICE_PLUG) {
    OnDevicePlug(wParam, lParam);
  } else if (m_page.ProcessFunction) {
    m_page.ProcessFunction(message, wParam, lParam);
  }
  return CDialog::DefWindowProc(message, wParam, lParam);
}

void CMainFrameDlg::OnDevicePlug(WPARAM wParam, LPARAM lParam) {
  m_switchDevice.LoadDeviceList();
  UpdatePrevNextDevice();
  const std::u16string key = m_switchDevice.GetDeviceKey(m_switchDevice.CurrentIndex());
  const bool plugged = m_switchDevice.IsDevicePlugged(key) != 0;
  const int32_t result = m_page.ProcessFunction ? m_page.ProcessFunction(WM_DEVICE_PLUG, wParam, plugged ? 1 : 0) : 0;
  // Nothing more happens when the current device is still plugged, or when the page did not answer
  // 1.
  if (plugged || result != 1) return;
  const int32_t index = m_switchDevice.FindIndexByName(key);
  // The device after the one that left is tried first, then the one before it; with neither, the
  // agent is told instead.
  std::u16string name = m_switchDevice.GetNextDeviceName(index);
  if (name.empty()) name = m_switchDevice.GetPrevDeviceName(index);
  const int32_t next = m_switchDevice.FindIndexByName(name);
  if (next >= 0)
    SwitchDevice(next);
  else
    PostToAgent(WM_FRAME_VISIBLE, m_firstPage, lParam);
}

void CMainFrameDlg::OnDestroy() {
  CDialog::OnDestroy();
  UnloadPage();
}

void CMainFrameDlg::OnPaint() {
  if (IsIconic()) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(m_hWnd, &ps);
    SendMessageW(WM_ICONERASEBKGND, static_cast<WPARAM>(dc), 0);
    RECT client;
    GetClientRect(&client);
    SIZE icon{32, 32};
    GetIconSize(m_icon, &icon);
    // Centres the icon, rounding up: a 100-pixel-wide client and a 32-pixel icon give x = 69 / 2 =
    // 34.
    DrawIcon(dc, (client.right - icon.cx + 1) / 2, (client.bottom - icon.cy + 1) / 2, m_icon);
    EndPaint(m_hWnd, &ps);
    return;
  }
  // Not iconic: the page's parent handler and the dialog paint; a snapshot is then taken only
  // while the frame is shown.
  DefWindowProc(WM_PAINT, 0, 0);
  if (!m_options.snapshotPath.empty() && m_shown) SnapshotWindowPng(m_hWnd, m_options.snapshotPath);
}

void CMainFrameDlg::OnTrayOpen() {
  if (!m_shown) {
    m_shown = 1;
    ShowWindow(SW_HIDE);
    MoveWindow(0, 0, m_skinWidth, m_skinHeight);
    SetWindowLongW(m_hWnd, GWL_EXSTYLE, static_cast<LONG>(m_savedExStyle));
    ShowWindow(SW_SHOWNORMAL);
    SetWindowPos(HWND_TOP, 0, 0, m_skinWidth, m_skinHeight, SWP_SHOWWINDOW);
    CenterWindow(GetDesktopWindow());
    PostMessageW(WM_NULL);
  }
  // Reported with lParam 1 even when the frame was already shown.
  PostToAgent(WM_FRAME_VISIBLE, m_firstPage, 1);
}

LRESULT CMainFrameDlg::OnHideToTray(WPARAM wParam, LPARAM lParam) {
  EnumChildWindows(
      m_hWnd,
      [](HWND child, LPARAM) {
        // Any child whose class name holds the standard dialog class is asked to cancel, so open
        // sub-dialogs close before hiding.
        if (GetClassNameW(child).find(u"#32770") != std::u16string::npos)
          ::qm::win::PostMessageW(child, WM_COMMAND, IDCANCEL, 0);
        return TRUE;
      },
      0);
  m_shown = 0;
  ShowWindow(SW_HIDE);
  MoveWindow(0, 0, 0, 0);
  SetWindowLongW(m_hWnd, GWL_EXSTYLE, static_cast<LONG>(WS_EX_TOOLWINDOW));
  if (HWND agent = AgentWindow()) {
    ::qm::win::PostMessageW(agent, WM_FRAME_VISIBLE, m_firstPage, 0);
    ::qm::win::PostMessageW(agent, WM_DEVICE_PLUG, wParam, lParam);
  }
  return 1;
}

void CMainFrameDlg::OnTrayExit() {
  OutputDebugString(std::string_view("HideTrayIcon"));
  // Exit from the tray menu hides the frame to the tray, as WM_FRAME_HIDE with zero arguments
  // does.
  OnHideToTray(0, 0);
}

LRESULT CMainFrameDlg::OnTrayNotify(WPARAM, LPARAM lParam) {
  if (lParam == WM_LBUTTONDBLCLK) {
    OnTrayOpen();
  } else if (lParam == WM_RBUTTONDOWN) {
    ::qm::win::SetForegroundWindow(GetLastActivePopup());
    HMENU menu = CreatePopupMenu();
    AppendMenuW(menu, MF_STRING, ID_TRAY_OPEN, GetFrameString(g_xmlFrameStrings, u"TRAYICON", u"OPEN"));
    SetMenuDefaultItem(menu, ID_TRAY_OPEN, FALSE);
    AppendMenuW(menu, MF_SEPARATOR, 0, u"");
    AppendMenuW(menu, MF_STRING, ID_TRAY_EXIT, GetFrameString(g_xmlFrameStrings, u"TRAYICON", u"EXIT"));
    POINT at;
    GetCursorPos(&at);
    // The choice is not returned: it arrives as WM_COMMAND, which WindowProc routes to OnTrayOpen
    // or OnTrayExit.
    TrackPopupMenu(menu, TPM_LEFTALIGN | TPM_LEFTBUTTON, at.x, at.y, 0, m_hWnd, nullptr);
    PostMessageW(WM_NULL);
    DestroyMenu(menu);
  }
  return 0;
}

void CMainFrameDlg::OnWindowPosChanging(WINDOWPOS* pos) {
  DefWindowProc(WM_WINDOWPOSCHANGING, 0, reinterpret_cast<LPARAM>(pos));
  if (!pos) return;
  int32_t minX = 0, minY = 0, maxX = 0, maxY = 0;
  // The desktop spans from the most negative left and top to the largest right and bottom; a
  // missing display gives an empty rectangle and changes nothing.
  for (DWORD n = 0; n < kMaxDisplays; ++n) {
    const RECT display = GetMonitorRect(n);
    const int32_t x = display.left;
    const int32_t y = display.top;
    const int32_t right = display.right;
    const int32_t bottom = display.bottom;
    if (x < 0 && x < minX) minX = x;
    if (right > 0 && right > maxX) maxX = right;
    if (y < 0 && y < minY) minY = y;
    if (bottom > 0 && bottom > maxY) maxY = bottom;
  }
  if (pos->x < minX) pos->x = minX;
  // E.g. displays spanning -1280 to 1920: x 1800 with width 320 would end at 2120, so x becomes
  // 1600. When the frame is wider than the span, this right clamp wins over the left one.
  if (pos->x + pos->cx > maxX) pos->x = maxX - pos->cx;
  if (pos->y < minY) pos->y = minY;
  if (pos->y + pos->cy > maxY) pos->y = maxY - pos->cy;

  // Putting the frame back moves it again, which comes back here: the second time round only the
  // clamp applies, so a skin larger than the desktop cannot recentre it without end.
  if (m_inPositionLimits) return;
  m_inPositionLimits = true;
  auto recentre = [&](RECT& rect) {
    MoveWindow(0, 0, m_skinWidth, m_skinHeight);
    CenterWindow(GetDesktopWindow());
    GetWindowRect(&rect);
  };
  RECT rect;
  GetWindowRect(&rect);
  if (rect.left < minX && rect.right - rect.left >= kRecentreWidth) recentre(rect);
  // Compares the width with maxX, the right edge of the desktop.
  if (rect.right - rect.left > maxX && rect.right - rect.left >= kRecentreWidth) recentre(rect);
  if (rect.top < minY && rect.bottom - rect.top >= kRecentreHeight) recentre(rect);
  if (rect.bottom - rect.top > maxY && rect.bottom - rect.top >= kRecentreHeight) recentre(rect);
  m_inPositionLimits = false;
}

BOOL CMainFrameApp::InitInstance() {
  if (!CWinAppEx::InitInstance()) return FALSE;
  auto mutex = std::make_unique<NamedMutex>(kMainFrameTitle);
  // A second start opens the running frame through a simulated tray double-click and then quits.
  if (mutex->AlreadyExists()) {
    if (HWND running = FindWindowW(kMainFrameTitle)) ::qm::win::PostMessageW(running, WM_TRAY_NOTIFY, IDR_MAINFRAME, WM_LBUTTONDBLCLK);
    mutex->Release();
    return FALSE;
  }
  mutex_ = std::move(mutex);
  {
    CMainFrameDlg dialog(options_);
    // Cleared before the dialog leaves scope, so m_pMainWnd never points at a destroyed dialog.
    m_pMainWnd = &dialog;
    dialog.DoModal();
    m_pMainWnd = nullptr;
  }
  // FALSE ends the program without a message loop, since the modal loop has already run.
  return FALSE;
}

int CMainFrameApp::ExitInstance() {
  // The mutex is released first, so a new frame can start even while the rest of the teardown is
  // still running.
  mutex_.reset();
  return CWinAppEx::ExitInstance();
}

}  // namespace qm
