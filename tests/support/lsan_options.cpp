// The leak checker reads these before main; LSAN_OPTIONS from the environment still comes after
// and wins, and the programs the tests start get it from there (the sanitizer preset sets it).
extern "C" const char* __lsan_default_options() {
  return "suppressions=" QM_LSAN_SUPPRESSIONS;
}
