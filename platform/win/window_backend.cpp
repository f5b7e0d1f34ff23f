/*
 * Keeps in memory, under one mutex, what the desktop tells a window backend, and answers the
 * desktop's questions from values a test sets beforehand. Every method takes the same lock, so
 * scripted setters, backend calls from window threads and the test's read-back getters may run on
 * different threads. Each getter returns a copy.
 */
#include "platform/win/window_backend.h"

namespace qm::win {

// Starts with one primary display, so Displays has an entry even before a test supplies its own.
HeadlessBackend::HeadlessBackend() : displays_{{u"\\\\.\\DISPLAY1", RECT{0, 0, 1920, 1080}, true}} {}

void HeadlessBackend::Update(HWND hwnd, const WindowView& view) {
  std::lock_guard<std::mutex> guard(mutex_);
  views_[hwnd] = view;
}

void HeadlessBackend::Present(HWND, HBITMAP, const RECT&) {
  std::lock_guard<std::mutex> guard(mutex_);
  ++presents_;
}

void HeadlessBackend::Raise(HWND hwnd) {
  std::lock_guard<std::mutex> guard(mutex_);
  raised_.push_back(hwnd);
}

void HeadlessBackend::Destroyed(HWND hwnd) {
  std::lock_guard<std::mutex> guard(mutex_);
  views_.erase(hwnd);
}

std::vector<DisplayInfo> HeadlessBackend::Displays() {
  std::lock_guard<std::mutex> guard(mutex_);
  return displays_;
}

POINT HeadlessBackend::CursorPos() {
  std::lock_guard<std::mutex> guard(mutex_);
  return cursor_;
}

bool HeadlessBackend::LeftButtonDown() {
  std::lock_guard<std::mutex> guard(mutex_);
  return leftButton_;
}

UINT HeadlessBackend::TrackMenu(HWND, POINT, const std::vector<MenuItem>& items) {
  std::lock_guard<std::mutex> guard(mutex_);
  lastMenu_ = items;
  ++menus_;
  return menuChoice_;
}

void HeadlessBackend::SetDisplays(std::vector<DisplayInfo> displays) {
  std::lock_guard<std::mutex> guard(mutex_);
  // An empty list is ignored, so Displays keeps answering with at least one display.
  if (!displays.empty()) displays_ = std::move(displays);
}

void HeadlessBackend::SetCursor(POINT at, bool leftButtonDown) {
  std::lock_guard<std::mutex> guard(mutex_);
  cursor_ = at;
  leftButton_ = leftButtonDown;
  // Also records the position in the base class, which stamps it on posted messages, so scripted
  // pointer moves look like real ones.
  NotePointer(at);
}

void HeadlessBackend::SetMenuChoice(UINT command) {
  std::lock_guard<std::mutex> guard(mutex_);
  menuChoice_ = command;
}

std::optional<WindowView> HeadlessBackend::View(HWND hwnd) const {
  std::lock_guard<std::mutex> guard(mutex_);
  auto found = views_.find(hwnd);
  if (found == views_.end()) return std::nullopt;
  return found->second;
}

std::vector<WindowBackend::MenuItem> HeadlessBackend::LastMenu() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return lastMenu_;
}

int HeadlessBackend::MenusTracked() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return menus_;
}

std::vector<HWND> HeadlessBackend::Raised() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return raised_;
}

int HeadlessBackend::Presents() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return presents_;
}

}  // namespace qm::win
