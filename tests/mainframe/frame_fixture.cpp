/*
 * Sets up and takes down the frame's test world. FrameEnvironment points the registry,
 * application-data folder and page log at its temporary folder, copies in the sample page, and
 * writes device keys, config files and skin files on request. RecordingWindow reaches its own
 * object through a shared HWND map that is filled as the window is created, and keeps the posted
 * messages from WM_USER up. FrameTest runs the frame on a headless desktop in this thread, with
 * Pump dispatching its messages.
 */
#include "tests/mainframe/frame_fixture.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "mainframe/switch_device.h"
#include "platform/win/graphics.h"
#include "platform/win/ini.h"
#include "platform/win/registry.h"

namespace qm::test {

namespace fs = std::filesystem;
using namespace win;

// The memory DC is deleted before encoding, so the bitmap is no longer selected into a DC when
// EncodeBmp24 reads it; the brushes and bitmap are freed afterwards.
std::string SkinPicture(int32_t width, int32_t height, RECT opaque) {
  HBITMAP bitmap = CreateBitmap32(width, height);
  HDC dc = CreateCompatibleDC(0);
  SelectObject(dc, bitmap);
  HBRUSH white = CreateSolidBrush(RGB(255, 255, 255));
  HBRUSH dark = CreateSolidBrush(RGB(30, 30, 40));
  RECT all{0, 0, width, height};
  FillRect(dc, &all, white);
  FillRect(dc, &opaque, dark);
  DeleteDC(dc);
  std::string bytes = EncodeBmp24(bitmap);
  for (HGDIOBJ object : {bitmap, white, dark}) DeleteObject(object);
  return bytes;
}

FrameEnvironment::FrameEnvironment()
    : registry_("QUELLMARK_REGISTRY", (dir.path() / "registry").c_str()),
      appData_("APPDATA", (dir.path() / "appdata").c_str()),
      log_("QUELLMARK_PAGE_LOG", (dir.path() / "page.log").c_str()),
      answer_("QUELLMARK_PAGE_PLUG_ANSWER", nullptr) {
  // Clears hives cached from an earlier environment, so the registry is read from this
  // environment's folder.
  RegDropCachedHives();
  fs::create_directories(dir.path() / "appdata");
  fs::create_directories(dir.path() / "frame");
  fs::copy_file(QM_SETTING_DLL, dir.path() / "frame" / "Setting.dll");
  frameFolder = dir.prefix() + u"frame/";
}

FrameEnvironment::~FrameEnvironment() { RegDropCachedHives(); }

// For key u"A", writes kDeviceListKey\A under HKLM, DevicePlug under HKCU, and
// appdata/Kalden/A/config.ini. The ASSERT inside returns only from this function, so a failed key
// still lets the caller run on.
void FrameEnvironment::SeedDevices(const std::vector<SeededDevice>& devices) {
  for (const SeededDevice& device : devices) {
    HKEY key = 0;
    const std::u16string path = std::u16string(kDeviceListKey) + u"\\" + device.key;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, path, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
    RegSetString(key, u"Dll", u"Setting.dll");
    RegSetString(key, u"Name", device.key + u" device");
    RegSetString(key, u"Path", device.path);
    RegSetString(key, u"DeviceType", u"Mouse");
    RegSetString(key, u"Software Version", u"1.0.0");
    RegCloseKey(key);
    SetUserPlug(device.key, device.userPlug);
    const fs::path config = dir.path() / "appdata" / "Kalden" / U8(device.key) / "config.ini";
    fs::create_directories(config.parent_path());
    std::ofstream(config) << "[Setting]\r\nFWVersion=1.02\r\nPlug=" << device.configPlug << "\r\n";
  }
  // Runs once after every config.ini is written, so later reads see the new files rather than
  // cached ones.
  FlushProfileCache();
}

void FrameEnvironment::SetUserPlug(std::u16string_view name, int32_t plug) {
  HKEY key = 0;
  const std::u16string path = std::u16string(kDeviceListKey) + u"\\" + std::u16string(name);
  ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, path, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
  // A negative plug is stored as its unsigned bit pattern, for example -1 as 0xFFFFFFFF.
  RegSetDword(key, u"DevicePlug", static_cast<uint32_t>(plug));
  RegCloseKey(key);
}

std::u16string FrameEnvironment::PageFolder(std::string_view name) {
  const fs::path folder = dir.path() / "pages" / std::string(name);
  fs::create_directories(folder);
  std::error_code ec;
  // A failed copy is ignored through ec, so a call repeated on the same name keeps whatever file
  // is already there.
  fs::copy_file(QM_SETTING_DLL, folder / "Setting.dll", fs::copy_options::overwrite_existing, ec);
  return U16(folder.string());
}

void FrameEnvironment::WriteSkin(int32_t width, int32_t height, std::u16string_view agentTitle,
                                 std::u16string_view debugName) {
  dir.Write("frame/FrameSkins.xml", "<Skins><BASE><BK_MASK>skin.bmp</BK_MASK></BASE><DEBUG><DEBUG_NAME>" +
                                        U8(debugName) + "</DEBUG_NAME></DEBUG></Skins>");
  dir.Write("frame/FrameButtons.xml", "<Buttons/>");
  dir.Write("frame/FrameStrings.xml", "<Strings><MAIN><HID_WINDOW_NAME>" + U8(agentTitle) +
                                          "</HID_WINDOW_NAME></MAIN><TRAYICON><OPEN>Open</OPEN><EXIT>Exit</EXIT>"
                                          "</TRAYICON></Strings>");
  dir.Write("frame/skins/skin.bmp", SkinPicture(width, height, RECT{0, 0, width, height}));
}

// Deleting the file after reading means each call returns only lines written since the last one. A
// missing log gives an empty vector.
std::vector<std::string> FrameEnvironment::TakeLog() {
  std::vector<std::string> lines;
  std::ifstream in(dir.path() / "page.log");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  in.close();
  fs::remove(dir.path() / "page.log");
  return lines;
}

namespace {
// WM_CREATE arrives inside CreateWindowExW, before the HWND is returned, so g_creating carries the
// object across. Messages before WM_CREATE find no entry and go unrecorded.
std::mutex g_recordersMutex;
std::map<HWND, RecordingWindow*> g_recorders;
RecordingWindow* g_creating = nullptr;

LRESULT RecordingProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  RecordingWindow* window = nullptr;
  {
    std::lock_guard<std::mutex> guard(g_recordersMutex);
    if (message == WM_CREATE) g_recorders[hwnd] = g_creating;
    if (auto found = g_recorders.find(hwnd); found != g_recorders.end()) window = found->second;
  }
  if (window && message >= WM_USER) window->seen.push_back({message, wParam, lParam});
  return DefWindowProcW(hwnd, message, wParam, lParam);
}
}  // namespace

