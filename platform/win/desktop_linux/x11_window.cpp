// The X11 window backend: one unmanaged-looking X window per visible top-level window, shaped with
// XShape, painted with XPutImage from a copy of the window's picture; an event thread for input.
// Keys are read through XKB: its symbols give the virtual keys and the characters (no input method).
#include "platform/win/desktop_linux/x11_window.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/shape.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/win/debug_log.h"
#include "platform/win/desktop_linux/x11_errors.h"
#include "platform/win/desktop_linux/x11_keys.h"
#include "platform/win/text.h"
#include "platform/win/window.h"
#include "platform/win/window_display.h"

namespace qm::win {
namespace {

constexpr auto kMenuTimeout = std::chrono::seconds(120);
constexpr int32_t kMenuItemHeight = 24;
constexpr int32_t kMenuSeparatorHeight = 9;
constexpr int32_t kMenuWidth = 180;

struct XWin {
  Window window = 0;
  WindowView view;
  bool mapped = false;
  std::vector<uint8_t> picture;  // B, G, R, A rows of the window's last presented surface
  int32_t width = 0;
  int32_t height = 0;
};

class X11WindowBackend final : public WindowBackend {
 public:
  static std::unique_ptr<X11WindowBackend> Open(const std::string& name) {
    auto backend = std::unique_ptr<X11WindowBackend>(new X11WindowBackend(name));
    if (!backend->display_ || backend->wake_[0] < 0) return nullptr;
    backend->thread_ = std::thread([raw = backend.get()] { raw->Events(); });
    return backend;
  }

  ~X11WindowBackend() override {
    stop_ = true;
    Wake();
    if (thread_.joinable()) thread_.join();
    if (display_) {
      for (auto& [hwnd, win] : windows_)
        if (win.window) XDestroyWindow(display_, win.window);
      XCloseDisplay(display_);
    }
    for (int fd : wake_)
      if (fd >= 0) close(fd);
  }

  Window XWindowOf(HWND hwnd) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto found = windows_.find(hwnd);
    return found == windows_.end() ? 0 : found->second.window;
  }

  void Update(HWND hwnd, const WindowView& view) override {
    std::lock_guard<std::mutex> guard(mutex_);
    if (lost_) return;
    XWin& win = windows_[hwnd];
    const int32_t width = std::max(1, view.rect.right - view.rect.left);
    const int32_t height = std::max(1, view.rect.bottom - view.rect.top);
    if (!win.window) {
      XSetWindowAttributes attributes{};
      attributes.background_pixel = BlackPixel(display_, screen_);
      attributes.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                              StructureNotifyMask | KeyPressMask | KeyReleaseMask | FocusChangeMask;
      win.window = XCreateWindow(display_, root_, view.rect.left, view.rect.top, width, height, 0, CopyFromParent,
                                 InputOutput, CopyFromParent, CWBackPixel | CWEventMask, &attributes);
      // No frame or title bar: the window is its skin.
      struct {
        unsigned long flags, functions, decorations;
        long inputMode;
        unsigned long status;
      } hints{2, 0, 0, 0, 0};
      XChangeProperty(display_, win.window, motifHints_, motifHints_, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&hints), 5);
    }
    const std::string title = Utf16ToUtf8(view.title);
    XStoreName(display_, win.window, title.c_str());
    XChangeProperty(display_, win.window, netWmName_, utf8String_, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
    if (view.toolWindow) {
      Atom skip = skipTaskbar_;
      XChangeProperty(display_, win.window, netWmState_, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&skip), 1);
    } else {
      XDeleteProperty(display_, win.window, netWmState_);
    }
    XMoveResizeWindow(display_, win.window, view.rect.left, view.rect.top, width, height);
    if (view.shape) {
      std::vector<XRectangle> rects;
      for (const RECT& r : *view.shape)
        rects.push_back({static_cast<short>(r.left), static_cast<short>(r.top),
                         static_cast<unsigned short>(r.right - r.left), static_cast<unsigned short>(r.bottom - r.top)});
      XShapeCombineRectangles(display_, win.window, ShapeBounding, 0, 0, rects.data(), static_cast<int>(rects.size()),
                              ShapeSet, YXBanded);
    } else {
      XShapeCombineMask(display_, win.window, ShapeBounding, 0, 0, None, ShapeSet);
    }
    if (view.visible && !win.mapped) XMapRaised(display_, win.window);
    if (!view.visible && win.mapped) XUnmapWindow(display_, win.window);
    win.mapped = view.visible;
    win.view = view;
    XFlush(display_);
  }

