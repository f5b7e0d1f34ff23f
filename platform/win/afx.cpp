/*
 * Implements the window, dialog, bitmap and application objects declared alongside. A process-wide
 * table maps each window handle to its object; the table is filled on WM_CREATE and cleared on
 * WM_NCDESTROY, so the shared static procedure can route every message to the object's virtual
 * WindowProc. The procedure saves the message being handled so that Default can pass it on, and
 * restores any outer message afterwards for nested sends. The first application object registers
 * itself globally. Its loop and the modal loop both offer each message to its PreTranslateMessage
 * before dispatch, and destroying its main window posts WM_QUIT, which ends Run.
 */
#include "platform/win/afx.h"

#include <atomic>
#include <mutex>
#include <unordered_map>

namespace qm::win {

namespace {

// Guards g_handles; Procedure holds it only around table lookups and updates, never while
// WindowProc runs, so handlers may call FromHandlePermanent without deadlocking.
std::mutex g_handlesMutex;
std::unordered_map<HWND, CWnd*> g_handles;  // windows made by CWnd::CreateEx
// Atomic so AfxGetApp can be read from any thread; only the first CWinApp constructed fills it,
// and only that object's destructor clears it.
std::atomic<CWinApp*> g_app{nullptr};

}  // namespace

CWnd::~CWnd() {
  if (m_hWnd) ::qm::win::DestroyWindow(m_hWnd);
  std::lock_guard<std::mutex> guard(g_handlesMutex);
  // Erases by object rather than by handle, because m_hWnd may already be 0 here; any entry still
  // pointing at this object is dropped so later lookups cannot return it.
  std::erase_if(g_handles, [this](const auto& entry) { return entry.second == this; });
}

LRESULT CWnd::Procedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  CWnd* wnd = nullptr;
  {
    std::lock_guard<std::mutex> guard(g_handlesMutex);
    // The object comes from lpCreateParams, the `this` passed at creation. m_hWnd and the table
    // entry are set here so the object is known before OnCreate runs. Messages that arrive before
    // WM_CREATE find no entry and go to DefWindowProcW below.
    if (message == WM_CREATE) {
      wnd = static_cast<CWnd*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
      wnd->m_hWnd = hwnd;
      g_handles[hwnd] = wnd;
    } else if (auto found = g_handles.find(hwnd); found != g_handles.end()) {
      wnd = found->second;
    }
  }
  if (!wnd) return DefWindowProcW(hwnd, message, wParam, lParam);
  // Restoring the outer message keeps Default correct when a message is sent while another is
  // being handled, for example a SendMessageW from inside OnClose.
  const Current outer = wnd->current_;
  wnd->current_ = {message, wParam, lParam};
  LRESULT result = wnd->WindowProc(message, wParam, lParam);
  wnd->current_ = outer;
  // WM_NCDESTROY is the last message. The entry and handle are cleared only after WindowProc, so
  // the handler still sees m_hWnd. PostNcDestroy comes last because it may delete the object.
  if (message == WM_NCDESTROY) {
    {
      std::lock_guard<std::mutex> guard(g_handlesMutex);
      g_handles.erase(hwnd);
    }
    wnd->m_hWnd = 0;
    CWinApp* app = AfxGetApp();
    // Destroying the main window ends the application's loop with exit code 0.
    if (app && app->m_pMainWnd == wnd) {
      app->m_pMainWnd = nullptr;
      PostQuitMessage(0);
    }
    wnd->PostNcDestroy();
  }
  return result;
}

BOOL CWnd::CreateEx(DWORD exStyle, std::u16string_view title, DWORD style, int32_t x, int32_t y, int32_t width,
                    int32_t height, HWND parent) {
  // A second CreateEx on a live window fails without creating anything; m_hWnd itself is set by
  // Procedure during WM_CREATE, not from this return value.
  if (m_hWnd) return FALSE;
  HWND hwnd = CreateWindowExW(exStyle, Procedure, title, style, x, y, width, height, parent, this);
  return hwnd != 0 ? TRUE : FALSE;
}

