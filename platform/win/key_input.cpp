/*
 * Records keyboard events sent through KeyInput under one mutex, so tests can script blocking and
 * read back the events and the call count from any thread.
 */
#include "platform/win/key_input.h"

namespace qm::win {

uint32_t KeyInputRecorder::SendInput(std::span<const KEYBDINPUT> inputs) {
  std::lock_guard<std::mutex> guard(mutex_);
  ++calls_;
  // A blocked call still counts in calls_ but stores nothing.
  if (blocked_) return 0;
  events_.insert(events_.end(), inputs.begin(), inputs.end());
  return static_cast<uint32_t>(inputs.size());
}

void KeyInputRecorder::Block(bool blocked) {
  std::lock_guard<std::mutex> guard(mutex_);
  blocked_ = blocked;
}

std::vector<KEYBDINPUT> KeyInputRecorder::Events() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return events_;
}

size_t KeyInputRecorder::CallCount() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return calls_;
}

void KeyInputRecorder::Clear() {
  std::lock_guard<std::mutex> guard(mutex_);
  events_.clear();
  calls_ = 0;
}

}  // namespace qm::win
