// Keyboard layouts: the virtual-key and scan-code mapping (MapVirtualKeyExW); the system version that
// decides which conversion the agents use comes with os_version.h.
#pragma once

#include <cstdint>

#include "platform/win/os_version.h"

namespace qm::win {

inline constexpr uint32_t MAPVK_VK_TO_VSC = 0;
inline constexpr uint32_t MAPVK_VSC_TO_VK = 1;
inline constexpr uint32_t MAPVK_VK_TO_CHAR = 2;
inline constexpr uint32_t MAPVK_VSC_TO_VK_EX = 3;
inline constexpr uint32_t MAPVK_VK_TO_VSC_EX = 4;

class KeyboardLayout {
 public:
  virtual ~KeyboardLayout() = default;
  // MapVirtualKeyExW: 0 when there is no mapping. Extended scan codes carry 0xE0 (or 0xE1) in the
  // high byte (0xE01C keypad Enter).
  virtual uint32_t MapVirtualKey(uint32_t code, uint32_t mapType) const = 0;
};

// The US English layout as Windows maps it (Enter, keypad and extended keys included).
const KeyboardLayout& UsKeyboardLayout();

// GetKeyboardLayout of the foreground window's thread: the US layout unless a test or program set another.
const KeyboardLayout& ForegroundKeyboardLayout();
void SetForegroundKeyboardLayout(const KeyboardLayout* layout);  // null restores the US layout

}  // namespace qm::win
