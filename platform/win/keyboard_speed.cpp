/*
 * Turns keyboard repeat speeds into repeat intervals and routes SPI_SETKEYBOARDSPEED to a
 * KeyboardSpeed backend, with a mutex-guarded recorder for tests.
 */
#include "platform/win/keyboard_speed.h"

#include <algorithm>
#include <cmath>

namespace qm::win {
namespace {

constexpr double kSlowestRepeatsPerSecond = 2.5;
constexpr double kFastestRepeatsPerSecond = 30.0;

}  // namespace

uint32_t KeyRepeatIntervalMs(uint32_t speed) {
  // Each speed step adds 27.5/31 repeats a second: speed 31 gives 30 a second, lround(1000/30) =
  // 33 ms; speed 0 gives 2.5, so 400 ms.
  const double step = (kFastestRepeatsPerSecond - kSlowestRepeatsPerSecond) / kMaxKeyboardSpeed;
  const double rate = kSlowestRepeatsPerSecond + step * std::min(speed, kMaxKeyboardSpeed);
  return static_cast<uint32_t>(std::lround(1000.0 / rate));
}

BOOL SystemParametersInfoW(KeyboardSpeed& keyboard, UINT action, UINT uiParam, void* /*pvParam*/, UINT /*winIni*/) {
  if (action != SPI_SETKEYBOARDSPEED) return FALSE;
  // Clamped here so a backend never sees more than 31.
  return keyboard.SetKeyboardSpeed(std::min(uiParam, kMaxKeyboardSpeed)) ? TRUE : FALSE;
}

bool KeyboardSpeedRecorder::SetKeyboardSpeed(uint32_t speed) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (fail_) return false;
  speeds_.push_back(std::min(speed, kMaxKeyboardSpeed));
  return true;
}

void KeyboardSpeedRecorder::Fail(bool fail) {
  std::lock_guard<std::mutex> guard(mutex_);
  fail_ = fail;
}

std::vector<uint32_t> KeyboardSpeedRecorder::Speeds() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return speeds_;
}

}  // namespace qm::win
