/*
 * Routes debug text into the innermost live DebugCapture or, when QUELLMARK_DEBUG is 1, to
 * standard error; otherwise the text is dropped. Each capture registers its state on a stack
 * guarded by one global lock, so a nested capture takes the text away from outer ones while it
 * lives.
 */
#include "platform/win/debug_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/win/text.h"

namespace qm::win {

struct DebugCapture::State {
  std::string text;
};

namespace {

std::mutex g_lock;
std::vector<DebugCapture::State*> g_captures;  // the innermost capture gets the text

bool EnvEnabled() {
  // Read once per process; later changes to the variable are not seen.
  static const bool enabled = [] {
    const char* value = std::getenv("QUELLMARK_DEBUG");
    return value && std::strcmp(value, "1") == 0;
  }();
  return enabled;
}

void Emit(std::string_view utf8) {
  std::lock_guard<std::mutex> guard(g_lock);
  // A capture takes the text even when the variable is set, and standard error then gets nothing.
  if (!g_captures.empty()) {
    g_captures.back()->text.append(utf8);
    return;
  }
  if (EnvEnabled()) {
    std::fwrite(utf8.data(), 1, utf8.size(), stderr);
    std::fflush(stderr);
  }
}

}  // namespace

bool DebugEnabled() {
  if (EnvEnabled()) return true;
  std::lock_guard<std::mutex> guard(g_lock);
  return !g_captures.empty();
}

void OutputDebugString(std::u16string_view text) {
  if (DebugEnabled()) Emit(Utf16ToUtf8(text));
}

void OutputDebugString(std::string_view utf8) {
  if (DebugEnabled()) Emit(utf8);
}

void DebugPrintf(const char* format, ...) {
  if (!DebugEnabled()) return;
  char buffer[1024];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n < 0) return;
  // vsnprintf reports the full length even when it truncated, so the length is capped at what fits
  // before the terminator: n = 1500 gives 1023.
  size_t length = static_cast<size_t>(n) < sizeof buffer ? static_cast<size_t>(n) : sizeof buffer - 1;
  Emit(std::string_view(buffer, length));
}

DebugCapture::DebugCapture() : state_(new State) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_captures.push_back(state_);
}

DebugCapture::~DebugCapture() {
  {
    std::lock_guard<std::mutex> guard(g_lock);
    // Erasing by pointer also works when captures end out of nesting order.
    std::erase(g_captures, state_);
  }
  delete state_;
}

std::string DebugCapture::Text() const {
  std::lock_guard<std::mutex> guard(g_lock);
  return state_->text;
}

void DebugCapture::Clear() {
  std::lock_guard<std::mutex> guard(g_lock);
  state_->text.clear();
}

}  // namespace qm::win
