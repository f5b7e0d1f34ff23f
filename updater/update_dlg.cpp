#include "updater/update_dlg.h"

#include <unistd.h>

#include "agents/core/xml/xml_value.h"
#include "mainframe/frame_skin.h"
#include "platform/win/debug_log.h"
#include "platform/win/file_operation.h"
#include "platform/win/files.h"
#include "platform/win/ini.h"
#include "platform/win/message_box.h"
#include "platform/win/shell_folders.h"
#include "platform/win/text.h"

namespace qm {

using namespace win;

CXmlDoc g_xmlStrings;
CXmlDoc g_xmlVersion;
CXmlDoc g_xmlNewVersion;

namespace {

constexpr uint32_t kIconResource = 128;
constexpr int kFrameCount = 9;
constexpr POINT kFrameOrigin{124, 65};
// How long the worker's pauses and a firmware updater's watcher wait at a time before they look
// whether the dialog goes.
constexpr Milliseconds kWatchSlice{250};

std::u16string OwnProgramFolder() {
  const std::u16string program = GetModuleFileName();
  const size_t cut = program.find_last_of(u"/\\");
  return cut == std::u16string::npos ? std::u16string() : program.substr(0, cut + 1);
}

}  // namespace

const DLGTEMPLATE CKeyBoardTestDlg::kTemplate{WS_POPUP | WS_VISIBLE, WS_EX_APPWINDOW, 220, 120};

CKeyBoardTestDlg::CKeyBoardTestDlg(UpdaterOptions options) : CDialog(kTemplate), m_options(std::move(options)) {
  if (m_options.launcher) {
    m_launcher = m_options.launcher;
  } else {
    m_ownLauncher = std::make_unique<PosixProcessLauncher>();
    m_launcher = m_ownLauncher.get();
  }
}

CKeyBoardTestDlg::~CKeyBoardTestDlg() {
  m_stopping = true;
  const bool started = m_worker.joinable();
  if (started) m_worker.join();
  for (std::thread& watcher : m_watchers)
    if (watcher.joinable()) watcher.join();
  // Closed before the last step: what the pass closed runs again, and its work files go.
  if (started && m_step.load() <= 4) {
    if (m_suiteClosed.load())
      RestartSuite();
    else
      RemoveWorkFiles();
  }
  m_btnStatus.DestroyWindow();
  DestroyWindow();
  if (m_icon) DestroyIcon(m_icon);
}

BOOL CKeyBoardTestDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  m_windowThread = std::this_thread::get_id();
  SetWindowTextW(kUpdaterTitle);
  m_icon = LoadIconW(kIconResource);
  SetIcon(m_icon, TRUE);
  SetIcon(m_icon, FALSE);
  SetWorkFolder();
  LoadFrameDocument(g_xmlStrings, m_programFolder, u"UPStrings.xml");
  LoadFrameDocument(g_xmlVersion, m_programFolder, kVersionFile);
  // Each firmware updater's required version, as text; an agent's answer replaces it.
  for (int model = 0; model < kModelCount; ++model) {
    const std::u16string info = m_programFolder + u"FWUpdate\\info_" + std::u16string(kModelCodes[model]) + u".ini";
    std::lock_guard<std::mutex> guard(m_mutex);
    m_firmwareText[model] = GetPrivateProfileString(u"RequireVer", u"Firmware", u"", 4096, info);
  }
  for (int model = 0; model < kModelCount; ++model) {
    if (HWND agent = FindWindowW(kAgentTitles[model])) {
      m_present[model] = true;
      ::qm::win::PostMessageW(agent, WM_FIRMWARE_VERSION, 0, 0);
    }
  }
  LoadSkin();
  SetTimer(kAnimationTimer, 100);
  SetTimer(kStartWorkerTimer, Paced(5000));
  return TRUE;
}

void CKeyBoardTestDlg::SetWorkFolder() {
  m_programFolder = m_options.programFolder.empty() ? OwnProgramFolder() : m_options.programFolder;
  // The program's own folder becomes the current one (a test's folder is only read from).
  if (m_options.programFolder.empty() && chdir(ToPosixPath(m_programFolder).c_str()) != 0)
    DebugPrintf("Update: cannot enter the program folder\n");
  const std::optional<std::u16string> appData = GetAppDataFolder();
  m_workFolder = appData ? *appData + u"\\Brontell\\" : m_programFolder;
}

