// Any sequence of input reports from the first mouse, with a button-table capture open for the
// first half: the first byte of each chunk is its length.
#include <cstddef>
#include <cstdint>
#include <span>

#include "agents/px4/px4_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qm::px4::ButtonTableCapture capture;
  capture.Begin();
  std::span<const uint8_t> rest(data, size);
  bool open = true;
  while (!rest.empty()) {
    const size_t length = rest[0] < rest.size() - 1 ? rest[0] : rest.size() - 1;
    (void)qm::px4::OnInputReport(rest.subspan(1, length), 1, capture);
    rest = rest.subspan(1 + length);
    if (open && rest.size() < size / 2) {
      (void)capture.End();
      open = false;
    }
  }
  if (open) (void)capture.End();
  return 0;
}
