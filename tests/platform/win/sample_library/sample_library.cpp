// A library for the dynamic-library tests, built as "Sample.dll". It links no platform of its own:
// what it calls resolves against the program that loads it.
#include <cstdint>

#include "platform/win/window.h"

extern "C" {

__attribute__((visibility("default"))) int32_t SampleAnswer() { return 42; }

// Posts through the platform of the program that loaded it.
__attribute__((visibility("default"))) int32_t SamplePost(uintptr_t hwnd, uint32_t message) {
  return qm::win::PostMessageW(hwnd, message, 7, 8);
}

}
