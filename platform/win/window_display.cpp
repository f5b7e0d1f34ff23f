// The display layer: each window's place, styles, shape, surface and update region; painting;
// moving by the pointer; menus. Window identity, queues and messages stay in window.cpp.
#include "platform/win/window_display.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "platform/win/window.h"
#include "platform/win/window_hooks.h"

namespace qm::win {

namespace {

// The desktop window's pseudo handle: no process hands out handles this small.
constexpr HWND kDesktopWindow = 0x10010;

// Record kept for every live window, top-level or child. WindowCreated makes it and WindowGone
// erases it, freeing the owned regions and the surface.
struct Shown {
  WindowBackend* backend = nullptr;
  HWND parent = 0;
  std::thread::id thread;
  std::u16string className;
  DWORD style = 0;
  LONG id = 0;  // a child's control id (GWL_ID)
  DWORD exStyle = 0;
  RECT rect;  // in the parent's client coordinates (the desktop's for a top-level window)
  bool ready = false;     // WM_CREATE went through
  bool iconic = false;
  HRGN shape = 0;         // owned; window coordinates
  HRGN update = 0;        // owned; client coordinates; 0: nothing to paint
  HBITMAP surface = 0;    // top-level windows with an area
  // Slot 0 holds the small icon and slot 1 the big one, as DefaultProcessing picks them from
  // wParam.
  HICON icons[2] = {0, 0};
};

// Kept for each device context that ContextOn hands out, so FinishContext knows which top-level
// surface to present and which part of it changed.
struct PaintContext {
  HWND top = 0;
  RECT dirty;  // in the top-level window's coordinates
};

struct Menu {
  std::vector<WindowBackend::MenuItem> items;
};

// State shared by every thread. Each access takes `mutex`. Code that sends messages or calls the
// backend first copies what it needs and then releases the lock.
struct Table {
  std::mutex mutex;
  std::map<HWND, Shown> windows;  // handle order is creation order: parents before children
  std::unordered_map<HDC, PaintContext> contexts;
  std::unordered_map<HMENU, Menu> menus;
  // Popup menu handles count up from this value and are not handed out again after DestroyMenu.
  HMENU nextMenu = 0x5000;
  HWND foreground = 0;
  HWND lastActive = 0;
  HWND capture = 0;
  HWND focus = 0;
};

Table& TheTable() {
  static Table* table = new Table;  // never destroyed: windows of other statics may go late
  return *table;
}

// The class name the next window made on this thread gets (CreateWindowWithClassW).
thread_local std::u16string t_pendingClass;

int32_t Width(const RECT& r) { return r.right - r.left; }
int32_t Height(const RECT& r) { return r.bottom - r.top; }

// Returns null for an unknown handle. Use the pointer only while the table lock is held.
Shown* Find(Table& table, HWND hwnd) {
  auto found = table.windows.find(hwnd);
  return found == table.windows.end() ? nullptr : &found->second;
}

// The top-level window containing hwnd and hwnd's origin in its coordinates.
HWND TopOf(Table& table, HWND hwnd, POINT* origin) {
  // Adds each level's offset while climbing to the parentless window. Returns 0, leaving *origin
  // untouched, if any link is unknown. Example: a child at (10,20) inside a child at (5,5) of a
  // top-level window gives an origin of (15,25).
  POINT at{0, 0};
  HWND current = hwnd;
  for (;;) {
    Shown* shown = Find(table, current);
    if (!shown) return 0;
    if (shown->parent == 0) break;
    at.x += shown->rect.left;
    at.y += shown->rect.top;
    current = shown->parent;
  }
  if (origin) *origin = at;
  return current;
}

// True only if the window and every ancestor carry WS_VISIBLE. An unknown handle anywhere in the
// chain gives false. Iconic state is not looked at here.
bool Visible(Table& table, HWND hwnd) {
  for (HWND current = hwnd; current != 0;) {
    Shown* shown = Find(table, current);
    if (!shown || !(shown->style & WS_VISIBLE)) return false;
    current = shown->parent;
  }
  return true;
}

// The part of the top-level surface the window may draw on: its own rectangle cut by every parent's,
// in the window's client coordinates.
HRGN VisibleArea(Table& table, HWND hwnd) {
  // Starts from the window's own client rectangle and, at each level, intersects the parent's
  // client rectangle shifted into the window's coordinates. Example: a 100-wide child at x=80 in a
  // 120-wide parent sees the parent as -80..40, so the area shrinks to 0..40. The caller owns the
  // result.
  Shown* shown = Find(table, hwnd);
  HRGN area = CreateRectRgn(0, 0, Width(shown->rect), Height(shown->rect));
  POINT offset{0, 0};  // hwnd's origin in the current ancestor's client coordinates
  for (HWND current = hwnd; current != 0;) {
    Shown* level = Find(table, current);
    if (!level || level->parent == 0) break;
    offset.x += level->rect.left;
    offset.y += level->rect.top;
    Shown* parent = Find(table, level->parent);
    if (!parent) break;
    HRGN parentArea = CreateRectRgn(-offset.x, -offset.y, Width(parent->rect) - offset.x, Height(parent->rect) - offset.y);
    CombineRgn(area, area, parentArea, RGN_AND);
    DeleteObject(parentArea);
    current = level->parent;
  }
  return area;
}

WindowView ViewOf(Table& table, HWND hwnd, const Shown& shown) {
  WindowView view;
  view.rect = shown.rect;
  // A minimised or zero-sized window is reported as not visible, so the backend unmaps it even
  // though WS_VISIBLE stays set.
  view.visible = (shown.style & WS_VISIBLE) && !shown.iconic && Width(shown.rect) > 0 && Height(shown.rect) > 0;
  view.toolWindow = (shown.exStyle & WS_EX_TOOLWINDOW) != 0;
  view.topmost = (shown.exStyle & WS_EX_TOPMOST) != 0;
  // The shape goes to the backend as its list of rectangles. With no shape the optional stays
  // empty, meaning the whole rectangle.
  if (shown.shape) view.shape = GetRegionRects(shown.shape);
  return view;
}

// Tells the backend how a top-level window looks now. Called without the table lock.
void Publish(HWND hwnd) {
  Table& table = TheTable();
  WindowView view;
  WindowBackend* backend = nullptr;
  {
    std::lock_guard<std::mutex> guard(table.mutex);
    Shown* shown = Find(table, hwnd);
    // Only top-level windows past WM_CREATE are published. Children are drawn as part of their
    // top-level surface.
    if (!shown || shown->parent != 0 || !shown->ready) return;
    view = ViewOf(table, hwnd, *shown);
    backend = shown->backend;
  }
  // The title is read and the backend is called after the lock is released, so callees that
  // re-enter functions taking the non-recursive table mutex do not block on it.
  view.title = GetWindowTextW(hwnd);
  backend->Update(hwnd, view);
}

// Adds a rectangle (hwnd's client coordinates; null: all) to the update regions of the window and
// of its descendants under it. Table lock held.
void AddUpdate(Table& table, HWND hwnd, const RECT* rect) {
  // Clips the rectangle to the client area first. An empty result adds nothing and does not
  // descend into children.
  Shown* shown = Find(table, hwnd);
  if (!shown) return;
  const RECT all{0, 0, Width(shown->rect), Height(shown->rect)};
  const RECT r = rect ? *rect : all;
  HRGN piece = CreateRectRgn(r.left, r.top, r.right, r.bottom);
  HRGN bounds = CreateRectRgn(all.left, all.top, all.right, all.bottom);
  CombineRgn(piece, piece, bounds, RGN_AND);
  DeleteObject(bounds);
  RECT box;
  if (GetRgnBox(piece, &box) != NULLREGION) {
    if (!shown->update) shown->update = CreateRectRgn(0, 0, 0, 0);
    CombineRgn(shown->update, shown->update, piece, RGN_OR);
    // Each direct child receives the clipped box, shifted by the child's position, and clips it to
    // its own size. Example: box (0,0)-(100,100) and a 30x30 child at (40,40) gives
    // (-40,-40)-(60,60), clipped to (0,0)-(30,30). Visibility is checked later by TakePaint, not
    // here.
    for (auto& [child, record] : table.windows) {
      if (record.parent != hwnd) continue;
      const RECT inChild{box.left - record.rect.left, box.top - record.rect.top, box.right - record.rect.left,
                         box.bottom - record.rect.top};
      AddUpdate(table, child, &inChild);
    }
  }
  DeleteObject(piece);
}

// Makes a bitmap of the current size, fills it white and copies the old surface in from the
// top-left corner, so the content survives a resize. A zero-sized window ends up with no surface.
// The old bitmap is freed here.
void ReplaceSurface(Shown& shown) {
  const int32_t width = Width(shown.rect);
  const int32_t height = Height(shown.rect);
  HBITMAP surface = width > 0 && height > 0 ? CreateBitmap32(width, height) : 0;
  if (surface) {
    HDC to = CreateSurfaceDC(surface, POINT{0, 0}, 0);
    HBRUSH white = CreateSolidBrush(RGB(255, 255, 255));
    const RECT all{0, 0, width, height};
    FillRect(to, &all, white);
    DeleteObject(white);
    if (shown.surface) {
      HDC from = CreateSurfaceDC(shown.surface, POINT{0, 0}, 0);
      BitBlt(to, 0, 0, width, height, from, 0, 0, SRCCOPY);
      DeleteDC(from);
    }
    DeleteDC(to);
  }
  if (shown.surface) DeleteObject(shown.surface);
  shown.surface = surface;
}

// One place for every change of a window's place, size, visibility and z-order.
BOOL ApplyPosition(HWND hwnd, HWND insertAfter, int32_t x, int32_t y, int32_t cx, int32_t cy, UINT flags) {
  Table& table = TheTable();
  // Negative sizes become 0 before any handler sees them.
  WINDOWPOS pos{hwnd, insertAfter, x, y, std::max(cx, 0), std::max(cy, 0), flags};
  {
    std::lock_guard<std::mutex> guard(table.mutex);
    Shown* shown = Find(table, hwnd);
    // Only the thread that made the window may place it. Other threads get FALSE.
    if (!shown || shown->thread != std::this_thread::get_id()) return FALSE;
    // With SWP_NOMOVE or SWP_NOSIZE the current values are filled in, so WM_WINDOWPOSCHANGING
    // handlers see the real place and size.
    if (flags & SWP_NOMOVE) pos.x = shown->rect.left, pos.y = shown->rect.top;
    if (flags & SWP_NOSIZE) pos.cx = Width(shown->rect), pos.cy = Height(shown->rect);
  }
  // Sent without the lock, because the handler may call back into this layer. The handler may edit
  // pos, and the steps below apply the edited values and flags.
  SendMessageW(hwnd, WM_WINDOWPOSCHANGING, 0, reinterpret_cast<LPARAM>(&pos));

  bool raise = false;
  WindowBackend* backend = nullptr;
  HWND top = 0;
  {
    std::lock_guard<std::mutex> guard(table.mutex);
    Shown* shown = Find(table, hwnd);
    // Looked up again because the window may be gone once the handler has run.
    if (!shown) return FALSE;
    const RECT old = shown->rect;
    if (!(pos.flags & SWP_NOMOVE)) {
      // A move keeps the old width and height. The size step then applies cx and cy from the new
      // left and top.
      shown->rect.right = pos.x + Width(old);
      shown->rect.bottom = pos.y + Height(old);
      shown->rect.left = pos.x;
      shown->rect.top = pos.y;
    }
    if (!(pos.flags & SWP_NOSIZE)) {
      shown->rect.right = shown->rect.left + std::max(pos.cx, 0);
      shown->rect.bottom = shown->rect.top + std::max(pos.cy, 0);
    }
    const bool wasVisible = (shown->style & WS_VISIBLE) != 0;
    if (pos.flags & SWP_SHOWWINDOW) shown->style |= WS_VISIBLE;
    if (pos.flags & SWP_HIDEWINDOW) shown->style &= ~WS_VISIBLE;
    if (!(pos.flags & SWP_NOZORDER)) {
      if (pos.hwndInsertAfter == HWND_TOPMOST) shown->exStyle |= WS_EX_TOPMOST;
      if (pos.hwndInsertAfter == HWND_NOTOPMOST) shown->exStyle &= ~WS_EX_TOPMOST;
      // Any z-order change other than HWND_BOTTOM raises the window, including HWND_TOPMOST and
      // HWND_NOTOPMOST.
      raise = pos.hwndInsertAfter != HWND_BOTTOM;
    }
    const bool resized = Width(old) != Width(shown->rect) || Height(old) != Height(shown->rect);
    // Only top-level windows own a surface. A child is redrawn onto its top-level window's
    // surface.
    if (shown->parent == 0 && resized) ReplaceSurface(*shown);
    const bool shownNow = !wasVisible && (shown->style & WS_VISIBLE);
    if (!(pos.flags & SWP_NOREDRAW) && (resized || shownNow)) AddUpdate(table, hwnd, nullptr);
    // The old rectangle is in the parent's client coordinates, which is what AddUpdate expects for
    // the parent. The recursion in AddUpdate also marks siblings lying under it. This happens even
    // with SWP_NOREDRAW.
    if (shown->parent != 0 && old != shown->rect) {
      // The parent shows again what the child covered.
      const RECT uncovered = old;
      AddUpdate(table, shown->parent, &uncovered);
    }
    backend = shown->backend;
    // top is 0 if some ancestor is unknown. Publish then finds nothing, and the raise and the wake
    // are skipped.
    top = TopOf(table, hwnd, nullptr);
  }
  Publish(top);
  // SWP_NOACTIVATE suppresses the raise even when the z-order changed.
  if (raise && top && !(pos.flags & SWP_NOACTIVATE)) backend->Raise(top);
  if (top) detail::WakeWindowThread(top);
  SendMessageW(hwnd, WM_WINDOWPOSCHANGED, 0, reinterpret_cast<LPARAM>(&pos));
  return TRUE;
}

// Pointer moves of the window until the left button comes up (the platform's move loop).
void MoveLoop(HWND hwnd) {
  // Returns at once if the button is already up, so a late WM_NCLBUTTONDOWN starts no drag.
  WindowBackend& backend = detail::CurrentBackend();
  if (!backend.LeftButtonDown()) return;
  HWND top;
  {
    Table& table = TheTable();
    std::lock_guard<std::mutex> guard(table.mutex);
    top = TopOf(table, hwnd, nullptr);
  }
  RECT start;
  if (!top || !GetWindowRect(top, &start)) return;
  // The window follows the pointer's offset from the press. Example: window at (100,100) and press
  // at (120,110); the pointer at (150,130) puts the window at (130,120).
  const POINT from = GetMessagePos();
  backend.BeginMove(top);
  MSG msg;
  for (;;) {
    // On WM_QUIT the loop ends, and the quit is posted again so the outer message loop still sees
    // it with the same exit code.
    if (!GetMessageW(&msg, 0, 0, 0)) {
      PostQuitMessage(static_cast<int32_t>(msg.wParam));
      break;
    }
    // The button-up ends the move and is not dispatched.
    if (msg.message == WM_LBUTTONUP) break;
    // Pointer moves during the drag are applied here and never reach the window procedure.
    if (msg.message == WM_MOUSEMOVE) {
      SetWindowPos(top, 0, start.left + msg.pt.x - from.x, start.top + msg.pt.y - from.y, 0, 0,
                   SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
      continue;
    }
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
    // A dispatched message may destroy the window. The loop then stops.
    if (!IsWindow(top)) break;
  }
  backend.EndMove(top);
}

// Called with the table lock held. If the top-level window has no surface, a plain memory DC is
// returned; FinishContext only deletes it. Otherwise the DC draws at the window's origin on the
// top-level surface, clipped to its visible area and to `limit`.
HDC ContextOn(HWND hwnd, HRGN limit, PaintContext* paint) {
  Table& table = TheTable();
  POINT origin;
  HWND top = TopOf(table, hwnd, &origin);
  Shown* topShown = Find(table, top);
  if (!topShown || !topShown->surface) return CreateCompatibleDC(0);
  HRGN clip = VisibleArea(table, hwnd);
  if (limit) CombineRgn(clip, clip, limit, RGN_AND);
  RECT box;
  GetRgnBox(clip, &box);
  HDC dc = CreateSurfaceDC(topShown->surface, origin, clip);
  DeleteObject(clip);
  paint->top = top;
  // The bounding box of the clip, in top-level coordinates, is what Present will later be told
  // changed.
  paint->dirty = {box.left + origin.x, box.top + origin.y, box.right + origin.x, box.bottom + origin.y};
  table.contexts[dc] = *paint;
  return dc;
}

// Drops the DC's record under the lock, deletes the DC, then presents outside the lock. DCs not
// made by ContextOn are only deleted. An empty dirty box sends no Present.
BOOL FinishContext(HDC dc) {
  Table& table = TheTable();
  PaintContext paint;
  HBITMAP surface = 0;
  WindowBackend* backend = nullptr;
  {
    std::lock_guard<std::mutex> guard(table.mutex);
    auto found = table.contexts.find(dc);
    if (found != table.contexts.end()) {
      paint = found->second;
      table.contexts.erase(found);
      if (Shown* top = Find(table, paint.top); top && top->surface) {
        surface = top->surface;
        backend = top->backend;
      }
    }
  }
  const BOOL deleted = DeleteDC(dc);
  if (backend && Width(paint.dirty) > 0 && Height(paint.dirty) > 0) backend->Present(paint.top, surface, paint.dirty);
  return deleted;
}

}  // namespace

namespace detail {

// Records the window before WM_CREATE runs. ready stays false, so Publish and TakePaint ignore the
// window until WindowReady. The whole client area starts out needing paint.
void WindowCreated(WindowBackend& backend, HWND hwnd, HWND parent, DWORD style, DWORD exStyle, int32_t x, int32_t y,
                   int32_t width, int32_t height) {
  Table& table = TheTable();
  std::lock_guard<std::mutex> guard(table.mutex);
  Shown shown;
  shown.backend = &backend;
  shown.parent = parent;
  shown.thread = std::this_thread::get_id();
  // Takes the class name that CreateWindowWithClassW left for this thread, and clears it so a
  // later plain CreateWindowExW gets an empty name.
  shown.className = std::move(t_pendingClass);
  t_pendingClass.clear();
  shown.style = style;
  shown.exStyle = exStyle;
  shown.rect = {x, y, x + std::max(width, 0), y + std::max(height, 0)};
  if (parent == 0) ReplaceSurface(shown);
  table.windows[hwnd] = std::move(shown);
  AddUpdate(table, hwnd, nullptr);
}

// Marks WM_CREATE as done. A top-level window is published to the backend for the first time here.
void WindowReady(HWND hwnd) {
  {
    Table& table = TheTable();
    std::lock_guard<std::mutex> guard(table.mutex);
    Shown* shown = Find(table, hwnd);
    if (!shown) return;
    shown->ready = true;
  }
  Publish(hwnd);
}

void WindowTitleChanged(HWND hwnd) { Publish(hwnd); }

void WindowGone(HWND hwnd) {
  Table& table = TheTable();
  WindowBackend* backend = nullptr;
  HBITMAP surface = 0;
  {
    std::lock_guard<std::mutex> guard(table.mutex);
    auto found = table.windows.find(hwnd);
    if (found == table.windows.end()) return;
    Shown& shown = found->second;
    for (HGDIOBJ owned : {shown.shape, shown.update})
      if (owned) DeleteObject(owned);
    // Only windows the backend was ever told about (top-level and ready) are reported as
    // destroyed.
    if (shown.parent == 0 && shown.ready) backend = shown.backend;
    surface = shown.surface;
    table.windows.erase(found);
    // The foreground, last-active, capture and focus handles are cleared when their window goes.
    if (table.foreground == hwnd) table.foreground = 0;
    if (table.lastActive == hwnd) table.lastActive = 0;
    if (table.capture == hwnd) table.capture = 0;
    if (table.focus == hwnd) table.focus = 0;
  }
  // The backend lets the surface go before it is freed.
  if (backend) backend->Destroyed(hwnd);
  if (surface) DeleteObject(surface);
}

// Returns the first window in ascending handle order (parents before children) that belongs to
// `thread`, is ready, is visible up its chain, has an area and has a non-empty update region. A
// nonzero `filter` restricts the search to that handle. Returns 0 when nothing needs painting.
HWND TakePaint(std::thread::id thread, HWND filter) {
  Table& table = TheTable();
  std::lock_guard<std::mutex> guard(table.mutex);
  for (auto& [hwnd, shown] : table.windows) {
    if (shown.thread != thread || !shown.update || !shown.ready) continue;
    if (filter != 0 && filter != hwnd) continue;
    if (Width(shown.rect) <= 0 || Height(shown.rect) <= 0 || !Visible(table, hwnd)) continue;
    RECT box;
    if (GetRgnBox(shown.update, &box) == NULLREGION) continue;
    return hwnd;
  }
  return 0;
}

// Gives a default meaning to a few messages. *handled tells the caller whether this message was
// one of them.
LRESULT DefaultProcessing(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, bool* handled) {
  *handled = true;
  switch (message) {
    case WM_PAINT: {
      PAINTSTRUCT ps;
      // Painting nothing still validates: BeginPaint takes the update region away, so TakePaint
      // stops offering the window.
      BeginPaint(hwnd, &ps);
      EndPaint(hwnd, &ps);
      return 0;
    }
    case WM_ERASEBKGND:
      // Nonzero means the background counts as erased. New surfaces already start white.
      return 1;
    case WM_NCLBUTTONDOWN:
      if (wParam == HTCAPTION) MoveLoop(hwnd);
      return 0;
    case WM_WINDOWPOSCHANGED: {
      const auto* pos = reinterpret_cast<const WINDOWPOS*>(lParam);
      if (!pos) return 0;
      RECT rect;
      GetClientRect(hwnd, &rect);
      // WM_MOVE and WM_SIZE are derived here, because ApplyPosition sends only
      // WM_WINDOWPOSCHANGED. The size is read back from the client rectangle, so it reflects any
      // change made during WM_WINDOWPOSCHANGING.
      if (!(pos->flags & SWP_NOMOVE)) SendMessageW(hwnd, WM_MOVE, 0, MAKELPARAM(pos->x, pos->y));
      if (!(pos->flags & SWP_NOSIZE)) SendMessageW(hwnd, WM_SIZE, 0, MAKELPARAM(rect.right, rect.bottom));
      return 0;
    }
    case WM_SETICON:
    case WM_GETICON: {
      Table& table = TheTable();
      std::lock_guard<std::mutex> guard(table.mutex);
      Shown* shown = Find(table, hwnd);
      if (!shown) return 0;
      // Any wParam other than ICON_BIG selects the small slot. WM_SETICON returns the icon it
      // replaced; WM_GETICON returns the current one.
      HICON& slot = shown->icons[wParam == ICON_BIG ? 1 : 0];
      return static_cast<LRESULT>(message == WM_SETICON ? std::exchange(slot, static_cast<HICON>(lParam)) : slot);
    }
    case WM_QUERYDRAGICON:
    case WM_ICONERASEBKGND:
      return 0;
    default:
      *handled = false;
      return 0;
  }
}

}  // namespace detail

// WS_MINIMIZE is not stored in the style; it is added from the iconic flag on read. Unknown
// handles and unknown indexes give 0.
LONG GetWindowLongW(HWND hwnd, int32_t index) {
  Table& table = TheTable();
  std::lock_guard<std::mutex> guard(table.mutex);
  Shown* shown = Find(table, hwnd);
  if (!shown) return 0;
  if (index == GWL_STYLE) return static_cast<LONG>(shown->style | (shown->iconic ? WS_MINIMIZE : 0));
  if (index == GWL_EXSTYLE) return static_cast<LONG>(shown->exStyle);
  if (index == GWL_ID) return shown->id;
  return 0;
}

LONG SetWindowLongW(HWND hwnd, int32_t index, LONG value) {
  Table& table = TheTable();
  LONG previous = 0;
  HWND top = 0;
  {
    std::lock_guard<std::mutex> guard(table.mutex);
    Shown* shown = Find(table, hwnd);
    if (!shown) return 0;
    // Changing the control id causes no repaint and no publish.
    if (index == GWL_ID) return std::exchange(shown->id, value);
    DWORD* word = index == GWL_STYLE ? &shown->style : index == GWL_EXSTYLE ? &shown->exStyle : nullptr;
    if (!word) return 0;
    previous = static_cast<LONG>(*word);
    // Turning WS_VISIBLE on through the style repaints the whole window, as ShowWindow does.
    // Turning it off marks nothing.
    const bool showing = index == GWL_STYLE && !(*word & WS_VISIBLE) && (static_cast<DWORD>(value) & WS_VISIBLE);
    *word = static_cast<DWORD>(value);
    if (showing) AddUpdate(table, hwnd, nullptr);
    top = TopOf(table, hwnd, nullptr);
  }
  // Republishes the top-level window even when a child's style changed.
  Publish(top);
  detail::WakeWindowThread(hwnd);
  return previous;
}

// Returns whether the window was visible before the call, not whether the call succeeded.
BOOL ShowWindow(HWND hwnd, int32_t command) {
  Table& table = TheTable();
  bool wasVisible;
  bool activate = false;
  HWND top = 0;
  WindowBackend* backend = nullptr;
  {
    std::lock_guard<std::mutex> guard(table.mutex);
    Shown* shown = Find(table, hwnd);
    if (!shown) return FALSE;
    wasVisible = (shown->style & WS_VISIBLE) != 0;
    switch (command) {
      case SW_HIDE:
        shown->style &= ~WS_VISIBLE;
        break;
      // Minimising keeps WS_VISIBLE. ViewOf reports iconic windows to the backend as not visible.
      case SW_MINIMIZE:
      case SW_SHOWMINIMIZED:
        shown->style |= WS_VISIBLE;
        shown->iconic = true;
        break;
      case SW_SHOWNORMAL:
      case SW_RESTORE:
        shown->iconic = false;
        shown->style |= WS_VISIBLE;
        activate = true;
        break;
      // SW_SHOW activates and then shares the default path. Any other command only sets
      // WS_VISIBLE, without activating.
      case SW_SHOW:
        activate = true;
        [[fallthrough]];
      default:
        shown->style |= WS_VISIBLE;
        break;
    }
    if (!wasVisible && (shown->style & WS_VISIBLE)) AddUpdate(table, hwnd, nullptr);
    // Activation makes the window both foreground and last active, which GetActiveWindow and
    // GetLastActivePopup read.
    if (activate) table.foreground = table.lastActive = hwnd;
    top = TopOf(table, hwnd, nullptr);
    backend = shown->backend;
  }
  Publish(top);
  if (activate && top) backend->Raise(top);
  detail::WakeWindowThread(hwnd);
  return wasVisible ? TRUE : FALSE;
}

BOOL IsWindowVisible(HWND hwnd) {
  Table& table = TheTable();
  std::lock_guard<std::mutex> guard(table.mutex);
  return Visible(table, hwnd) ? TRUE : FALSE;
}

BOOL IsIconic(HWND hwnd) {
  Table& table = TheTable();
  std::lock_guard<std::mutex> guard(table.mutex);
  Shown* shown = Find(table, hwnd);
  return shown && shown->iconic ? TRUE : FALSE;
}

BOOL SetWindowPos(HWND hwnd, HWND insertAfter, int32_t x, int32_t y, int32_t cx, int32_t cy, UINT flags) {
  return ApplyPosition(hwnd, insertAfter, x, y, cx, cy, flags);
}

BOOL MoveWindow(HWND hwnd, int32_t x, int32_t y, int32_t width, int32_t height, BOOL repaint) {
  // Never changes z-order or activates. repaint FALSE becomes SWP_NOREDRAW, so only a child's
  // uncovered parent area gets marked.
  return ApplyPosition(hwnd, 0, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE | (repaint ? 0 : SWP_NOREDRAW));
}

// Desktop coordinates: the top-level window's position plus the child's accumulated origin. The
// desktop pseudo handle answers with the primary display's rectangle, or FALSE if no display is
// flagged primary.
BOOL GetWindowRect(HWND hwnd, RECT* rect) {
  if (!rect) return FALSE;
  if (hwnd == kDesktopWindow) {
    for (const DisplayInfo& display : detail::CurrentBackend().Displays())
      if (display.primary) return *rect = display.rect, TRUE;
    return FALSE;
  }
  Table& table = TheTable();
  std::lock_guard<std::mutex> guard(table.mutex);
  Shown* shown = Find(table, hwnd);
  if (!shown) return FALSE;
  POINT origin;
  HWND top = TopOf(table, hwnd, &origin);
  const RECT topRect = Find(table, top)->rect;
  *rect = {topRect.left + origin.x, topRect.top + origin.y, topRect.left + origin.x + Width(shown->rect),
           topRect.top + origin.y + Height(shown->rect)};
  return TRUE;
}

BOOL GetClientRect(HWND hwnd, RECT* rect) {
  RECT window;
  if (!rect || !GetWindowRect(hwnd, &window)) return FALSE;
  *rect = {0, 0, Width(window), Height(window)};
  return TRUE;
}

BOOL ClientToScreen(HWND hwnd, POINT* point) {
  RECT window;
  if (!point || !GetWindowRect(hwnd, &window)) return FALSE;
  // Client and window origins coincide here, so the window's top-left is the whole offset.
  point->x += window.left;
  point->y += window.top;
  return TRUE;
}

BOOL ScreenToClient(HWND hwnd, POINT* point) {
  RECT window;
  if (!point || !GetWindowRect(hwnd, &window)) return FALSE;
  point->x -= window.left;
  point->y -= window.top;
  return TRUE;
}

HWND GetDesktopWindow() { return kDesktopWindow; }

// Centres on `over`, defaulting to the parent or else the desktop (the primary display). Example:
// a 400x300 window over a 1920x1080 primary lands at (760,390). The result is clamped to stay
// inside the area, or, for a top-level window, inside the display under the area's centre.
BOOL CenterWindow(HWND hwnd, HWND over) {
  RECT window;
  if (!GetWindowRect(hwnd, &window)) return FALSE;
  HWND parent;
  {
    Table& table = TheTable();
    std::lock_guard<std::mutex> guard(table.mutex);
    parent = Find(table, hwnd)->parent;
  }
  if (over == 0) over = parent != 0 ? parent : kDesktopWindow;
  RECT area;
  if (!GetWindowRect(over, &area)) return FALSE;
  // A top-level window stays on the display it is centred over.
  RECT limit = area;
  if (parent == 0) {
    const POINT centre{(area.left + area.right) / 2, (area.top + area.bottom) / 2};
    // If several displays contain the centre, the last one in the list wins. If none does, the
    // area itself is the limit.
    for (const DisplayInfo& display : detail::CurrentBackend().Displays())
      if (centre.x >= display.rect.left && centre.x < display.rect.right && centre.y >= display.rect.top &&
          centre.y < display.rect.bottom)
        limit = display.rect;
  }
  int32_t x = (area.left + area.right) / 2 - Width(window) / 2;
  int32_t y = (area.top + area.bottom) / 2 - Height(window) / 2;
  // When the window is larger than the limit, the left and top clamps win over the right and
  // bottom ones.
  if (x < limit.left) x = limit.left;
  else if (x + Width(window) > limit.right) x = limit.right - Width(window);
  if (y < limit.top) y = limit.top;
  else if (y + Height(window) > limit.bottom) y = limit.bottom - Height(window);
  // Child positions are stored in the parent's client coordinates, so the desktop result is
  // converted back.
  if (parent != 0) {
    POINT inParent{x, y};
    ScreenToClient(parent, &inParent);
    x = inParent.x;
    y = inParent.y;
  }
  // The -1 sizes are ignored because of SWP_NOSIZE.
  return SetWindowPos(hwnd, 0, x, y, -1, -1, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// Takes ownership of `region`, which is freed when replaced or in WindowGone. A region of 0
// removes the shape. An invalid region returns 0 and keeps the old shape. The top-level window is
// republished whether or not redraw is set.
int32_t SetWindowRgn(HWND hwnd, HRGN region, BOOL redraw) {
  Table& table = TheTable();
  HWND top;
  {
    std::lock_guard<std::mutex> guard(table.mutex);
    Shown* shown = Find(table, hwnd);
    RECT box;
    if (!shown || (region != 0 && GetRgnBox(region, &box) == RGN_ERROR)) return 0;
    if (shown->shape) DeleteObject(shown->shape);
    shown->shape = region;
    if (redraw) AddUpdate(table, hwnd, nullptr);
    top = TopOf(table, hwnd, nullptr);
  }
  Publish(top);
  if (redraw) detail::WakeWindowThread(hwnd);
  return 1;
}

int32_t GetWindowRgn(HWND hwnd, HRGN region) {
  Table& table = TheTable();
  std::lock_guard<std::mutex> guard(table.mutex);
  Shown* shown = Find(table, hwnd);
  if (!shown || !shown->shape) return RGN_ERROR;
  // Copies the shape into the caller's region and returns CombineRgn's region type. Returns
  // RGN_ERROR when there is no shape.
  return CombineRgn(region, shown->shape, 0, RGN_COPY);
}

// The erase flag is ignored. rect, in client coordinates, is clipped by AddUpdate, and children
// lying under it are invalidated too.
BOOL InvalidateRect(HWND hwnd, const RECT* rect, BOOL) {
  {
    Table& table = TheTable();
    std::lock_guard<std::mutex> guard(table.mutex);
    if (!Find(table, hwnd)) return FALSE;
    AddUpdate(table, hwnd, rect);
  }
  detail::WakeWindowThread(hwnd);
  return TRUE;
}

// Without rect the whole update region is dropped. Otherwise the rectangle is subtracted, which
// may leave an allocated but empty region; TakePaint and UpdateWindow treat that as nothing to
// paint. Children are not touched.
BOOL ValidateRect(HWND hwnd, const RECT* rect) {
  Table& table = TheTable();
  std::lock_guard<std::mutex> guard(table.mutex);
  Shown* shown = Find(table, hwnd);
  if (!shown) return FALSE;
  if (!shown->update) return TRUE;
  if (!rect) {
    DeleteObject(shown->update);
    shown->update = 0;
    return TRUE;
  }
  HRGN piece = CreateRectRgn(rect->left, rect->top, rect->right, rect->bottom);
  CombineRgn(shown->update, shown->update, piece, RGN_DIFF);
  DeleteObject(piece);
  return TRUE;
}

// Sends WM_PAINT synchronously, and only when something is pending. The lock is released first
// because the handler's BeginPaint takes it.
BOOL UpdateWindow(HWND hwnd) {
  {
    Table& table = TheTable();
    std::lock_guard<std::mutex> guard(table.mutex);
    Shown* shown = Find(table, hwnd);
    RECT box;
    if (!shown) return FALSE;
    if (!shown->update || GetRgnBox(shown->update, &box) == NULLREGION) return TRUE;
  }
  SendMessageW(hwnd, WM_PAINT, 0, 0);
  return TRUE;
}

// Takes the update region away from the window, so it counts as painted. Clips it to the client
// area and uses it for both rcPaint and the DC's clip. With nothing pending the clip is empty, so
// drawing reaches no pixels.
HDC BeginPaint(HWND hwnd, PAINTSTRUCT* ps) {
  if (!ps) return 0;
  Table& table = TheTable();
  std::lock_guard<std::mutex> guard(table.mutex);
  Shown* shown = Find(table, hwnd);
  if (!shown) return 0;
  HRGN update = shown->update ? shown->update : CreateRectRgn(0, 0, 0, 0);
  shown->update = 0;
  const RECT client{0, 0, Width(shown->rect), Height(shown->rect)};
  HRGN bounds = CreateRectRgn(client.left, client.top, client.right, client.bottom);
  CombineRgn(update, update, bounds, RGN_AND);
  DeleteObject(bounds);
  *ps = PAINTSTRUCT{};
  GetRgnBox(update, &ps->rcPaint);
  PaintContext paint;
  // ContextOn also cuts the clip by the ancestors' visible area; rcPaint is not cut by it.
  ps->hdc = ContextOn(hwnd, update, &paint);
  DeleteObject(update);
  return ps->hdc;
}

// The window handle is unused; the DC alone identifies its surface.
BOOL EndPaint(HWND, const PAINTSTRUCT* ps) { return ps && FinishContext(ps->hdc) ? TRUE : FALSE; }

// Unlike BeginPaint, the DC is clipped only to the visible area and the update region is left
// alone. ReleaseDC presents what was drawn.
HDC GetDC(HWND hwnd) {
  Table& table = TheTable();
  std::lock_guard<std::mutex> guard(table.mutex);
  if (!Find(table, hwnd)) return 0;
  PaintContext paint;
  return ContextOn(hwnd, 0, &paint);
}

int32_t ReleaseDC(HWND, HDC dc) { return FinishContext(dc) ? 1 : 0; }

// Any window handle snapshots its whole top-level window. The surface and shape are copied under
// the lock, and the file is written after the lock is released.
BOOL SnapshotWindowPng(HWND hwnd, std::u16string_view path) {
  Table& table = TheTable();
  HBITMAP copy = 0;
  HRGN shape = 0;
  {
    std::lock_guard<std::mutex> guard(table.mutex);
    Shown* top = Find(table, TopOf(table, hwnd, nullptr));
    if (!top || !top->surface) return FALSE;
    copy = CreateBitmap32(Width(top->rect), Height(top->rect));
    HDC from = CreateSurfaceDC(top->surface, POINT{0, 0}, 0);
    HDC to = CreateSurfaceDC(copy, POINT{0, 0}, 0);
    BitBlt(to, 0, 0, Width(top->rect), Height(top->rect), from, 0, 0, SRCCOPY);
    DeleteDC(from);
    DeleteDC(to);
    if (top->shape) {
      shape = CreateRectRgn(0, 0, 0, 0);
      CombineRgn(shape, top->shape, 0, RGN_COPY);
    }
  }
  const BOOL written = WriteBitmapPng(copy, path, shape);
  DeleteObject(copy);
  if (shape) DeleteObject(shape);
  return written;
}

BOOL GetCursorPos(POINT* point) {
  if (!point) return FALSE;
  *point = detail::CurrentBackend().CursorPos();
  return TRUE;
}

// Collects descendants breadth-first under the lock, each level in handle order, then calls proc
// without the lock. Parent 0 starts from the top-level windows, so every window is visited. A
// FALSE from proc stops the walk, but TRUE is still returned.
BOOL EnumChildWindows(HWND parent, WNDENUMPROC proc, LPARAM lParam) {
  if (!proc) return FALSE;
  std::vector<HWND> order;
  {
    Table& table = TheTable();
    std::lock_guard<std::mutex> guard(table.mutex);
    std::vector<HWND> pending{parent};
    while (!pending.empty()) {
      const HWND current = pending.front();
      pending.erase(pending.begin());
      for (auto& [hwnd, shown] : table.windows)
        if (shown.parent == current && hwnd != current) {
          order.push_back(hwnd);
          pending.push_back(hwnd);
        }
    }
  }
  for (HWND hwnd : order)
    if (!proc(hwnd, lParam)) break;
  return TRUE;
}

std::u16string GetClassNameW(HWND hwnd) {
  Table& table = TheTable();
  std::lock_guard<std::mutex> guard(table.mutex);
  Shown* shown = Find(table, hwnd);
  return shown ? shown->className : std::u16string();
}

// CreateWindowExW takes no class name, so the name reaches WindowCreated through a thread-local.
// It is cleared afterwards in case creation stopped before WindowCreated took it.
HWND CreateWindowWithClassW(std::u16string_view className, DWORD exStyle, WNDPROC proc, std::u16string_view title,
                            DWORD style, int32_t x, int32_t y, int32_t width, int32_t height, HWND parent,
                            void* param) {
  t_pendingClass = std::u16string(className);
  const HWND hwnd = CreateWindowExW(exStyle, proc, title, style, x, y, width, height, parent, param);
  t_pendingClass.clear();
  return hwnd;
}

// Records hwnd, which may be a child, as foreground and last active, then raises its top-level
// window outside the lock. No activation messages are sent.
BOOL SetForegroundWindow(HWND hwnd) {
  Table& table = TheTable();
  HWND top;
  WindowBackend* backend;
  {
    std::lock_guard<std::mutex> guard(table.mutex);
    Shown* shown = Find(table, hwnd);
    if (!shown) return FALSE;
    table.foreground = table.lastActive = hwnd;
    top = TopOf(table, hwnd, nullptr);
    backend = shown->backend;
  }
  backend->Raise(top);
  return TRUE;
}

HWND GetForegroundWindow() {
  Table& table = TheTable();
  std::lock_guard<std::mutex> guard(table.mutex);
  return table.foreground;
}

// Returns the last active window only if it has WS_POPUP and owner lies on its parent chain or is
// that window itself. Otherwise returns owner.
HWND GetLastActivePopup(HWND owner) {
  Table& table = TheTable();
  std::lock_guard<std::mutex> guard(table.mutex);
  Shown* last = Find(table, table.lastActive);
  if (!last || !(last->style & WS_POPUP) || !Find(table, owner)) return owner;
  for (HWND current = table.lastActive; current != 0;) {
    if (current == owner) return table.lastActive;
    Shown* shown = Find(table, current);
    current = shown ? shown->parent : 0;
  }
  return owner;
}

// Indexes the backend's display list as given. Each display is reported as attached, and as
// primary when flagged.
BOOL EnumDisplayDevicesW(DWORD index, DISPLAY_DEVICEW* device) {
  const std::vector<DisplayInfo> displays = detail::CurrentBackend().Displays();
  if (!device || index >= displays.size()) return FALSE;
  device->DeviceName = displays[index].name;
  device->DeviceString = u"Quellmark display";
  device->StateFlags = DISPLAY_DEVICE_ATTACHED_TO_DESKTOP | (displays[index].primary ? DISPLAY_DEVICE_PRIMARY_DEVICE : 0);
  return TRUE;
}

// Finds the display by name. The mode argument is ignored, and only the position and size are
// filled in.
BOOL EnumDisplaySettingsW(std::u16string_view deviceName, DWORD, DEVMODEW* settings) {
  if (!settings) return FALSE;
  for (const DisplayInfo& display : detail::CurrentBackend().Displays()) {
    if (display.name != deviceName) continue;
    settings->dmPosition = {display.rect.left, display.rect.top};
    settings->dmPelsWidth = static_cast<DWORD>(Width(display.rect));
    settings->dmPelsHeight = static_cast<DWORD>(Height(display.rect));
    return TRUE;
  }
  return FALSE;
}

HMENU CreatePopupMenu() {
  Table& table = TheTable();
  std::lock_guard<std::mutex> guard(table.mutex);
  const HMENU menu = table.nextMenu++;
  table.menus[menu] = Menu{};
  return menu;
}

BOOL AppendMenuW(HMENU menu, UINT flags, UINT_PTR id, std::u16string_view text) {
  Table& table = TheTable();
  std::lock_guard<std::mutex> guard(table.mutex);
  auto found = table.menus.find(menu);
  if (found == table.menus.end()) return FALSE;
  WindowBackend::MenuItem item;
  // A separator is stored with id 0 and empty text, which is how MenuItem marks one.
  if (!(flags & MF_SEPARATOR)) {
    item.id = static_cast<UINT>(id);
    item.text = std::u16string(text);
  }
  found->second.items.push_back(std::move(item));
  return TRUE;
}

// Marks only the first match as default and clears the flag on every other item. By command,
// separators (empty text) never match; by position, id is the index. With no match, all flags are
// cleared and FALSE is returned.
BOOL SetMenuDefaultItem(HMENU menu, UINT id, UINT byPosition) {
  Table& table = TheTable();
  std::lock_guard<std::mutex> guard(table.mutex);
  auto found = table.menus.find(menu);
  if (found == table.menus.end()) return FALSE;
  auto& items = found->second.items;
  bool set = false;
  for (size_t i = 0; i < items.size(); ++i) {
    const bool match = byPosition ? i == id : (items[i].id == id && !items[i].text.empty());
    items[i].isDefault = match && !set;
    set = set || match;
  }
  return set ? TRUE : FALSE;
}

BOOL DestroyMenu(HMENU menu) {
  Table& table = TheTable();
  std::lock_guard<std::mutex> guard(table.mutex);
  return table.menus.erase(menu) ? TRUE : FALSE;
}

std::vector<WindowBackend::MenuItem> GetMenuItems(HMENU menu) {
  Table& table = TheTable();
  std::lock_guard<std::mutex> guard(table.mutex);
  auto found = table.menus.find(menu);
  return found == table.menus.end() ? std::vector<WindowBackend::MenuItem>{} : found->second.items;
}

// An unknown menu handle returns FALSE without asking the backend. The backend reports the picked
// command, 0 for none. With TPM_RETURNCMD that command is the result. Otherwise a nonzero pick is
// posted to owner as WM_COMMAND and TRUE is returned.
BOOL TrackPopupMenu(HMENU menu, UINT flags, int32_t x, int32_t y, int32_t, HWND owner, const RECT*) {
  const std::vector<WindowBackend::MenuItem> items = GetMenuItems(menu);
  if (items.empty() && GetMenuItems(menu).empty()) {
    Table& table = TheTable();
    std::lock_guard<std::mutex> guard(table.mutex);
    if (!table.menus.contains(menu)) return FALSE;
  }
  const UINT command = detail::CurrentBackend().TrackMenu(owner, POINT{x, y}, items);
  if (flags & TPM_RETURNCMD) return static_cast<BOOL>(command);
  if (command != 0) PostMessageW(owner, WM_COMMAND, command, 0);
  return command != 0 ? TRUE : FALSE;
}

}  // namespace qm::win

namespace qm::win {

namespace {

// The deepest visible window at a point given in `hwnd`'s client coordinates, from hwnd down
// (the children made last lie on top); the point is turned into that window's client coordinates.
HWND DeepestAt(Table& table, HWND hwnd, POINT* point) {
  // Among overlapping visible children, the last in handle order wins, because later hits
  // overwrite earlier ones. The search then descends into that child. Example: point (50,50) and a
  // child at (40,40) continue as (10,10) inside the child. Children's shapes and disabled styles
  // are not checked.
  for (;;) {
    HWND hit = 0;
    for (auto& [child, shown] : table.windows) {
      if (shown.parent != hwnd || !(shown.style & WS_VISIBLE)) continue;
      if (point->x >= shown.rect.left && point->x < shown.rect.right && point->y >= shown.rect.top &&
          point->y < shown.rect.bottom)
        hit = child;
    }
    if (!hit) return hwnd;
    const Shown& shown = table.windows[hit];
    point->x -= shown.rect.left;
    point->y -= shown.rect.top;
    hwnd = hit;
  }
}

// Adds the offsets of the window and all its ancestors. A top-level rectangle is already in
// desktop coordinates, so the sum is the client origin on the desktop.
POINT ScreenOrigin(Table& table, HWND hwnd) {
  POINT origin{0, 0};
  for (HWND current = hwnd; current != 0;) {
    Shown* shown = Find(table, current);
    if (!shown) break;
    origin.x += shown->rect.left;
    origin.y += shown->rect.top;
    current = shown->parent;
  }
  return origin;
}

}  // namespace

// Any known window, on any thread, may take the capture; an unknown handle returns 0 and leaves
// the capture as it was. The previous holder gets WM_CAPTURECHANGED naming the new one, after the
// lock is released.
HWND SetCapture(HWND hwnd) {
  HWND previous;
  {
    Table& table = TheTable();
    std::lock_guard<std::mutex> guard(table.mutex);
    if (!Find(table, hwnd)) return 0;
    previous = std::exchange(table.capture, hwnd);
  }
  if (previous && previous != hwnd) SendMessageW(previous, WM_CAPTURECHANGED, 0, static_cast<LPARAM>(hwnd));
  return previous;
}

// Always returns TRUE, even with no capture. A previous holder gets WM_CAPTURECHANGED with 0.
BOOL ReleaseCapture() {
  HWND previous;
  {
    Table& table = TheTable();
    std::lock_guard<std::mutex> guard(table.mutex);
    previous = std::exchange(table.capture, 0);
  }
  if (previous) SendMessageW(previous, WM_CAPTURECHANGED, 0, 0);
  return TRUE;
}

HWND GetCapture() {
  Table& table = TheTable();
  std::lock_guard<std::mutex> guard(table.mutex);
  return table.capture;
}

// hwnd 0 clears the focus. After the lock is released, the old window gets WM_KILLFOCUS and then
// the new one gets WM_SETFOCUS, each naming the other. Setting the same window again sends
// nothing.
HWND SetFocus(HWND hwnd) {
  HWND previous;
  {
    Table& table = TheTable();
    std::lock_guard<std::mutex> guard(table.mutex);
    if (hwnd != 0 && !Find(table, hwnd)) return 0;
    previous = std::exchange(table.focus, hwnd);
  }
  if (previous == hwnd) return previous;
  if (previous) SendMessageW(previous, WM_KILLFOCUS, hwnd, 0);
  if (hwnd) SendMessageW(hwnd, WM_SETFOCUS, previous, 0);
  return previous;
}

HWND GetFocus() {
  Table& table = TheTable();
  std::lock_guard<std::mutex> guard(table.mutex);
  return table.focus;
}

HWND GetActiveWindow() {
  Table& table = TheTable();
  std::lock_guard<std::mutex> guard(table.mutex);
  // The foreground window's top-level window, but only for the thread that owns it; other threads
  // get 0.
  const HWND top = TopOf(table, table.foreground, nullptr);
  Shown* shown = Find(table, top);
  return shown && shown->thread == std::this_thread::get_id() ? top : 0;
}

// Considers visible, non-minimised top-level windows whose rectangle and shape contain the point,
// then descends with DeepestAt from the chosen one.
HWND WindowFromPoint(POINT point) {
  Table& table = TheTable();
  std::lock_guard<std::mutex> guard(table.mutex);
  HWND top = 0;
  for (auto& [hwnd, shown] : table.windows) {
    if (shown.parent != 0 || !(shown.style & WS_VISIBLE) || shown.iconic) continue;
    if (point.x < shown.rect.left || point.x >= shown.rect.right || point.y < shown.rect.top ||
        point.y >= shown.rect.bottom)
      continue;
    if (shown.shape && !PtInRegion(shown.shape, point.x - shown.rect.left, point.y - shown.rect.top)) continue;
    // Once the foreground window matches it sticks; otherwise the last match in handle order wins.
    // Example: windows 1 and 3 both contain the point and 1 is foreground, so 1 is chosen.
    if (hwnd == table.foreground || top == 0 || top != table.foreground) top = hwnd;
  }
  if (!top) return 0;
  const Shown& shown = table.windows[top];
  POINT inside{point.x - shown.rect.left, point.y - shown.rect.top};
  return DeepestAt(table, top, &inside);
}

BOOL EnableWindow(HWND hwnd, BOOL enable) {
  const LONG style = GetWindowLongW(hwnd, GWL_STYLE);
  const BOOL wasDisabled = (style & static_cast<LONG>(WS_DISABLED)) != 0;
  // wasDisabled equals !enable exactly when the requested state already holds, so nothing is
  // changed or repainted.
  if (wasDisabled == !enable) return wasDisabled;
  // Rewriting the style through SetWindowLongW republishes the window, and InvalidateRect then
  // repaints all of it.
  SetWindowLongW(hwnd, GWL_STYLE, enable ? (style & ~static_cast<LONG>(WS_DISABLED)) : (style | static_cast<LONG>(WS_DISABLED)));
  InvalidateRect(hwnd, nullptr, FALSE);
  return wasDisabled;
}

BOOL IsWindowEnabled(HWND hwnd) {
  return IsWindow(hwnd) && !(GetWindowLongW(hwnd, GWL_STYLE) & static_cast<LONG>(WS_DISABLED));
}

// point is in top's client coordinates. With a capture set, it is moved into the capturing
// window's client coordinates even if it lies outside that window. Example: top at (100,100) and
// capture origin (130,120) turn (50,50) into (20,30). Without a capture it goes to the deepest
// visible child under it.
BOOL PostMouseMessage(HWND top, UINT message, WPARAM wParam, POINT point) {
  HWND target;
  {
    Table& table = TheTable();
    std::lock_guard<std::mutex> guard(table.mutex);
    if (!Find(table, top)) return FALSE;
    if (table.capture && Find(table, table.capture)) {
      const POINT from = ScreenOrigin(table, top);
      const POINT to = ScreenOrigin(table, table.capture);
      point.x += from.x - to.x;
      point.y += from.y - to.y;
      target = table.capture;
    } else {
      target = DeepestAt(table, top, &point);
    }
  }
  return PostMessageW(target, message, wParam, MAKELPARAM(point.x, point.y));
}

BOOL PostKeyMessage(HWND top, UINT message, WPARAM wParam, LPARAM lParam, char32_t character) {
  HWND target = top;
  {
    Table& table = TheTable();
    std::lock_guard<std::mutex> guard(table.mutex);
    if (!Find(table, top)) return FALSE;
    // Keys go to the focus window only when it lies inside this top-level window. Otherwise they
    // go to top itself.
    if (table.focus && TopOf(table, table.focus, nullptr) == top) target = table.focus;
  }
  return detail::PostKey(target, message, wParam, lParam, character);
}

}  // namespace qm::win