RecordingWindow::RecordingWindow(std::u16string_view title) {
  g_creating = this;
  hwnd = CreateWindowExW(0, RecordingProc, title, WS_POPUP, 0, 0, 0, 0, 0, nullptr);
  g_creating = nullptr;
}

RecordingWindow::~RecordingWindow() {
  // The entry is erased only after DestroyWindow, so messages sent during destruction still find
  // their window.
  DestroyWindow(hwnd);
  std::lock_guard<std::mutex> guard(g_recordersMutex);
  g_recorders.erase(hwnd);
}

std::vector<RecordingWindow::Seen> RecordingWindow::Take() { return std::exchange(seen, {}); }

// Ownership of backend_ passes to desktop_. The raw pointer only stays valid because desktop_ is
// declared after it.
FrameTest::FrameTest()
    : backend_(new HeadlessBackend),
      desktop_(std::make_unique<InProcessBus>(), &clock_, std::unique_ptr<WindowBackend>(backend_)),
      scoped_(desktop_) {}

FrameTest::~FrameTest() {
  // Destroying the frame first lets Pump dispatch whatever it posted while being torn down.
  frame_.reset();
  Pump();
}

void FrameTest::StartFrame() {
  MainFrameOptions options;
  options.frameFolder = env_->frameFolder;
  // An exit is recorded rather than carried out, so the test process keeps running.
  options.exitProcess = [this](int code) { exits_.push_back(code); };
  frame_ = std::make_unique<CMainFrameDlg>(options);
  ASSERT_TRUE(frame_->Create());
  Pump();
}

void FrameTest::Pump() {
  MSG msg;
  while (PeekMessageW(&msg, 0, 0, 0, PM_REMOVE)) {
    // A message that PreTranslateMessage consumes is not dispatched a second time.
    if (frame_ && frame_->m_hWnd && frame_->PreTranslateMessage(&msg)) continue;
    DispatchMessageW(&msg);
  }
}

std::vector<std::string> FrameTest::PageCalls() {
  // The calls without the pre-translation hook and the folder prefix.
  std::vector<std::string> calls;
  for (const std::string& line : env_->TakeLog()) {
    const size_t cut = line.find("] ");
    // A line like "[folder] Foo(1)" becomes "Foo(1)". A line without "] " is kept whole.
    const std::string call = cut == std::string::npos ? line : line.substr(cut + 2);
    if (call.rfind("DllPreTranslateMessage", 0) == 0) continue;
    calls.push_back(call);
  }
  return calls;
}

}  // namespace qm::test