  void Present(HWND hwnd, HBITMAP surface, const RECT& dirty) override {
    BITMAP info;
    if (!GetObject(surface, &info)) return;
    std::vector<uint8_t> pixels = GetBitmapBits32(surface);
    std::lock_guard<std::mutex> guard(mutex_);
    auto found = windows_.find(hwnd);
    if (found == windows_.end() || lost_) return;
    XWin& win = found->second;
    win.picture = std::move(pixels);
    win.width = info.bmWidth;
    win.height = info.bmHeight;
    Put(win, dirty);
    XFlush(display_);
  }

  void Raise(HWND hwnd) override {
    std::lock_guard<std::mutex> guard(mutex_);
    auto found = windows_.find(hwnd);
    if (found == windows_.end() || !found->second.window || lost_) return;
    XRaiseWindow(display_, found->second.window);
    XFlush(display_);
  }

  void Destroyed(HWND hwnd) override {
    std::lock_guard<std::mutex> guard(mutex_);
    auto found = windows_.find(hwnd);
    if (found == windows_.end()) return;
    if (found->second.window && !lost_) XDestroyWindow(display_, found->second.window);
    windows_.erase(found);
    if (!lost_) XFlush(display_);
  }

  std::vector<DisplayInfo> Displays() override {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<DisplayInfo> displays;
    if (!lost_) {
      int count = 0;
      XRRMonitorInfo* monitors = XRRGetMonitors(display_, root_, True, &count);
      for (int i = 0; monitors && i < count; ++i) {
        DisplayInfo display;
        display.rect = {monitors[i].x, monitors[i].y, monitors[i].x + monitors[i].width,
                        monitors[i].y + monitors[i].height};
        display.primary = monitors[i].primary;
        if (display.primary) displays.insert(displays.begin(), display);
        else displays.push_back(display);
      }
      if (monitors) XRRFreeMonitors(monitors);
    }
    if (displays.empty() && !lost_)
      displays.push_back({u"", {0, 0, DisplayWidth(display_, screen_), DisplayHeight(display_, screen_)}, true});
    if (displays.empty()) displays.push_back({u"", {0, 0, 1920, 1080}, true});
    displays.front().primary = true;
    for (size_t i = 0; i < displays.size(); ++i) displays[i].name = u"\\\\.\\DISPLAY" + Utf8ToUtf16(std::to_string(i + 1));
    return displays;
  }

  POINT CursorPos() override {
    unsigned int mask = 0;
    return QueryPointer(&mask);
  }

  bool LeftButtonDown() override {
    unsigned int mask = 0;
    QueryPointer(&mask);
    return (mask & Button1Mask) != 0;
  }

  void BeginMove(HWND hwnd) override {
    std::lock_guard<std::mutex> guard(mutex_);
    auto found = windows_.find(hwnd);
    if (found == windows_.end() || !found->second.window || lost_) return;
    XGrabPointer(display_, found->second.window, False, ButtonReleaseMask | PointerMotionMask, GrabModeAsync,
                 GrabModeAsync, None, None, CurrentTime);
    XFlush(display_);
  }

  void EndMove(HWND) override {
    std::lock_guard<std::mutex> guard(mutex_);
    if (lost_) return;
    XUngrabPointer(display_, CurrentTime);
    XFlush(display_);
  }