// On success, Procedure clears m_hWnd when WM_NCDESTROY arrives.
BOOL CWnd::DestroyWindow() { return m_hWnd ? ::qm::win::DestroyWindow(m_hWnd) : FALSE; }

void CWnd::SetWindowTextW(std::u16string_view text) { ::qm::win::SetWindowTextW(m_hWnd, text); }

std::u16string CWnd::GetWindowTextW() const { return ::qm::win::GetWindowTextW(m_hWnd); }

LRESULT CWnd::SendMessageW(UINT message, WPARAM wParam, LPARAM lParam) {
  return ::qm::win::SendMessageW(m_hWnd, message, wParam, lParam);
}

BOOL CWnd::PostMessageW(UINT message, WPARAM wParam, LPARAM lParam) {
  return ::qm::win::PostMessageW(m_hWnd, message, wParam, lParam);
}

UINT_PTR CWnd::SetTimer(UINT_PTR id, UINT elapseMs) { return ::qm::win::SetTimer(m_hWnd, id, elapseMs); }

BOOL CWnd::SetWindowPos(HWND insertAfter, int32_t x, int32_t y, int32_t cx, int32_t cy, UINT flags) {
  return ::qm::win::SetWindowPos(m_hWnd, insertAfter, x, y, cx, cy, flags);
}
BOOL CWnd::MoveWindow(int32_t x, int32_t y, int32_t width, int32_t height, BOOL repaint) {
  return ::qm::win::MoveWindow(m_hWnd, x, y, width, height, repaint);
}
BOOL CWnd::ShowWindow(int32_t command) { return ::qm::win::ShowWindow(m_hWnd, command); }
void CWnd::GetWindowRect(RECT* rect) const { ::qm::win::GetWindowRect(m_hWnd, rect); }
void CWnd::GetClientRect(RECT* rect) const { ::qm::win::GetClientRect(m_hWnd, rect); }
BOOL CWnd::IsIconic() const { return ::qm::win::IsIconic(m_hWnd); }
BOOL CWnd::IsWindowVisible() const { return ::qm::win::IsWindowVisible(m_hWnd); }
void CWnd::CenterWindow(HWND over) { ::qm::win::CenterWindow(m_hWnd, over); }
DWORD CWnd::GetStyle() const { return static_cast<DWORD>(GetWindowLongW(m_hWnd, GWL_STYLE)); }
DWORD CWnd::GetExStyle() const { return static_cast<DWORD>(GetWindowLongW(m_hWnd, GWL_EXSTYLE)); }
BOOL CWnd::ModifyStyleEx(DWORD remove, DWORD add) {
  const DWORD old = GetExStyle();
  // For example, old 0x0108, remove 0x0008 and add 0x0100 give 0x0100, which is stored with TRUE;
  // remove 0 and add 0x0100 leave 0x0108, so nothing is written and the result is FALSE.
  const DWORD changed = (old & ~remove) | add;
  if (changed == old) return FALSE;
  SetWindowLongW(m_hWnd, GWL_EXSTYLE, static_cast<LONG>(changed));
  return TRUE;
}
int32_t CWnd::SetWindowRgn(HRGN region, BOOL redraw) { return ::qm::win::SetWindowRgn(m_hWnd, region, redraw); }
void CWnd::Invalidate(BOOL erase) { ::qm::win::InvalidateRect(m_hWnd, nullptr, erase); }
HICON CWnd::SetIcon(HICON icon, BOOL big) {
  return static_cast<HICON>(SendMessageW(WM_SETICON, big ? ICON_BIG : ICON_SMALL, static_cast<LPARAM>(icon)));
}
HWND CWnd::GetLastActivePopup() const { return ::qm::win::GetLastActivePopup(m_hWnd); }
BOOL CWnd::SetForegroundWindow() { return ::qm::win::SetForegroundWindow(m_hWnd); }

BOOL CWnd::KillTimer(UINT_PTR id) { return ::qm::win::KillTimer(m_hWnd, id); }

CWnd* CWnd::FromHandlePermanent(HWND hwnd) {
  std::lock_guard<std::mutex> guard(g_handlesMutex);
  auto found = g_handles.find(hwnd);
  return found == g_handles.end() ? nullptr : found->second;
}