void CKeyBoardTestDlg::LoadSkin() {
  LoadFrameDocument(m_xmlSkins, m_programFolder, u"UPSkins.xml");
  CXmlDoc buttons;
  LoadFrameDocument(buttons, m_programFolder, u"UPButtons.xml");
  // The background and the nine frames may name one file: it is decoded once, for all of them.
  CSkinPictures pictures;
  SIZE size;
  m_background = pictures.Load(m_programFolder + u"UPSkins\\" + GetXmlValue(m_xmlSkins, u"MAIN", u"NORMAL"), &size);
  if (m_background->m_hObject) MoveWindow(0, 0, size.cx, size.cy);
  RECT rect;
  if (!ParseSkinRect(GetXmlValue(buttons, u"MAIN", u"BUTTON_STATUS"), &rect)) rect = {};
  m_btnStatus.Create(u"", WS_CHILD | WS_VISIBLE | BS_OWNERDRAW, rect, this, 0);
  m_btnStatus.SetBitmaps(rect.left, rect.top, rect.right, rect.bottom, *m_background, *m_background, *m_background,
                         *m_background);
  m_btnStatus.SetFontName(u"Orbitron");
  m_btnStatus.SetText(u"", 0);
  LoadFrameDocument(m_xmlLoading, m_programFolder, u"Skins_Loading.xml");
  for (int n = 1; n <= kFrameCount; ++n)
    m_frames[n - 1] = pictures.Load(m_programFolder + u"Skins_Loading\\" +
                                    GetXmlValue(m_xmlLoading, u"MAIN", u"NORMAL_" + Utf8ToUtf16(std::to_string(n))));
}

void CKeyBoardTestDlg::OnPaint() {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(m_hWnd, &ps);
  RECT client;
  GetClientRect(&client);
  HDC memory = CreateCompatibleDC(dc);
  const HBITMAP background = m_background ? m_background->m_hObject : 0;
  const HGDIOBJ old = SelectObject(memory, background ? background : GetCurrentBitmap(memory));
  if (background) BitBlt(dc, 0, 0, client.right, client.bottom, memory, 0, 0, SRCCOPY);
  const CBitmap* frame = m_frames[static_cast<size_t>(m_frame)].get();
  BITMAP info;
  if (frame && frame->GetBitmap(&info)) {
    SelectObject(memory, frame->m_hObject);
    BitBlt(dc, kFrameOrigin.x, kFrameOrigin.y, std::min(info.bmWidth, client.right - kFrameOrigin.x),
           std::min(info.bmHeight, client.bottom - kFrameOrigin.y), memory, 0, 0, SRCCOPY);
  }
  SelectObject(memory, old);
  DeleteDC(memory);
  EndPaint(m_hWnd, &ps);
}

BOOL CKeyBoardTestDlg::PreTranslateMessage(MSG* msg) {
  // The keyboard never ends the dialog.
  if ((msg->message == WM_KEYDOWN || msg->message == WM_KEYUP) && (msg->wParam == VK_RETURN || msg->wParam == VK_ESCAPE))
    return TRUE;
  return CDialog::PreTranslateMessage(msg);
}

LRESULT CKeyBoardTestDlg::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_FIRMWARE_VERSION:
      OnFirmwareVersion(wParam, lParam);
      break;
    case WM_UPDATER_NEXT_STEP:
      OnNextStep();
      break;
    case WM_UPDATER_STATUS:
      UpdateStatusCaption();
      return 0;
    case WM_UPDATER_FIRMWARE_ENDED:
      OnFirmwareEnded(wParam);
      return 0;
    case WM_SYSCOMMAND:
      if (wParam >= 0x10 && wParam <= 0x1F) return 0;
      break;
    case WM_PAINT:
      OnPaint();
      return 0;
    case WM_QUERYDRAGICON:
      return static_cast<LRESULT>(m_icon);
    case WM_ERASEBKGND:
      return TRUE;
    case WM_LBUTTONDOWN:
      // The frameless dialog is dragged by all of it.
      PostMessageW(WM_NCLBUTTONDOWN, HTCAPTION, lParam);
      return DefWindowProc(message, wParam, lParam);
    default:
      break;
  }
  return CDialog::WindowProc(message, wParam, lParam);
}

void CKeyBoardTestDlg::OnFirmwareVersion(WPARAM wParam, LPARAM lParam) {
  const std::optional<ModelIndex> model = ModelOfDeviceKind(lParam);
  if (!model) return;
  // The version is a 16-bit number written in hexadecimal: 0x0105 is "105".
  const WPARAM version = wParam & 0xFFFF;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_firmwareText[*model] = FirmwareText(version);
  }
  m_firmware[*model] = static_cast<int32_t>(version);
}

std::u16string CKeyBoardTestDlg::FirmwareTextOf(ModelIndex model) const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_firmwareText[model];
}

