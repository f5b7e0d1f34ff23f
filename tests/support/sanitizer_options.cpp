// The sanitizers' options of every test program of a sanitizer build. The runtime reads them before
// main (its variable in the environment still comes after and wins), and they are put in front of
// that variable in this process's environment, so every program a test starts (an agent, the frame,
// a tool, this program again) runs with the suite's suppressions and fails by its exit status on a
// report, under the preset, a bare `ctest` or a test program run by hand alike.
#include <cstdlib>
#include <string>

#if defined(QM_TSAN_SUPPRESSIONS)
#define QM_TSAN_DEFAULTS "suppressions=" QM_TSAN_SUPPRESSIONS ":second_deadlock_stack=1:exitcode=66"
#elif defined(QM_LSAN_SUPPRESSIONS)
#define QM_ASAN_DEFAULTS "detect_leaks=1:abort_on_error=1"
#define QM_UBSAN_DEFAULTS "print_stacktrace=1:halt_on_error=1"
#define QM_LSAN_DEFAULTS "suppressions=" QM_LSAN_SUPPRESSIONS
#endif

namespace {

void PutInFront(const char* variable, const char* options) {
  std::string value = options;
  if (const char* given = std::getenv(variable); given && *given) (value += ':') += given;
  ::setenv(variable, value.c_str(), 1);
}

// Before main: no test has started a program yet.
const bool kHandedOn = [] {
#ifdef QM_TSAN_DEFAULTS
  PutInFront("TSAN_OPTIONS", QM_TSAN_DEFAULTS);
#endif
#ifdef QM_ASAN_DEFAULTS
  PutInFront("ASAN_OPTIONS", QM_ASAN_DEFAULTS);
  PutInFront("UBSAN_OPTIONS", QM_UBSAN_DEFAULTS);
  PutInFront("LSAN_OPTIONS", QM_LSAN_DEFAULTS);
#endif
  return true;
}();

}  // namespace

#ifdef QM_TSAN_DEFAULTS
extern "C" const char* __tsan_default_options() { return QM_TSAN_DEFAULTS; }
#endif
#ifdef QM_ASAN_DEFAULTS
extern "C" const char* __asan_default_options() { return QM_ASAN_DEFAULTS; }
extern "C" const char* __ubsan_default_options() { return QM_UBSAN_DEFAULTS; }
extern "C" const char* __lsan_default_options() { return QM_LSAN_DEFAULTS; }
#endif