  // A plain menu window at the pointer: one row per item, the default one bold; a click on an item
  // picks it, a click elsewhere dismisses the menu.
  UINT TrackMenu(HWND, POINT at, const std::vector<MenuItem>& items) override {
    int32_t height = 0;
    for (const MenuItem& item : items) height += item.text.empty() ? kMenuSeparatorHeight : kMenuItemHeight;
    if (height == 0) return 0;
    HBITMAP picture = DrawMenu(items, height);
    std::unique_lock<std::mutex> lock(mutex_);
    if (lost_) {
      DeleteObject(picture);
      return 0;
    }
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.event_mask = ExposureMask | ButtonPressMask;
    menu_ = XCreateWindow(display_, root_, at.x, at.y, kMenuWidth, height, 1, CopyFromParent, InputOutput,
                          CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
    menuItems_ = items;
    menuPicture_.window = menu_;
    menuPicture_.picture = GetBitmapBits32(picture);
    menuPicture_.width = kMenuWidth;
    menuPicture_.height = height;
    DeleteObject(picture);
    menuChoice_.reset();
    XMapRaised(display_, menu_);
    XGrabPointer(display_, menu_, False, ButtonPressMask, GrabModeAsync, GrabModeAsync, None, None, CurrentTime);
    XFlush(display_);
    menuDone_.wait_for(lock, kMenuTimeout, [&] { return menuChoice_.has_value() || lost_; });
    const UINT choice = menuChoice_.value_or(0);
    if (!lost_) {
      XUngrabPointer(display_, CurrentTime);
      XDestroyWindow(display_, menu_);
      XFlush(display_);
    }
    menu_ = 0;
    return choice;
  }

 private:
  explicit X11WindowBackend(const std::string& name) {
    display_ = OpenDisplayForService(name.empty() ? nullptr : name.c_str());
    if (!display_) return;
    WatchConnection(display_, &lostFlag_);
    int eventBase = 0;
    int errorBase = 0;
    if (!XShapeQueryExtension(display_, &eventBase, &errorBase)) DebugPrintf("X11: no shape extension\n");
    screen_ = DefaultScreen(display_);
    root_ = RootWindow(display_, screen_);
    motifHints_ = XInternAtom(display_, "_MOTIF_WM_HINTS", False);
    netWmName_ = XInternAtom(display_, "_NET_WM_NAME", False);
    utf8String_ = XInternAtom(display_, "UTF8_STRING", False);
    netWmState_ = XInternAtom(display_, "_NET_WM_STATE", False);
    skipTaskbar_ = XInternAtom(display_, "_NET_WM_STATE_SKIP_TASKBAR", False);
    // A held key repeats as presses alone, not as a release and a press each time.
    int opcode = 0, xkbEvent = 0, xkbError = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    Bool detectable = False;
    if (!XkbQueryExtension(display_, &opcode, &xkbEvent, &xkbError, &major, &minor) ||
        !XkbSetDetectableAutoRepeat(display_, True, &detectable) || !detectable)
      DebugPrintf("X11: no detectable auto-repeat: held keys repeat as releases and presses\n");
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
  }

  // What a key event of the display is: the key's plain symbol (its group, no modifiers) and the
  // one its modifiers and locks give it. Lock held.
  KeyEvent KeyEventOf(const XKeyEvent& key) {
    KeyEvent event;
    event.press = key.type == KeyPress;
    event.keycode = key.keycode;
    const auto code = static_cast<KeyCode>(key.keycode);
    unsigned int consumed = 0;
    KeySym symbol = NoSymbol;
    if (XkbLookupKeySym(display_, code, XkbBuildCoreState(0, XkbGroupForCoreState(key.state)), &consumed, &symbol))
      event.base = symbol;
    symbol = NoSymbol;
    if (XkbLookupKeySym(display_, code, key.state, &consumed, &symbol)) event.symbol = symbol;
    event.alt = (key.state & Mod1Mask) != 0;
    event.control = (key.state & ControlMask) != 0;
    return event;
  }

  POINT QueryPointer(unsigned int* mask) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (lost_) return {};
    Window rootReturn = 0;
    Window child = 0;
    int x = 0;
    int y = 0;
    int winX = 0;
    int winY = 0;
    XQueryPointer(display_, root_, &rootReturn, &child, &x, &y, &winX, &winY, mask);
    return {x, y};
  }

  HBITMAP DrawMenu(const std::vector<MenuItem>& items, int32_t height) {
    HBITMAP picture = CreateBitmap32(kMenuWidth, height);
    HDC dc = CreateCompatibleDC(0);
    SelectObject(dc, picture);
    HBRUSH back = CreateSolidBrush(RGB(245, 245, 245));
    HBRUSH line = CreateSolidBrush(RGB(190, 190, 190));
    RECT all{0, 0, kMenuWidth, height};
    FillRect(dc, &all, back);
    HFONT normal = CreateFontW(-13, FW_NORMAL, u"Sans");
    HFONT bold = CreateFontW(-13, FW_BOLD, u"Sans");
    SetBkMode(dc, TRANSPARENT);
    int32_t y = 0;
    for (const MenuItem& item : items) {
      if (item.text.empty()) {
        RECT separator{6, y + kMenuSeparatorHeight / 2, kMenuWidth - 6, y + kMenuSeparatorHeight / 2 + 1};
        FillRect(dc, &separator, line);
        y += kMenuSeparatorHeight;
        continue;
      }
      SelectObject(dc, item.isDefault ? bold : normal);
      RECT row{12, y, kMenuWidth - 8, y + kMenuItemHeight};
      DrawTextW(dc, item.text, &row, DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_END_ELLIPSIS);
      y += kMenuItemHeight;
    }
    DeleteDC(dc);
    for (HGDIOBJ object : {back, line, normal, bold}) DeleteObject(object);
    return picture;
  }

