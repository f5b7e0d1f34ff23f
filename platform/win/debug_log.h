// Debug output: one sink for every debug text of the suite (the debugger output on the original
// platform). Off by default, on with QUELLMARK_DEBUG=1 (written to stderr), or captured by tests.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace qm::win {

// True when a debug line would go anywhere; callers may skip formatting when false.
bool DebugEnabled();
// OutputDebugStringW / OutputDebugStringA: the text as given (callers end their lines with "\n").
void OutputDebugString(std::u16string_view text);
void OutputDebugString(std::string_view utf8);
// printf-style convenience for 8-bit formats with the system's own wording.
void DebugPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Routes every debug text to the capture (UTF-8) for the lifetime of the object.
class DebugCapture {
 public:
  DebugCapture();
  ~DebugCapture();
  DebugCapture(const DebugCapture&) = delete;
  DebugCapture& operator=(const DebugCapture&) = delete;
  std::string Text() const;
  void Clear();
 struct State;  // the captured text (defined with the sink)

 private:
  State* state_;
};

}  // namespace qm::win
