// Synthetic key input (SendInput with keyboard events): keys pressed and released as if typed. The
// agents hand the service to their key-function runner; `main` picks the XTest backend, tests the
// recorder.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace qm::win {

// dwFlags of a keyboard event.
inline constexpr uint32_t KEYEVENTF_EXTENDEDKEY = 0x0001;  // the right-hand or cursor-block twin of the key
inline constexpr uint32_t KEYEVENTF_KEYUP = 0x0002;
inline constexpr uint32_t KEYEVENTF_UNICODE = 0x0004;      // wScan is a UTF-16 unit, wVk 0
inline constexpr uint32_t KEYEVENTF_SCANCODE = 0x0008;     // wScan names the key, wVk is ignored

inline constexpr uint16_t VK_CONTROL = 0x11;
inline constexpr uint16_t VK_V = 0x56;

// One keyboard event (the KEYBDINPUT of an INPUT record).
struct KEYBDINPUT {
  uint16_t wVk = 0;       // virtual-key code
  uint16_t wScan = 0;     // scan code; 0 lets the system choose
  uint32_t dwFlags = 0;   // KEYEVENTF_*
  uint32_t time = 0;      // 0: the system's time stamp
  friend bool operator==(const KEYBDINPUT&, const KEYBDINPUT&) = default;
};

class KeyInput {
 public:
  virtual ~KeyInput() = default;
  // SendInput: inserts the events in order, without pauses. Returns how many were inserted
  // (0 when the input was blocked).
  virtual uint32_t SendInput(std::span<const KEYBDINPUT> inputs) = 0;
};

// Records every event and answers as scripted.
class KeyInputRecorder final : public KeyInput {
 public:
  uint32_t SendInput(std::span<const KEYBDINPUT> inputs) override;

  // The next calls insert nothing and return 0; default false.
  void Block(bool blocked);
  // Every event inserted so far, in order.
  std::vector<KEYBDINPUT> Events() const;
  // How many SendInput calls were made, inserted or not.
  size_t CallCount() const;
  void Clear();

 private:
  mutable std::mutex mutex_;
  bool blocked_ = false;
  size_t calls_ = 0;
  std::vector<KEYBDINPUT> events_;
};

}  // namespace qm::win