BOOL CWnd::PreTranslateMessage(MSG*) { return FALSE; }

int CWnd::RunModalLoop() {
  modal_ = true;
  // The result starts at -1, so a loop ended by the window's destruction or by WM_QUIT returns -1.
  modalResult_ = -1;
  // m_hWnd is checked on each turn so the loop also ends when the window is destroyed.
  while (modal_ && m_hWnd) {
    MSG msg;
    // GetMessageW returns 0 on WM_QUIT; posting the quit again lets the enclosing Run loop see it
    // and end the program as well.
    if (!GetMessageW(&msg, 0, 0, 0)) {
      PostQuitMessage(static_cast<int32_t>(msg.wParam));
      break;
    }
    CWinApp* app = AfxGetApp();
    // Messages get the same application filter as in CWinApp::PumpMessage; without an application
    // every message is dispatched.
    if (!(app && app->PreTranslateMessage(&msg))) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
  modal_ = false;
  return modalResult_;
}

void CWnd::EndModalLoop(int result) {
  // The result is stored before modal_ is cleared, so a loop that sees modal_ false reads the new
  // result.
  modalResult_ = result;
  modal_ = false;
  // Wakes the loop when the call came from another thread.
  if (m_hWnd) PostMessageW(WM_NULL);
}

LRESULT CWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_CREATE:
      return OnCreate(reinterpret_cast<CREATESTRUCTW*>(lParam));
    case WM_CLOSE:
      OnClose();
      return 0;
    case WM_DESTROY:
      OnDestroy();
      return 0;
    case WM_TIMER:
      OnTimer(wParam);
      return 0;
    case WM_DRAWITEM:
      // The reflected answer starts at TRUE. The default processing runs when the named control
      // has no object, is this window itself, or does not handle the notice.
      if (const auto* item = reinterpret_cast<const DRAWITEMSTRUCT*>(lParam)) {
        LRESULT result = TRUE;
        CWnd* control = FromHandlePermanent(item->hwndItem);
        if (control && control != this && control->OnChildNotify(message, wParam, lParam, &result)) return result;
      }
      return DefWindowProc(message, wParam, lParam);
    default:
      return DefWindowProc(message, wParam, lParam);
  }
}

BOOL CWnd::ModifyStyle(DWORD remove, DWORD add, UINT) {
  const DWORD style = static_cast<DWORD>(GetWindowLongW(m_hWnd, GWL_STYLE));
  const DWORD changed = (style & ~remove) | add;
  if (changed == style) return FALSE;
  SetWindowLongW(m_hWnd, GWL_STYLE, static_cast<LONG>(changed));
  return TRUE;
}

LRESULT CWnd::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  return DefWindowProcW(m_hWnd, message, wParam, lParam);
}

int CWnd::OnCreate(CREATESTRUCTW* create) {
  return static_cast<int>(DefWindowProc(WM_CREATE, 0, reinterpret_cast<LPARAM>(create)));
}

// Uses the saved current_, so it means something only inside a handler reached from WindowProc;
// elsewhere it passes whatever message was saved last, or zeros.
LRESULT CWnd::Default() { return DefWindowProc(current_.message, current_.wParam, current_.lParam); }

void CWnd::OnClose() { Default(); }
void CWnd::OnDestroy() { Default(); }
void CWnd::OnTimer(UINT_PTR) { Default(); }

// Integer division truncates: 100 x 50 units give 150 x 81 pixels (100*6/4 = 150, 50*13/8 = 81.25,
// kept as 81).
SIZE DialogUnitsToPixels(int16_t cx, int16_t cy) { return {cx * 6 / 4, cy * 13 / 8}; }

