// The small application framework the programs are written against: an application object that
// runs InitInstance, the message loop and ExitInstance; a window object whose procedure is a virtual
// member; a dialog run modally. Message maps are plain virtual functions here: a class overrides
// WindowProc, or the On... handler of a message.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/win/message_box.h"
#include "platform/win/window.h"
#include "platform/win/window_display.h"

namespace qm::win {

class CWnd {
 public:
  CWnd() = default;
  // Destroys the window if it still exists (on the window's own thread).
  virtual ~CWnd();
  CWnd(const CWnd&) = delete;
  CWnd& operator=(const CWnd&) = delete;

  // The window, 0 before CreateEx and after it was destroyed.
  HWND m_hWnd = 0;
  HWND GetSafeHwnd() const { return m_hWnd; }

  // Creates the window with this object's WindowProc as its procedure; OnCreate runs before it
  // returns. FALSE when the creation failed (OnCreate returned -1) or a window exists already.
  BOOL CreateEx(DWORD exStyle, std::u16string_view title, DWORD style, int32_t x, int32_t y, int32_t width,
                int32_t height, HWND parent);
  virtual BOOL DestroyWindow();
  void SetWindowTextW(std::u16string_view text);
  std::u16string GetWindowTextW() const;
  LRESULT SendMessageW(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
  BOOL PostMessageW(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
  UINT_PTR SetTimer(UINT_PTR id, UINT elapseMs);
  BOOL KillTimer(UINT_PTR id);

  // The window services of window_display.h for this window.
  BOOL SetWindowPos(HWND insertAfter, int32_t x, int32_t y, int32_t cx, int32_t cy, UINT flags);
  BOOL MoveWindow(int32_t x, int32_t y, int32_t width, int32_t height, BOOL repaint = TRUE);
  BOOL ShowWindow(int32_t command);
  void GetWindowRect(RECT* rect) const;
  void GetClientRect(RECT* rect) const;
  BOOL IsIconic() const;
  BOOL IsWindowVisible() const;
  // Centres the window over `over` (0: its parent, or the desktop for a top-level window).
  void CenterWindow(HWND over = 0);
  DWORD GetStyle() const;
  DWORD GetExStyle() const;
  // Removes, then adds extended style bits; TRUE when they changed.
  BOOL ModifyStyleEx(DWORD remove, DWORD add);
  int32_t SetWindowRgn(HRGN region, BOOL redraw);
  void Invalidate(BOOL erase = TRUE);
  // Sets the big or small icon (WM_SETICON) and returns the previous one.
  HICON SetIcon(HICON icon, BOOL big);
  HWND GetLastActivePopup() const;
  BOOL SetForegroundWindow();

  // The object of a window made by CreateEx; null for other windows and after WM_NCDESTROY.
  static CWnd* FromHandlePermanent(HWND hwnd);

  // A look at a message of this window (or a child) before it is dispatched; TRUE consumes it.
  virtual BOOL PreTranslateMessage(MSG* msg);
  // A notice of this control that its parent reflects to it (WM_DRAWITEM); TRUE when handled, with
  // the parent's answer in *result.
  virtual BOOL OnChildNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) { return FALSE; }
  // Removes, then adds style bits (GWL_STYLE); TRUE when they changed.
  BOOL ModifyStyle(DWORD remove, DWORD add, UINT flags = 0);
  int GetDlgCtrlID() const { return GetWindowLongW(m_hWnd, GWL_ID); }
  CWnd* GetParent() const { return FromHandlePermanent(::qm::win::GetParent(m_hWnd)); }
  // The window that owns this one: its parent here.
  CWnd* GetOwner() const { return GetParent(); }

  // Pumps messages (through the application's PreTranslateMessage) until EndModalLoop, the window's
  // end, or WM_QUIT (which is posted again for the outer loop). Returns EndModalLoop's result.
  int RunModalLoop();
  // Ends RunModalLoop with the result; callable from any thread.
  void EndModalLoop(int result);

 protected:
  // Every message of the window. The default hands WM_CREATE, WM_CLOSE, WM_DESTROY and WM_TIMER
  // to their handlers and everything else to DefWindowProc.
  virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);
  // The platform's default processing (WM_CLOSE destroys the window).
  virtual LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam);
  // DefWindowProc with the message this window is handling, as it came (for the On... handlers).
  LRESULT Default();
  // 0 to go on, -1 to fail the creation; the default is DefWindowProc's 0.
  virtual int OnCreate(CREATESTRUCTW* create);
  // The defaults pass the message to DefWindowProc.
  virtual void OnClose();
  virtual void OnDestroy();
  virtual void OnTimer(UINT_PTR id);
  // After the window's last message (m_hWnd is 0 again); an object that owns itself deletes itself here.
  virtual void PostNcDestroy() {}
  // The window procedure of every window made for an object: WM_CREATE's param is the object.
  static LRESULT Procedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

