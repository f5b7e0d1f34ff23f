// What reached a fake device, interleaved with every pause of the virtual clock: one line per
// transfer ("C 07 03 ..." a report, "D ..." a data row, "H FF 05 ..." a headset report, "R" a
// read) and "S<ms>" per pause.
#pragma once

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win/clock.h"
#include "tests/agents/core/fake_hid_device.h"

namespace qm::test {

class DeviceTrace {
 public:
  // shownBytes: how many bytes of each write a line shows.
  DeviceTrace(win::VirtualClock& clock, size_t shownBytes)
      : clock_(clock), shownBytes_(shownBytes), last_(clock.Now()) {
    observer_ = clock_.AddObserver([this](win::Milliseconds now) { OnTime(now); });
  }
  ~DeviceTrace() { clock_.RemoveObserver(observer_); }
  DeviceTrace(const DeviceTrace&) = delete;
  DeviceTrace& operator=(const DeviceTrace&) = delete;

  // Hand every call of the device here (FakeHidDevice::onCall).
  void OnCall(const FakeHidDevice::Call& call) {
    std::string line = call.op == FakeHidDevice::Op::kReport ? "C"
                       : call.op == FakeHidDevice::Op::kData ? "D"
                       : call.op == FakeHidDevice::Op::kSend ? "H"
                                                             : "R";
    if (call.op != FakeHidDevice::Op::kRead) {
      char hex[4];
      for (size_t i = 0; i < std::min(shownBytes_, call.bytes.size()); ++i) {
        std::snprintf(hex, sizeof hex, " %02X", call.bytes[i]);
        line += hex;
      }
    }
    std::lock_guard<std::mutex> guard(mutex_);
    lines_.push_back(line);
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(mutex_);
    lines_.clear();
    last_ = clock_.Now();
  }
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return lines_;
  }

 private:
  void OnTime(win::Milliseconds now) {
    std::lock_guard<std::mutex> guard(mutex_);
    // Appended: GCC 12 at -O3 misreads "literal" + std::string&& as an overlapping copy.
    lines_.push_back(std::string("S").append(std::to_string((now - last_).count())));
    last_ = now;
  }

  win::VirtualClock& clock_;
  const size_t shownBytes_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  win::Milliseconds last_;
  int observer_ = 0;
};

// Trace lines one part after the other.
inline std::vector<std::string> Join(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const std::vector<std::string>& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Runs of equal lines folded into "<line> x<n>".
inline std::vector<std::string> FoldRuns(const std::vector<std::string>& lines) {
  std::vector<std::string> folded;
  size_t i = 0;
  while (i < lines.size()) {
    size_t j = i;
    while (j < lines.size() && lines[j] == lines[i]) ++j;
    folded.push_back(j - i == 1 ? lines[i] : lines[i] + " x" + std::to_string(j - i));
    i = j;
  }
  return folded;
}

}  // namespace qm::test