void CKeyBoardTestDlg::OnTimer(UINT_PTR id) {
  switch (id) {
    case kAnimationTimer:
      m_frame = (m_frame + 1) % kFrameCount;
      Invalidate(FALSE);
      return;
    case kStartWorkerTimer:
      KillTimer(id);
      StartWorker();
      return;
    case kCompleteTimer:
      KillTimer(id);
      if (m_installFailed.load()) {
        // The reason stays on the button; nothing was installed to reboot for.
        SetTimer(kCloseTimer, Paced(8000));
        return;
      }
      // The window goes on painting while "Complete." is shown: a timer, not a sleep, ends it.
      ShowStatus(u"Complete.");
      SetTimer(kRebootNoticeTimer, Paced(3000));
      return;
    case kRebootNoticeTimer:
      KillTimer(id);
      ShowStatus(u"Please reboot your computer.");
      SetTimer(kCloseTimer, Paced(8000));
      return;
    case kCloseTimer:
      KillTimer(id);
      PostMessageW(WM_CLOSE);
      return;
    case kFirmwareGraceTimer:
      KillTimer(id);
      if (m_step.load() == m_waitingStep) {
        DebugPrintf("Update: the firmware updater ended without the next step; going on\n");
        PostMessageW(WM_UPDATER_NEXT_STEP);
      }
      return;
    default:
      CDialog::OnTimer(id);
  }
}

std::optional<ProcessId> CKeyBoardTestDlg::StartProgram(const std::u16string& path) {
  const std::optional<std::string> file = ProgramPath(path);
  if (!file) return std::nullopt;
  return m_launcher->Start({*file});
}

void CKeyBoardTestDlg::StartFirmwareUpdater(int step, const std::u16string& path) {
  m_waitingStep = step + 1;
  const std::optional<ProcessId> process = StartProgram(path);
  if (!process) {
    // Nobody would post the next step: go on at once instead of waiting hidden for ever.
    DebugPrintf("Update: cannot start %s\n", Utf16ToUtf8(path).c_str());
    PostMessageW(WM_UPDATER_NEXT_STEP);
    return;
  }
  const HWND self = m_hWnd;
  const Milliseconds timeout = m_options.firmwareTimeout;
  m_watchers.emplace_back([this, self, step, id = *process, timeout] {
    Milliseconds waited{0};
    while (!m_stopping.load()) {
      if (m_launcher->Wait(id, kWatchSlice) || (waited += kWatchSlice) >= timeout) {
        ::qm::win::PostMessageW(self, WM_UPDATER_FIRMWARE_ENDED, static_cast<WPARAM>(step), 0);
        return;
      }
    }
  });
}

void CKeyBoardTestDlg::OnFirmwareEnded(WPARAM step) {
  // The updater posts the next step just before it ends; give that message time to arrive.
  if (m_step.load() == static_cast<int32_t>(step) + 1 && m_waitingStep == static_cast<int32_t>(step) + 1)
    SetTimer(kFirmwareGraceTimer, static_cast<UINT>(m_options.firmwareGrace.count()));
}

void CKeyBoardTestDlg::OnNextStep() {
  ShowWindow(SW_SHOWNORMAL);
  const std::u16string folder = ProgramFolderPath();
  const int32_t step = m_step.load();
  if (step >= 0 && step <= 3) {
    ShowWindow(SW_HIDE);
    static constexpr ModelIndex kOrder[] = {kPW6, kPL3, kPX4, kPB8};
    // The counter moves first: a firmware updater that cannot start posts the next step at once.
    m_step = step + 1;
    StartFirmwareUpdater(step, folder + u"\\FWUpdate\\FWUpdate_" + std::u16string(kModelCodes[kOrder[step]]) + u".exe");
    return;
  }
  if (step == 4) {
    RestartSuite();
    SetTimer(kCompleteTimer, 300);
  }
  m_step = step + 1;
}

void CKeyBoardTestDlg::RestartSuite() {
  // Its pauses are kept even when the dialog goes: the agents come up before the frame.
  auto pause = [this](DWORD milliseconds) { ::qm::win::Sleep(Paced(milliseconds)); };
  const std::u16string folder = ProgramFolderPath();
  for (std::u16string_view agent : {u"PB8HID", u"PW6HID", u"PL3HID", u"PX4HID"}) {
    StartProgram(folder + u"\\" + std::u16string(agent) + u".exe");
    pause(200);
  }
  WritePrivateProfileString(u"Setting", u"AP_ON", u"0", m_workFolder + u"Setting\\profile.ini");
  WritePrivateProfileString(std::nullopt, std::nullopt, std::nullopt, m_workFolder + u"Setting\\profile.ini");
  RemoveWorkFiles();
  pause(2000);
  StartProgram(folder + u"\\Quellmark VOX Software.exe");
}

