/*
 * Sends the kernel print calls to the suite's debug sink: DbgPrint and DbgPrintEx both format
 * through one helper into a fixed stack buffer, and a failed ASSERT becomes a bug check naming the
 * expression and its place.
 */
#include "platform/kernel/debug.h"

#include <cstdarg>
#include <cstdio>
#include <string_view>

#include "platform/kernel/format.h"
#include "platform/kernel/irql.h"
#include "platform/win/debug_log.h"

namespace {

// The kernel debugger truncates one print at 512 bytes.
constexpr size_t kDbgPrintLimit = 512;

void Print(const char* format, va_list args) {
  if (!qm::win::DebugEnabled()) return;
  // Formatted text is cut at 511 characters plus terminator; result.length excludes the
  // terminator, so the sink gets only the text.
  char buffer[kDbgPrintLimit];
  qm::kernel::FormatResult result = qm::kernel::FormatV(buffer, sizeof buffer, format, args);
  qm::win::OutputDebugString(std::string_view(buffer, result.length));
}

}  // namespace

ULONG DbgPrint(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Print(format, args);
  va_end(args);
  return STATUS_SUCCESS;
}

ULONG DbgPrintEx(ULONG componentId, ULONG level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Print(format, args);
  va_end(args);
  return STATUS_SUCCESS;
}

namespace qm::kernel {

void AssertionFailed(const char* expression, const char* file, int line) {
  // A long expression or path is cut to 255 characters by snprintf.
  char detail[256];
  std::snprintf(detail, sizeof detail, "ASSERT(%s) at %s:%d", expression, file, line);
  BugCheck("ASSERTION_FAILURE", detail);
}

}  // namespace qm::kernel