  // Puts part of a window's picture (window coordinates) on the screen. Lock held.
  void Put(XWin& win, const RECT& part) {
    if (!win.window || win.picture.empty()) return;
    const int32_t left = std::clamp(part.left, 0, win.width);
    const int32_t top = std::clamp(part.top, 0, win.height);
    const int32_t right = std::clamp(part.right, left, win.width);
    const int32_t bottom = std::clamp(part.bottom, top, win.height);
    if (right <= left || bottom <= top) return;
    Visual* visual = DefaultVisual(display_, screen_);
    const int depth = DefaultDepth(display_, screen_);
    XImage* image = XCreateImage(display_, visual, static_cast<unsigned>(depth), ZPixmap, 0,
                                 reinterpret_cast<char*>(win.picture.data()), static_cast<unsigned>(win.width),
                                 static_cast<unsigned>(win.height), 32, win.width * 4);
    if (!image) return;
    image->byte_order = LSBFirst;
    GC gc = DefaultGC(display_, screen_);
    XPutImage(display_, win.window, gc, image, left, top, left, top, static_cast<unsigned>(right - left),
              static_cast<unsigned>(bottom - top));
    image->data = nullptr;  // the picture stays ours
    XDestroyImage(image);
  }

  void Wake() {
    if (wake_[1] < 0) return;
    const char byte = 1;
    while (write(wake_[1], &byte, 1) < 0 && errno == EINTR) {
    }
  }

  HWND OwnerOf(Window window) {
    for (auto& [hwnd, win] : windows_)
      if (win.window == window) return hwnd;
    return 0;
  }

  void Events() {
    while (!stop_) {
      std::vector<std::pair<HWND, MSG>> posts;
      {
        std::lock_guard<std::mutex> guard(mutex_);
        lost_ = lostFlag_.load();
        if (lost_) {
          menuDone_.notify_all();
          break;
        }
        while (XPending(display_) > 0) {
          XEvent event;
          XNextEvent(display_, &event);
          Handle(event, posts);
        }
      }
      for (auto& [hwnd, msg] : posts) {
        NotePointer(msg.pt);
        if (msg.message >= WM_KEYDOWN && msg.message <= WM_SYSKEYUP) {
          // The window holding the focus takes it.
          PostKeyMessage(hwnd, msg.message, msg.wParam, msg.lParam, msg.character);
          continue;
        }
        // The control under the pointer, or the one holding the capture, takes it.
        PostMouseMessage(hwnd, msg.message, msg.wParam, {GET_X_LPARAM(msg.lParam), GET_Y_LPARAM(msg.lParam)});
      }
      pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (poll(fds, 2, 500) < 0 && errno != EINTR) break;
      if (fds[1].revents & POLLIN) {
        char drain[64];
        while (read(wake_[0], drain, sizeof drain) > 0) {
        }
      }
    }
  }

  // Lock held; messages are posted after it is let go.
  void Handle(const XEvent& event, std::vector<std::pair<HWND, MSG>>& posts) {
    if (menu_ && event.xany.window == menu_) {
      if (event.type == Expose) Put(menuPicture_, {0, 0, menuPicture_.width, menuPicture_.height});
      if (event.type == ButtonPress) {
        UINT choice = 0;
        int32_t y = 0;
        const int32_t x = event.xbutton.x;
        for (const MenuItem& item : menuItems_) {
          const int32_t rowHeight = item.text.empty() ? kMenuSeparatorHeight : kMenuItemHeight;
          if (x >= 0 && x < kMenuWidth && event.xbutton.y >= y && event.xbutton.y < y + rowHeight) choice = item.id;
          y += rowHeight;
        }
        menuChoice_ = choice;
        menuDone_.notify_all();
      }
      return;
    }
    if (menu_ && event.type == ButtonPress) {  // a click outside the menu dismisses it
      menuChoice_ = 0;
      menuDone_.notify_all();
      return;
    }
    const HWND hwnd = OwnerOf(event.xany.window);
    if (!hwnd) return;
    XWin& win = windows_[hwnd];
    MSG msg;
    switch (event.type) {
      case Expose:
        Put(win, {event.xexpose.x, event.xexpose.y, event.xexpose.x + event.xexpose.width,
                  event.xexpose.y + event.xexpose.height});
        return;
      case ButtonPress:
      case ButtonRelease: {
        const bool press = event.type == ButtonPress;
        if (event.xbutton.button == Button1) msg.message = press ? WM_LBUTTONDOWN : WM_LBUTTONUP;
        else if (event.xbutton.button == Button3) msg.message = press ? WM_RBUTTONDOWN : WM_RBUTTONUP;
        else return;
        msg.lParam = MAKELPARAM(event.xbutton.x, event.xbutton.y);
        msg.pt = {event.xbutton.x_root, event.xbutton.y_root};
        break;
      }
      case MotionNotify:
        msg.message = WM_MOUSEMOVE;
        msg.wParam = (event.xmotion.state & Button1Mask) ? 1 : 0;  // MK_LBUTTON
        msg.lParam = MAKELPARAM(event.xmotion.x, event.xmotion.y);
        msg.pt = {event.xmotion.x_root, event.xmotion.y_root};
        break;
      case KeyPress:
      case KeyRelease: {
        const KeyMessage key = keys_.Make(KeyEventOf(event.xkey));
        msg.message = key.message;
        msg.wParam = key.wParam;
        msg.lParam = key.lParam;
        msg.character = key.character;
        msg.pt = {event.xkey.x_root, event.xkey.y_root};
        break;
      }
      case FocusOut:
        // The releases of keys held now go to another window.
        keys_.Forget();
        return;
      default:
        return;
    }
    posts.emplace_back(hwnd, msg);
  }