void CKeyBoardTestDlg::RemoveWorkFiles() {
  DeleteTree(ToPosixPath(m_workFolder + std::u16string(kSeriesFolder) + std::u16string(kUpdateArchive)));
  DeleteTree(ToPosixPath(m_workFolder + std::u16string(kSeriesFolder) + std::u16string(kVersionArchive)));
  Wait(200);
  DeleteFolderTree(Staging());
  Wait(200);
  rmdir(ToPosixPath(Staging()).c_str());
}

std::u16string CKeyBoardTestDlg::ProgramFolderPath() const {
  std::u16string folder = m_programFolder;
  while (!folder.empty() && (folder.back() == u'\\' || folder.back() == u'/')) folder.pop_back();
  return folder;
}

void CKeyBoardTestDlg::OnDestroy() {
  m_stopping = true;
  CDialog::OnDestroy();
  BroadcastUpdateMessage(2);
  // The HID library's monitor is never started by the updater, so there is none to stop here.
}

void CKeyBoardTestDlg::BroadcastUpdateMessage(LPARAM lParam) {
  ::qm::win::PostMessageW(HWND_BROADCAST, RegisterWindowMessageW(kUpdateMessageName), kUpdateMessageWParam, lParam);
}

void CKeyBoardTestDlg::ShowStatus(std::u16string_view text) {
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_statusLog.emplace_back(text);
    m_pendingStatus = std::u16string(text);
  }
  DebugPrintf("Update: %s\n", Utf16ToUtf8(text).c_str());
  // The button belongs to the window's thread: from the worker the text goes there as a message.
  if (std::this_thread::get_id() == m_windowThread)
    UpdateStatusCaption();
  else
    ::qm::win::PostMessageW(m_window, WM_UPDATER_STATUS, 0, 0);
}

void CKeyBoardTestDlg::ShowFailure(std::u16string_view reason) {
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_failureReason = std::u16string(reason);
  }
  // The status log and the debug output carry the whole reason.
  ShowStatus(u"Update failed: " + std::u16string(reason));
}

void CKeyBoardTestDlg::UpdateStatusCaption() {
  std::u16string text;
  std::u16string failure;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    text = m_pendingStatus;
    failure = m_failureReason;
  }
  // The reason of a failure is what the user has to see: later steps do not replace it.
  m_btnStatus.SetText(failure.empty() ? text : FailureCaption(failure), 0);
}

std::u16string CKeyBoardTestDlg::FailureCaption(const std::u16string& reason) const {
  const std::u16string whole = u"Update failed: " + reason;
  if (m_btnStatus.Fits(whole)) return whole;
  const size_t details = reason.find(u" (");
  if (details != std::u16string::npos) {
    const std::u16string shorter = u"Update failed: " + reason.substr(0, details);
    if (m_btnStatus.Fits(shorter)) return shorter;
  }
  return u"Update failed";
}

std::vector<std::u16string> CKeyBoardTestDlg::StatusLog() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_statusLog;
}

UINT CKeyBoardTestDlg::Paced(UINT milliseconds) const {
  return static_cast<UINT>(uint64_t{milliseconds} * m_options.pacePercent / 100);
}

void CKeyBoardTestDlg::Wait(DWORD milliseconds) {
  for (UINT left = Paced(milliseconds); left > 0 && !m_stopping.load();) {
    const UINT slice = std::min(left, static_cast<UINT>(kWatchSlice.count()));
    ::qm::win::Sleep(slice);
    left -= slice;
  }
}

std::u16string CKeyBoardTestDlg::Staging(std::u16string_view name) const {
  std::u16string path = m_workFolder + std::u16string(kStagingFolder);
  if (!name.empty()) path += u"\\" + std::u16string(name);
  return path;
}

uint32_t UpdateThreadProc(void* dialog) {
  static_cast<CKeyBoardTestDlg*>(dialog)->UpdateWorker();
  return 1;
}

void CKeyBoardTestDlg::StartWorker() {
  if (m_worker.joinable()) return;
  m_window = m_hWnd;
  // The platform's default stack: a Windows commit size of 4096 bytes is no stack size here.
  m_worker = std::thread(UpdateThreadProc, this);
}

BOOL CKeyBoardTestApp::InitInstance() {
  auto mutex = std::make_unique<NamedMutex>(kUpdaterMutexName);
  if (mutex->AlreadyExists()) {
    mutex->Release();
    return FALSE;
  }
  mutex_ = std::move(mutex);
  {
    CKeyBoardTestDlg dialog(options_);
    m_pMainWnd = &dialog;
    dialog.DoModal();
    m_pMainWnd = nullptr;
  }
  return FALSE;
}

int CKeyBoardTestApp::ExitInstance() {
  if (mutex_) mutex_->Release();
  mutex_.reset();
  return CWinApp::ExitInstance();
}

}  // namespace qm