 private:

  // The message WindowProc is handling (what Default passes on).
  struct Current {
    UINT message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
  } current_;
  std::atomic<bool> modal_{false};
  std::atomic<int> modalResult_{0};
};

// What a dialog is made from: its styles and its size in dialog units (a unit is a quarter of the
// dialog font's average character width across, an eighth of its height down: 6 x 13 pixels here).
struct DLGTEMPLATE {
  DWORD style = WS_POPUP;
  DWORD dwExtendedStyle = 0;
  int16_t cx = 0;
  int16_t cy = 0;
};

// The size in pixels of a template's dialog units.
SIZE DialogUnitsToPixels(int16_t cx, int16_t cy);

// A dialog: a window of the class "#32770" with its template's styles and size (no controls).
class CDialog : public CWnd {
 public:
  // The default template: a hidden popup of no size.
  explicit CDialog(const DLGTEMPLATE& dialogTemplate = DLGTEMPLATE{}) : template_(dialogTemplate) {}

  // Creates the window without WS_VISIBLE, calls OnInitDialog, and shows the window when its template
  // has WS_VISIBLE. FALSE when the window could not be made.
  virtual BOOL Create(HWND parent = 0);
  // Create, then the modal loop until EndDialog, then the window is destroyed. Returns EndDialog's
  // result, or -1 when the window could not be made.
  virtual intptr_t DoModal();
  void EndDialog(int result);
  const DLGTEMPLATE& Template() const { return template_; }

 protected:
  // TRUE; the dialog's own set-up goes here.
  virtual BOOL OnInitDialog() { return TRUE; }
  virtual void OnOK() { EndDialog(IDOK); }
  virtual void OnCancel() { EndDialog(IDCANCEL); }
  // WM_COMMAND IDOK and IDCANCEL go to OnOK and OnCancel.
  LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
  // A dialog's default for WM_CLOSE is the cancel command.
  LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

 private:
  DLGTEMPLATE template_;
};

// A GDI bitmap owned by the object (CBitmap): deleted with it or when another handle is attached.
class CBitmap {
 public:
  CBitmap() = default;
  ~CBitmap() { DeleteObject(); }
  CBitmap(const CBitmap&) = delete;
  CBitmap& operator=(const CBitmap&) = delete;

  HBITMAP m_hObject = 0;
  operator HBITMAP() const { return m_hObject; }
  // Takes ownership; FALSE when a bitmap is attached already or the handle is 0.
  BOOL Attach(HBITMAP bitmap);
  HBITMAP Detach() { return std::exchange(m_hObject, 0); }
  BOOL DeleteObject();
  // The bitmap's size and format; FALSE without a bitmap.
  BOOL GetBitmap(BITMAP* info) const { return ::qm::win::GetObject(m_hObject, info); }
};

class CWinApp {
 public:
  // The first application object made becomes AfxGetApp() while it lives.
  CWinApp();
  virtual ~CWinApp();
  CWinApp(const CWinApp&) = delete;
  CWinApp& operator=(const CWinApp&) = delete;

  // The main window: when it is destroyed, the message loop ends (PostQuitMessage(0)).
  CWnd* m_pMainWnd = nullptr;

  // TRUE to run the message loop; FALSE ends the program.
  virtual BOOL InitInstance() { return TRUE; }
  // The program's exit code; the default is WM_QUIT's wParam (0 before any).
  virtual int ExitInstance() { return exitCode_; }
  // The message loop until WM_QUIT, then ExitInstance's result.
  virtual int Run();
  // One message: FALSE on WM_QUIT.
  virtual BOOL PumpMessage();
  // The target window and its parents, then the main window, may consume the message; TRUE when one did.
  virtual BOOL PreTranslateMessage(MSG* msg);

 protected:
  int exitCode_ = 0;
};

class CWinAppEx : public CWinApp {};

CWinApp* AfxGetApp();
// The program's run: InitInstance, then Run; when InitInstance returns FALSE, the main window (if
// any) is destroyed and ExitInstance gives the result.
int AfxWinMain(CWinApp& app);

}  // namespace qm::win
