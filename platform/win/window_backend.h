// Who shows the desktop's top-level windows to a person: the X11 backend (desktop_linux/x11_window.h)
// on a real display, the headless backend for tests and programs without one. The desktop tells
// its backend what each top-level window looks like; the backend shows it and turns what a person
// does (exposure, buttons, pointer motion, keys) into messages posted to the window.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/win/graphics.h"
#include "platform/win/window_types.h"

namespace qm::win {

// One display of the machine, in desktop coordinates.
struct DisplayInfo {
  std::u16string name;  // "\\.\DISPLAY1" ...
  RECT rect;
  bool primary = false;
};

// What a person should see of one top-level window.
struct WindowView {
  std::u16string title;
  RECT rect;             // on the desktop
  bool visible = false;  // shown, with an area (a zero-sized window is not mapped)
  bool toolWindow = false;  // WS_EX_TOOLWINDOW: no taskbar entry
  bool topmost = false;
  // The window's shape in window coordinates; nothing: its whole rectangle.
  std::optional<std::vector<RECT>> shape;
};

class WindowBackend {
 public:
  virtual ~WindowBackend() = default;

  // The window's look changed (or it was just made). Called on the window's thread.
  virtual void Update(HWND hwnd, const WindowView& view) = 0;
  // The part `dirty` (window coordinates) of the window's surface was drawn; the surface bitmap
  // stays valid until the next Update or Destroyed of the window.
  virtual void Present(HWND hwnd, HBITMAP surface, const RECT& dirty) = 0;
  // Put the window above the others.
  virtual void Raise(HWND hwnd) = 0;
  virtual void Destroyed(HWND hwnd) = 0;

  // The displays, the primary first; at least one.
  virtual std::vector<DisplayInfo> Displays() = 0;
  // The pointer on the desktop, and whether its left button is held.
  virtual POINT CursorPos() = 0;
  virtual bool LeftButtonDown() = 0;
  // A move of the window by the pointer begins or ends (the backend may grab the pointer).
  virtual void BeginMove(HWND hwnd) {}
  virtual void EndMove(HWND hwnd) {}

  // TrackPopupMenu: the command a person picks from the items (0: none), shown at `at`.
  struct MenuItem {
    UINT id = 0;
    std::u16string text;  // empty for a separator
    bool isDefault = false;
  };
  virtual UINT TrackMenu(HWND owner, POINT at, const std::vector<MenuItem>& items) = 0;

  // Where the backend last saw the pointer: stamped on every message posted (MSG::pt).
  POINT LastPointer() const {
    const uint64_t packed = lastPointer_.load(std::memory_order_relaxed);
    return {static_cast<int32_t>(packed & 0xFFFFFFFF), static_cast<int32_t>(packed >> 32)};
  }

 protected:
  // A backend notes each pointer position it learns of before it posts the event's message.
  void NotePointer(POINT at) {
    lastPointer_.store(static_cast<uint32_t>(at.x) | (static_cast<uint64_t>(static_cast<uint32_t>(at.y)) << 32),
                       std::memory_order_relaxed);
  }

 private:
  std::atomic<uint64_t> lastPointer_{0};
};

// No display: it remembers what it was told, for tests to look at, and answers from a script.
class HeadlessBackend final : public WindowBackend {
 public:
  // One 1920 x 1080 display at (0, 0) until SetDisplays.
  HeadlessBackend();

  void Update(HWND hwnd, const WindowView& view) override;
  void Present(HWND hwnd, HBITMAP surface, const RECT& dirty) override;
  void Raise(HWND hwnd) override;
  void Destroyed(HWND hwnd) override;
  std::vector<DisplayInfo> Displays() override;
  POINT CursorPos() override;
  bool LeftButtonDown() override;
  UINT TrackMenu(HWND owner, POINT at, const std::vector<MenuItem>& items) override;

  // The script.
  void SetDisplays(std::vector<DisplayInfo> displays);
  void SetCursor(POINT at, bool leftButtonDown = false);
  // The command TrackMenu answers with (0: the menu is dismissed).
  void SetMenuChoice(UINT command);

  // What was shown.
  std::optional<WindowView> View(HWND hwnd) const;
  // The items of the last menu tracked, and how many menus were.
  std::vector<MenuItem> LastMenu() const;
  int MenusTracked() const;
  // Windows raised, in order; Present calls so far.
  std::vector<HWND> Raised() const;
  int Presents() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<HWND, WindowView> views_;
  std::vector<DisplayInfo> displays_;
  POINT cursor_;
  bool leftButton_ = false;
  UINT menuChoice_ = 0;
  std::vector<MenuItem> lastMenu_;
  int menus_ = 0;
  std::vector<HWND> raised_;
  int presents_ = 0;
};

}  // namespace qm::win