BOOL CDialog::Create(HWND parent) {
  if (m_hWnd) return FALSE;
  const SIZE size = DialogUnitsToPixels(template_.cx, template_.cy);
  // The window is made hidden so OnInitDialog can finish set-up before it is first shown.
  const HWND hwnd = CreateWindowWithClassW(u"#32770", template_.dwExtendedStyle, Procedure, u"",
                                           template_.style & ~WS_VISIBLE, 0, 0, size.cx, size.cy, parent, this);
  if (hwnd == 0) return FALSE;
  OnInitDialog();
  // m_hWnd is checked again because OnInitDialog may have destroyed the window.
  if (m_hWnd && (template_.style & WS_VISIBLE)) ShowWindow(SW_SHOWNORMAL);
  return m_hWnd ? TRUE : FALSE;
}

intptr_t CDialog::DoModal() {
  // Create runs with no parent; it also returns FALSE when OnInitDialog destroyed the window.
  if (!Create()) return -1;
  int result = RunModalLoop();
  DestroyWindow();
  return result;
}

void CDialog::EndDialog(int result) { EndModalLoop(result); }

LRESULT CDialog::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  // Only the low word of wParam, the command id, is compared; the high word holding the
  // notification code is not checked.
  if (message == WM_COMMAND && (wParam & 0xFFFF) == IDOK) {
    OnOK();
    return 0;
  }
  if (message == WM_COMMAND && (wParam & 0xFFFF) == IDCANCEL) {
    OnCancel();
    return 0;
  }
  return CWnd::WindowProc(message, wParam, lParam);
}

LRESULT CDialog::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  // Because CWnd::OnClose reaches here through Default, closing the dialog runs OnCancel and ends
  // the modal loop with IDCANCEL instead of destroying the window.
  if (message == WM_CLOSE) return SendMessageW(WM_COMMAND, IDCANCEL, 0);
  return CWnd::DefWindowProc(message, wParam, lParam);
}

BOOL CBitmap::Attach(HBITMAP bitmap) {
  if (m_hObject != 0 || bitmap == 0) return FALSE;
  m_hObject = bitmap;
  return TRUE;
}

BOOL CBitmap::DeleteObject() {
  if (m_hObject == 0) return FALSE;
  // exchange clears the member before the handle is deleted, so a second call returns FALSE
  // instead of deleting the handle twice.
  return ::qm::win::DeleteObject(std::exchange(m_hObject, 0));
}

CWinApp::CWinApp() {
  CWinApp* none = nullptr;
  // compare_exchange fills the slot only while it is empty, so a second application object leaves
  // the first as AfxGetApp().
  g_app.compare_exchange_strong(none, this);
}

CWinApp::~CWinApp() {
  CWinApp* self = this;
  // Clears the slot only when it still holds this object.
  g_app.compare_exchange_strong(self, nullptr);
}

BOOL CWinApp::PumpMessage() {
  MSG msg;
  if (!GetMessageW(&msg, 0, 0, 0)) {
    // The wParam of WM_QUIT is the code given to PostQuitMessage; ExitInstance returns it by
    // default.
    exitCode_ = static_cast<int>(static_cast<intptr_t>(msg.wParam));
    return FALSE;
  }
  if (!PreTranslateMessage(&msg)) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return TRUE;
}

int CWinApp::Run() {
  while (PumpMessage()) {
  }
  return ExitInstance();
}

BOOL CWinApp::PreTranslateMessage(MSG* msg) {
  // Walks from the target window up its parents and lets each window with an object consume the
  // message, skipping windows without one. The walk stops at the main window; if it never reaches
  // the main window, the main window still gets a look at the end.
  for (HWND hwnd = msg->hwnd; hwnd != 0; hwnd = GetParent(hwnd)) {
    CWnd* wnd = CWnd::FromHandlePermanent(hwnd);
    if (!wnd) continue;
    if (wnd->PreTranslateMessage(msg)) return TRUE;
    if (wnd == m_pMainWnd) return FALSE;
  }
  return m_pMainWnd && m_pMainWnd->m_hWnd && m_pMainWnd->PreTranslateMessage(msg);
}

CWinApp* AfxGetApp() { return g_app.load(); }

int AfxWinMain(CWinApp& app) {
  if (!app.InitInstance()) {
    if (app.m_pMainWnd) app.m_pMainWnd->DestroyWindow();
    return app.ExitInstance();
  }
  return app.Run();
}

}  // namespace qm::win
