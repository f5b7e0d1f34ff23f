#include "mainframe/exit_at_once.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The code each sanitizer's exit handler gives a process it has reported on (their defaults).
#if defined(__SANITIZE_THREAD__)
#define QM_SANITIZER_FAILURE 66
#elif defined(__SANITIZE_ADDRESS__)
#define QM_SANITIZER_FAILURE 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QM_SANITIZER_FAILURE 66
#elif __has_feature(address_sanitizer)
#define QM_SANITIZER_FAILURE 1
#endif
#endif

#ifdef QM_SANITIZER_FAILURE

namespace {
std::atomic<bool> g_sanitizerReported{false};
}  // namespace

// Every sanitizer calls this once it has printed a report (ASan and UBSan before they halt, TSan
// after each report it does not suppress). The runtime's own version prints the summary line, so
// this one does too.
extern "C" void __sanitizer_report_error_summary(const char* summary) {
  g_sanitizerReported.store(true, std::memory_order_relaxed);
  if (::write(STDERR_FILENO, summary, std::strlen(summary)) < 0) return;
  if (::write(STDERR_FILENO, "\n", 1) < 0) return;
}

#endif

namespace qm {

void ExitAtOnce(int code) {
  std::fflush(nullptr);
#ifdef QM_SANITIZER_FAILURE
  if (g_sanitizerReported.load(std::memory_order_relaxed)) code = QM_SANITIZER_FAILURE;
#endif
  std::_Exit(code);
}

}  // namespace qm
