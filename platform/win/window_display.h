// How windows are shown: position, size and z-order, visibility, styles, window regions, painting,
// moving a window by the pointer, children and class names, the displays, the pointer, the
// foreground window and popup menus. Top-level windows are shown by the desktop's WindowBackend
// (window_backend.h); there is no non-client area: a window's client area is its whole rectangle.
//
// Each top-level window has a surface (a 32-bit bitmap of its size) that it and its children draw
// into: GetDC and BeginPaint give contexts on it at the window's place, clipped to the window (and
// to its update region while painting). WM_PAINT is made when a thread's queue holds nothing else
// for a visible window with a non-empty update region, parents before their children.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win/graphics.h"
#include "platform/win/window_backend.h"
#include "platform/win/window_types.h"

namespace qm::win {

using LONG = int32_t;

// ---- Styles ----

inline constexpr int32_t GWL_STYLE = -16;
inline constexpr int32_t GWL_EXSTYLE = -20;
// A child window's control id (the id its parent's WM_COMMAND and WM_DRAWITEM carry).
inline constexpr int32_t GWL_ID = -12;
// The value of a style word; 0 for an unknown window or index.
LONG GetWindowLongW(HWND hwnd, int32_t index);
// Sets a style word and returns the previous one (0 on failure). A change of WS_VISIBLE shows or
// hides the window; a change of WS_EX_TOOLWINDOW or WS_EX_TOPMOST reaches the backend.
LONG SetWindowLongW(HWND hwnd, int32_t index, LONG value);

// ---- Showing, position, size and z-order ----

inline constexpr int32_t SW_HIDE = 0;
inline constexpr int32_t SW_SHOWNORMAL = 1;
inline constexpr int32_t SW_SHOWMINIMIZED = 2;
inline constexpr int32_t SW_SHOWNOACTIVATE = 4;
inline constexpr int32_t SW_SHOW = 5;
inline constexpr int32_t SW_MINIMIZE = 6;
inline constexpr int32_t SW_SHOWNA = 8;
inline constexpr int32_t SW_RESTORE = 9;
// TRUE when the window was visible before. Minimising keeps it visible and makes IsIconic true.
BOOL ShowWindow(HWND hwnd, int32_t command);
// The window and all its parents have WS_VISIBLE.
BOOL IsWindowVisible(HWND hwnd);
BOOL IsIconic(HWND hwnd);

// SetWindowPos flags and z-order places.
inline constexpr UINT SWP_NOSIZE = 0x0001;
inline constexpr UINT SWP_NOMOVE = 0x0002;
inline constexpr UINT SWP_NOZORDER = 0x0004;
inline constexpr UINT SWP_NOREDRAW = 0x0008;
inline constexpr UINT SWP_NOACTIVATE = 0x0010;
inline constexpr UINT SWP_FRAMECHANGED = 0x0020;
inline constexpr UINT SWP_SHOWWINDOW = 0x0040;
inline constexpr UINT SWP_HIDEWINDOW = 0x0080;
inline constexpr HWND HWND_TOP = 0;
inline constexpr HWND HWND_BOTTOM = 1;
inline constexpr HWND HWND_TOPMOST = static_cast<HWND>(-1);
inline constexpr HWND HWND_NOTOPMOST = static_cast<HWND>(-2);

// What WM_WINDOWPOSCHANGING's lParam points to (the procedure may change x, y, cx, cy and flags)
// and WM_WINDOWPOSCHANGED's.
struct WINDOWPOS {
  HWND hwnd = 0;
  HWND hwndInsertAfter = 0;
  int32_t x = 0;
  int32_t y = 0;
  int32_t cx = 0;
  int32_t cy = 0;
  UINT flags = 0;
};

// Sends WM_WINDOWPOSCHANGING with the proposed place, applies what comes back, then sends
// WM_WINDOWPOSCHANGED (whose default processing sends WM_MOVE and WM_SIZE). Positions are the
// parent's client coordinates (the desktop's for a top-level window). A size below 0 counts as 0.
// Only on the window's own thread; FALSE otherwise or for an unknown window.
BOOL SetWindowPos(HWND hwnd, HWND insertAfter, int32_t x, int32_t y, int32_t cx, int32_t cy, UINT flags);
BOOL MoveWindow(HWND hwnd, int32_t x, int32_t y, int32_t width, int32_t height, BOOL repaint);
// The window's rectangle on the desktop.
BOOL GetWindowRect(HWND hwnd, RECT* rect);
// (0, 0, width, height).
BOOL GetClientRect(HWND hwnd, RECT* rect);
BOOL ClientToScreen(HWND hwnd, POINT* point);
BOOL ScreenToClient(HWND hwnd, POINT* point);
// The desktop window: its rectangle is the primary display's. Messages to it go nowhere.
HWND GetDesktopWindow();
// Moves the window so its centre is the centre of `over` (0: its parent, or the primary display
// for a top-level window), kept on that display.
BOOL CenterWindow(HWND hwnd, HWND over = 0);

// ---- Regions ----

// The window's shape becomes the region (window coordinates), which the window then owns: the
// caller must not use or delete it again. 0 removes the shape. With redraw, the window is repainted.
// 0 on failure (the region is then still the caller's).
int32_t SetWindowRgn(HWND hwnd, HRGN region, BOOL redraw);
// Copies the window's shape into `region`; the region's kind, or RGN_ERROR when it has none.
int32_t GetWindowRgn(HWND hwnd, HRGN region);

// ---- Painting ----

struct PAINTSTRUCT {
  HDC hdc = 0;
  BOOL fErase = FALSE;
  RECT rcPaint;
};

// Adds the rectangle (client coordinates; null: the whole window) to the update region of the
// window and of the children under it. The erase flag is accepted and not needed: nothing is
// erased but what the window draws.
BOOL InvalidateRect(HWND hwnd, const RECT* rect, BOOL erase);
BOOL ValidateRect(HWND hwnd, const RECT* rect);
// Sends WM_PAINT at once when the update region is not empty.
BOOL UpdateWindow(HWND hwnd);
// A context on the window clipped to its update region, which becomes empty. Returns ps->hdc.
HDC BeginPaint(HWND hwnd, PAINTSTRUCT* ps);
// Frees the context and shows what was drawn.
BOOL EndPaint(HWND hwnd, const PAINTSTRUCT* ps);
// A context on the whole window; ReleaseDC frees it and shows what was drawn (1), 0 on failure.
HDC GetDC(HWND hwnd);
int32_t ReleaseDC(HWND hwnd, HDC dc);
// A PNG of what the top-level window containing hwnd shows: its surface, with the pixels outside
// its region transparent. FALSE when it cannot be written or the window has no area.
BOOL SnapshotWindowPng(HWND hwnd, std::u16string_view path);

// ---- Mouse and moving ----

// Hit-test codes (wParam of WM_NCLBUTTONDOWN).
inline constexpr WPARAM HTCLIENT = 1;
inline constexpr WPARAM HTCAPTION = 2;
// lParam of mouse messages: x in the low 16 bits, y in the high 16 bits (signed).
constexpr LPARAM MAKELPARAM(int32_t low, int32_t high) {
  return static_cast<LPARAM>(static_cast<uint32_t>((static_cast<uint32_t>(low) & 0xFFFF) |
                                                   (static_cast<uint32_t>(high) << 16)));
}
constexpr int32_t GET_X_LPARAM(LPARAM lParam) { return static_cast<int16_t>(lParam & 0xFFFF); }
constexpr int32_t GET_Y_LPARAM(LPARAM lParam) { return static_cast<int16_t>((lParam >> 16) & 0xFFFF); }

// The pointer on the desktop.
BOOL GetCursorPos(POINT* point);

// ---- Relations, classes and activation ----

using WNDENUMPROC = BOOL (*)(HWND hwnd, LPARAM lParam);
// Calls the procedure for every descendant of the window (children before their own children),
// until it returns FALSE.
BOOL EnumChildWindows(HWND parent, WNDENUMPROC proc, LPARAM lParam);
// The window's class name: what it was created with (CreateWindowWithClassW; "#32770" for dialogs),
// else empty.
std::u16string GetClassNameW(HWND hwnd);
// CreateWindowExW under a class name (there are no registered classes: the name is only reported).
HWND CreateWindowWithClassW(std::u16string_view className, DWORD exStyle, WNDPROC proc, std::u16string_view title,
                            DWORD style, int32_t x, int32_t y, int32_t width, int32_t height, HWND parent,
                            void* param);
// Makes the window the active one and raises its top-level window. FALSE for an unknown window.
BOOL SetForegroundWindow(HWND hwnd);
HWND GetForegroundWindow();
// The popup (a WS_POPUP descendant of the window) that was active last, else the window itself.
HWND GetLastActivePopup(HWND owner);

// The active window: the foreground window's top-level window when it belongs to the calling
// thread, else 0.
HWND GetActiveWindow();
// The deepest visible window at a point of the desktop (children before their parents, the
// foreground window before other top-level windows, a shaped window only inside its region).
HWND WindowFromPoint(POINT point);

// ---- Mouse capture and keyboard focus ----

// Mouse messages go to the capture window (in its client coordinates) wherever the pointer is,
// until ReleaseCapture. The window losing the capture gets WM_CAPTURECHANGED (lParam: the new
// holder, or 0). SetCapture returns the previous holder.
HWND SetCapture(HWND hwnd);
BOOL ReleaseCapture();
HWND GetCapture();
// The window that takes key input: the one losing it gets WM_KILLFOCUS (wParam: the new one), the
// one getting it WM_SETFOCUS (wParam: the old one). Returns the previous one.
HWND SetFocus(HWND hwnd);
HWND GetFocus();
// WS_DISABLED: a disabled window is drawn so; EnableWindow returns whether it was disabled.
BOOL EnableWindow(HWND hwnd, BOOL enable);
BOOL IsWindowEnabled(HWND hwnd);

// For backends: posts a mouse message that arrived for a top-level window at a point of its client
// area to the window that takes it (the capture window, else the deepest visible child there),
// with the point in that window's client coordinates.
BOOL PostMouseMessage(HWND top, UINT message, WPARAM wParam, POINT point);
// For backends: posts a key message that arrived for a top-level window to the window that takes
// key input: the focus window when it lies in that top-level window, else the top-level window.
// `character` is what the key types (0: nothing), for TranslateMessage.
BOOL PostKeyMessage(HWND top, UINT message, WPARAM wParam, LPARAM lParam, char32_t character);

// ---- Owner-drawn controls ----

// What WM_DRAWITEM's lParam points to: the control asks its parent to draw it.
inline constexpr UINT ODT_BUTTON = 4;
inline constexpr UINT ODA_DRAWENTIRE = 0x0001;
inline constexpr UINT ODS_SELECTED = 0x0001;
inline constexpr UINT ODS_DISABLED = 0x0004;
inline constexpr UINT ODS_FOCUS = 0x0010;
struct DRAWITEMSTRUCT {
  UINT CtlType = ODT_BUTTON;
  UINT CtlID = 0;
  UINT itemID = 0;
  UINT itemAction = ODA_DRAWENTIRE;
  UINT itemState = 0;  // ODS_SELECTED while pressed, ODS_DISABLED, ODS_FOCUS
  HWND hwndItem = 0;
  HDC hDC = 0;         // a context on the control, clipped to what needs painting
  RECT rcItem;         // the control's client rectangle
};

// ---- Displays ----

inline constexpr DWORD DISPLAY_DEVICE_ATTACHED_TO_DESKTOP = 0x1;
inline constexpr DWORD DISPLAY_DEVICE_PRIMARY_DEVICE = 0x4;
struct DISPLAY_DEVICEW {
  std::u16string DeviceName;
  std::u16string DeviceString;
  DWORD StateFlags = 0;
};
// The display device of that index; FALSE past the last.
BOOL EnumDisplayDevicesW(DWORD index, DISPLAY_DEVICEW* device);
inline constexpr DWORD ENUM_CURRENT_SETTINGS = static_cast<DWORD>(-1);
struct DEVMODEW {
  POINT dmPosition;
  DWORD dmPelsWidth = 0;
  DWORD dmPelsHeight = 0;
};
// The current settings of the display of that name; FALSE for an unknown one.
BOOL EnumDisplaySettingsW(std::u16string_view deviceName, DWORD mode, DEVMODEW* settings);

// ---- Popup menus ----

using HMENU = uintptr_t;
inline constexpr UINT MF_STRING = 0x0000;
inline constexpr UINT MF_SEPARATOR = 0x0800;
inline constexpr UINT TPM_LEFTALIGN = 0x0000;
inline constexpr UINT TPM_LEFTBUTTON = 0x0000;
inline constexpr UINT TPM_RIGHTBUTTON = 0x0002;
inline constexpr UINT TPM_RETURNCMD = 0x0100;
HMENU CreatePopupMenu();
BOOL AppendMenuW(HMENU menu, UINT flags, UINT_PTR id, std::u16string_view text);
// The item of that command id becomes the default (shown in bold).
BOOL SetMenuDefaultItem(HMENU menu, UINT id, UINT byPosition);
BOOL DestroyMenu(HMENU menu);
// The items of a menu (for those who show it).
std::vector<WindowBackend::MenuItem> GetMenuItems(HMENU menu);
// Shows the menu at (x, y) through the backend and waits for a choice. With TPM_RETURNCMD the
// command is returned; otherwise it is posted to the owner as WM_COMMAND and the result is TRUE
// when one was chosen.
BOOL TrackPopupMenu(HMENU menu, UINT flags, int32_t x, int32_t y, int32_t reserved, HWND owner, const RECT* unused);

}  // namespace qm::win