  Display* display_ = nullptr;
  int screen_ = 0;
  Window root_ = 0;
  Atom motifHints_ = 0;
  Atom netWmName_ = 0;
  Atom utf8String_ = 0;
  Atom netWmState_ = 0;
  Atom skipTaskbar_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::atomic<bool> lostFlag_{false};
  bool lost_ = false;
  std::thread thread_;
  std::mutex mutex_;  // every Xlib call and the maps below
  std::unordered_map<HWND, XWin> windows_;
  Window menu_ = 0;
  std::vector<MenuItem> menuItems_;
  XWin menuPicture_;
  std::optional<UINT> menuChoice_;
  std::condition_variable menuDone_;
  KeyMessageMaker keys_;  // under mutex_
};

// The top-level X window whose name is `title`, searched below the root. 0 when none.
Window FindByName(Display* display, Window window, const std::string& title) {
  char* name = nullptr;
  if (XFetchName(display, window, &name) && name) {
    const bool match = title == name;
    XFree(name);
    if (match) return window;
  }
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, window, &root, &parent, &children, &count)) return 0;
  Window found = 0;
  for (unsigned int i = 0; i < count && !found; ++i) found = FindByName(display, children[i], title);
  if (children) XFree(children);
  return found;
}

}  // namespace

std::unique_ptr<WindowBackend> OpenX11WindowBackend(const std::string& display) {
  return X11WindowBackend::Open(display);
}

unsigned long X11WindowOf(WindowBackend& backend, HWND hwnd) {
  auto* x11 = dynamic_cast<X11WindowBackend*>(&backend);
  return x11 ? x11->XWindowOf(hwnd) : 0;
}

BOOL CaptureX11WindowPng(const std::string& name, std::string_view title, std::u16string_view path) {
  Display* display = OpenDisplayForService(name.empty() ? nullptr : name.c_str());
  if (!display) return FALSE;
  BOOL written = FALSE;
  const Window root = DefaultRootWindow(display);
  const Window window = FindByName(display, root, std::string(title));
  XWindowAttributes attributes;
  int x = 0;
  int y = 0;
  Window child = 0;
  if (window && XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable &&
      XTranslateCoordinates(display, window, root, 0, 0, &x, &y, &child)) {
    const int width = std::min(attributes.width, DisplayWidth(display, DefaultScreen(display)) - std::max(x, 0));
    const int height = std::min(attributes.height, DisplayHeight(display, DefaultScreen(display)) - std::max(y, 0));
    XImage* image = width > 0 && height > 0 ? XGetImage(display, root, std::max(x, 0), std::max(y, 0),
                                                        static_cast<unsigned>(width), static_cast<unsigned>(height),
                                                        AllPlanes, ZPixmap)
                                            : nullptr;
    if (image) {
      HBITMAP picture = CreateBitmap32(width, height);
      std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
      for (int row = 0; row < height; ++row)
        for (int column = 0; column < width; ++column) {
          const unsigned long pixel = XGetPixel(image, column, row);
          uint8_t* to = pixels.data() + (static_cast<size_t>(row) * width + column) * 4;
          to[0] = static_cast<uint8_t>(pixel & 0xFF);
          to[1] = static_cast<uint8_t>((pixel >> 8) & 0xFF);
          to[2] = static_cast<uint8_t>((pixel >> 16) & 0xFF);
          to[3] = 0xFF;
        }
      XDestroyImage(image);
      SetBitmapBits32(picture, pixels);
      written = WriteBitmapPng(picture, path);
      DeleteObject(picture);
    }
  }
  XCloseDisplay(display);
  return written;
}

}  // namespace qm::win
