// The system keyboard's repeat speed (SystemParametersInfoW with SPI_SETKEYBOARDSPEED): how fast a
// held key repeats. The keyboard agent sets it from its profile; `main` picks the X11 backend
// (XKB's auto-repeat rate), tests the recorder.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/win/window_types.h"

namespace qm::win {

inline constexpr UINT SPI_SETKEYBOARDSPEED = 0x000B;
// Speeds run from 0 (about 2.5 repeats a second) to 31 (about 30 a second).
inline constexpr uint32_t kMaxKeyboardSpeed = 31;

class KeyboardSpeed {
 public:
  virtual ~KeyboardSpeed() = default;
  // Sets the repeat speed 0..31 (a larger value sets 31). False when it could not be set.
  virtual bool SetKeyboardSpeed(uint32_t speed) = 0;
};

// The time between two repeats of a held key at a speed (a larger value counts as 31): 400 ms at 0
// down to 33 ms at 31, the repeat rate rising evenly from 2.5 to 30 a second.
uint32_t KeyRepeatIntervalMs(uint32_t speed);

// SystemParametersInfoW for the one action the suite sets: SPI_SETKEYBOARDSPEED with uiParam the
// speed. TRUE when it was set; FALSE for any other action or when it could not be set.
BOOL SystemParametersInfoW(KeyboardSpeed& keyboard, UINT action, UINT uiParam, void* pvParam, UINT winIni);

// Records every speed it is asked to set (as set: at most 31) and answers as scripted.
class KeyboardSpeedRecorder final : public KeyboardSpeed {
 public:
  bool SetKeyboardSpeed(uint32_t speed) override;

  // The next calls fail (nothing set, nothing recorded); default false.
  void Fail(bool fail);
  // Every speed set so far, in call order.
  std::vector<uint32_t> Speeds() const;

 private:
  mutable std::mutex mutex_;
  bool fail_ = false;
  std::vector<uint32_t> speeds_;
};

}  // namespace qm::win
