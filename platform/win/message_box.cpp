/*
 * Routes MessageBoxW to one process-wide handler held in an atomic pointer, falling back to a
 * static stderr handler when none is set. Each handler answers at once: the stderr one prints a
 * line and the recorder keeps the box, both defaulting to the type's first button. A missing
 * caption becomes the executable's name without directory or extension. ScopedMessageBoxHandler
 * swaps the pointer and puts the previous value back on destruction, so nested scopes must end in
 * reverse order.
 */
#include "platform/win/message_box.h"

#include <atomic>
#include <cstdio>

#include "platform/win/shell_folders.h"
#include "platform/win/text.h"

namespace qm::win {
namespace {

StderrMessageBox g_stderrBox;
std::atomic<MessageBoxHandler*> g_handler{nullptr};

// The button a box is answered with when nobody chose one.
int32_t FirstButton(UINT type) {
  // Only the button bits count: MB_YESNO | MB_ICONERROR (0x14) still answers IDYES, and
  // MB_OKCANCEL falls to IDOK.
  switch (type & 0x0F) {
    case MB_YESNO: return IDYES;
    default: return IDOK;
  }
}

std::u16string ProgramTitle() {
  const std::u16string path = GetModuleFileName();
  const size_t slash = path.find_last_of(u"/\\");
  std::u16string name = slash == std::u16string::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind(u'.');
  // dot != 0 keeps a name like ".app" whole, while "/bin/tool.exe" becomes "tool".
  if (dot != std::u16string::npos && dot != 0) name.resize(dot);
  return name;
}

}  // namespace

int32_t StderrMessageBox::Show(HWND owner, std::u16string_view text, std::u16string_view caption, UINT type) {
  std::string line = Utf16ToUtf8(caption) + ": ";
  for (char c : Utf16ToUtf8(text)) line += (c == '\r' || c == '\n') ? ' ' : c;
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  return FirstButton(type);
}

int32_t MessageBoxRecorder::Show(HWND owner, std::u16string_view text, std::u16string_view caption, UINT type) {
  std::lock_guard<std::mutex> guard(mutex_);
  boxes_.push_back({owner, std::u16string(text), std::u16string(caption), type});
  // A set answer wins over the type's default.
  return answer_.value_or(FirstButton(type));
}

void MessageBoxRecorder::SetAnswer(std::optional<int32_t> button) {
  std::lock_guard<std::mutex> guard(mutex_);
  answer_ = button;
}

std::vector<MessageBoxRecorder::Box> MessageBoxRecorder::Boxes() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return boxes_;
}

void MessageBoxRecorder::Clear() {
  std::lock_guard<std::mutex> guard(mutex_);
  boxes_.clear();
}

int32_t MessageBoxW(HWND owner, std::u16string_view text, std::optional<std::u16string_view> caption, UINT type) {
  MessageBoxHandler* handler = g_handler.load(std::memory_order_acquire);
  if (!handler) handler = &g_stderrBox;
  if (caption) return handler->Show(owner, text, *caption, type);
  return handler->Show(owner, text, ProgramTitle(), type);
}

void SetMessageBoxHandler(MessageBoxHandler* handler) { g_handler.store(handler, std::memory_order_release); }

ScopedMessageBoxHandler::ScopedMessageBoxHandler(MessageBoxHandler& handler)
    : previous_(g_handler.exchange(&handler, std::memory_order_acq_rel)) {}

ScopedMessageBoxHandler::~ScopedMessageBoxHandler() { g_handler.store(previous_, std::memory_order_release); }

}  // namespace qm::win
