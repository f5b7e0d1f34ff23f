// The race detector reads these before main; TSAN_OPTIONS from the environment still comes after
// and wins, and the programs the tests start get it from there (the thread-sanitizer preset sets it).
extern "C" const char* __tsan_default_options() {
  return "suppressions=" QM_TSAN_SUPPRESSIONS;
}
