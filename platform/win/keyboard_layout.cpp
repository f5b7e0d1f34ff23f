#include "platform/win/keyboard_layout.h"

#include <array>
#include <atomic>
#include <optional>
#include <span>

namespace qm::win {
namespace {

// Virtual-key codes the layout names on its own (the rest appear as numbers in the tables).
constexpr uint8_t VK_CANCEL = 0x03;
constexpr uint8_t VK_BACK = 0x08;
constexpr uint8_t VK_TAB = 0x09;
constexpr uint8_t VK_CLEAR = 0x0C;
constexpr uint8_t VK_RETURN = 0x0D;
constexpr uint8_t VK_SHIFT = 0x10;
constexpr uint8_t VK_CONTROL = 0x11;
constexpr uint8_t VK_MENU = 0x12;
constexpr uint8_t VK_PAUSE = 0x13;
constexpr uint8_t VK_ESCAPE = 0x1B;
constexpr uint8_t VK_SPACE = 0x20;
constexpr uint8_t VK_NUMPAD0 = 0x60;
constexpr uint8_t VK_NUMPAD9 = 0x69;
constexpr uint8_t VK_MULTIPLY = 0x6A;
constexpr uint8_t VK_ADD = 0x6B;
constexpr uint8_t VK_SUBTRACT = 0x6D;
constexpr uint8_t VK_DECIMAL = 0x6E;
constexpr uint8_t VK_DIVIDE = 0x6F;
constexpr uint8_t VK_LSHIFT = 0xA0;
constexpr uint8_t VK_RSHIFT = 0xA1;
constexpr uint8_t VK_LCONTROL = 0xA2;
constexpr uint8_t VK_RCONTROL = 0xA3;
constexpr uint8_t VK_LMENU = 0xA4;
constexpr uint8_t VK_RMENU = 0xA5;

constexpr uint32_t kPrefixE0 = 0xE000;
constexpr uint32_t kPrefixE1 = 0xE100;
// The Pause key sends E1 1D 45: the extended conversions name it by its E1 code, the plain
// conversion by the scan code of its second half.
constexpr uint32_t kPauseScan = 0x45;
constexpr uint32_t kPauseScanEx = kPrefixE1 | 0x1D;

// Scan code (set 1, make code, no prefix) to virtual key for the US layout; 0 = no key.
// Rows 0x5A-0x7F are the OEM and terminal keys that Windows' layouts map by default.
constexpr std::array<uint8_t, 0x80> kBaseVk = {
    // 0x00
    0x00, VK_ESCAPE, '1', '2', '3', '4', '5', '6', '7', '8', '9', '0', 0xBD, 0xBB, VK_BACK, VK_TAB,
    // 0x10
    'Q', 'W', 'E', 'R', 'T', 'Y', 'U', 'I', 'O', 'P', 0xDB, 0xDD, VK_RETURN, VK_LCONTROL, 'A', 'S',
    // 0x20
    'D', 'F', 'G', 'H', 'J', 'K', 'L', 0xBA, 0xDE, 0xC0, VK_LSHIFT, 0xDC, 'Z', 'X', 'C', 'V',
    // 0x30
    'B', 'N', 'M', 0xBC, 0xBE, 0xBF, VK_RSHIFT, VK_MULTIPLY, VK_LMENU, VK_SPACE, 0x14, 0x70, 0x71, 0x72,
    0x73, 0x74,
    // 0x40: the keypad keys give the navigation keys here (NumLock off)
    0x75, 0x76, 0x77, 0x78, 0x79, 0x90, 0x91, 0x24, 0x26, 0x21, VK_SUBTRACT, 0x25, VK_CLEAR, 0x27,
    VK_ADD, 0x23,
    // 0x50
    0x28, 0x22, 0x2D, 0x2E, 0x2C, 0x00, 0xE2, 0x7A, 0x7B, VK_CLEAR, 0xEE, 0xF1, 0xEA, 0xF9, 0xF5, 0xF3,
    // 0x60
    0x00, 0x00, 0xFB, 0x2F, 0x7C, 0x7D, 0x7E, 0x7F, 0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0xED,
    // 0x70
    0x00, 0xE9, 0x00, 0xC1, 0x00, 0x00, 0x87, 0x00, 0x00, 0x00, 0x00, 0xEB, VK_TAB, 0x00, 0xC2, 0xEC,
};

struct ScanVk {
  uint8_t scan;
  uint8_t vk;
};

// The keys that send an E0 prefix.
constexpr std::array<ScanVk, 38> kE0Vk = {{
    {0x10, 0xB1}, {0x19, 0xB0}, {0x1C, VK_RETURN}, {0x1D, VK_RCONTROL}, {0x20, 0xAD}, {0x21, 0xB7},
    {0x22, 0xB3}, {0x24, 0xB2}, {0x2E, 0xAE}, {0x30, 0xAF}, {0x32, 0xAC}, {0x35, VK_DIVIDE},
    {0x37, 0x2C}, {0x38, VK_RMENU}, {0x46, VK_CANCEL}, {0x47, 0x24}, {0x48, 0x26}, {0x49, 0x21},
    {0x4B, 0x25}, {0x4D, 0x27}, {0x4F, 0x23}, {0x50, 0x28}, {0x51, 0x22}, {0x52, 0x2D},
    {0x53, 0x2E}, {0x5B, 0x5B}, {0x5C, 0x5C}, {0x5D, 0x5D}, {0x5F, 0x5F}, {0x65, 0xAA},
    {0x66, 0xAB}, {0x67, 0xA8}, {0x68, 0xA9}, {0x69, 0xA7}, {0x6A, 0xA6}, {0x6B, 0xB6},
    {0x6C, 0xB4}, {0x6D, 0xB5},
}};

// The keypad keys that are digits (or the decimal point) with NumLock on.
constexpr std::array<ScanVk, 11> kNumpadVk = {{
    {0x47, 0x67}, {0x48, 0x68}, {0x49, 0x69}, {0x4B, 0x64}, {0x4C, 0x65}, {0x4D, 0x66},
    {0x4F, 0x61}, {0x50, 0x62}, {0x51, 0x63}, {0x52, VK_NUMPAD0}, {0x53, VK_DECIMAL},
}};

std::optional<uint8_t> FindScan(std::span<const ScanVk> table, uint32_t vk) {
  for (const ScanVk& row : table)
    if (row.vk == vk) return row.scan;
  return std::nullopt;
}

std::optional<uint8_t> FindVk(std::span<const ScanVk> table, uint32_t scan) {
  for (const ScanVk& row : table)
    if (row.scan == scan) return row.vk;
  return std::nullopt;
}

bool IsNumpadScan(uint32_t scan) { return FindVk(kNumpadVk, scan).has_value(); }

// Left/right-blind conversions name the left-hand key.
uint32_t ToLeftHand(uint32_t vk) {
  switch (vk) {
    case VK_SHIFT: return VK_LSHIFT;
    case VK_CONTROL: return VK_LCONTROL;
    case VK_MENU: return VK_LMENU;
    default: return vk;
  }
}

uint32_t ToAmbidextrous(uint32_t vk) {
  switch (vk) {
    case VK_LSHIFT: case VK_RSHIFT: return VK_SHIFT;
    case VK_LCONTROL: case VK_RCONTROL: return VK_CONTROL;
    case VK_LMENU: case VK_RMENU: return VK_MENU;
    default: return vk;
  }
}

uint32_t VkToScan(uint32_t vk, bool extended) {
  if (vk == 0 || vk > 0xFF) return 0;
  vk = ToLeftHand(vk);
  if (vk == VK_PAUSE) return extended ? kPauseScanEx : kPauseScan;

  std::optional<uint8_t> base;
  for (uint32_t scan = 1; scan < kBaseVk.size(); ++scan) {
    if (kBaseVk[scan] == vk) {
      base = static_cast<uint8_t>(scan);
      break;
    }
  }
  const std::optional<uint8_t> e0 = FindScan(kE0Vk, vk);
  // The navigation keys live both on the keypad and in their own block: the extended conversion
  // names the dedicated (E0) key, the plain one the first match.
  if (e0 && (!base || (extended && IsNumpadScan(*base)))) return extended ? (kPrefixE0 | *e0) : *e0;
  if (base) return *base;
  if (std::optional<uint8_t> pad = FindScan(kNumpadVk, vk)) return *pad;
  return 0;
}

uint32_t ScanToVk(uint32_t code, bool extended) {
  if (code > 0xFFFF) return 0;
  uint32_t vk = 0;
  const uint32_t scan = code & 0xFF;
  switch (code & 0xFF00) {
    case 0:
      if (scan < kBaseVk.size()) vk = kBaseVk[scan];
      // The extended conversion reads the keypad as NumLock on.
      if (extended) {
        if (std::optional<uint8_t> pad = FindVk(kNumpadVk, scan)) vk = *pad;
      }
      break;
    case kPrefixE0:
      vk = FindVk(kE0Vk, scan).value_or(0);
      break;
    case kPrefixE1:
      vk = scan == (kPauseScanEx & 0xFF) ? VK_PAUSE : 0;
      break;
    default:
      return 0;
  }
  return extended ? vk : ToAmbidextrous(vk);
}

// The character of the key without modifiers; letters as capitals, as Windows gives them.
uint32_t VkToChar(uint32_t vk) {
  if ((vk >= '0' && vk <= '9') || (vk >= 'A' && vk <= 'Z')) return vk;
  if (vk >= VK_NUMPAD0 && vk <= VK_NUMPAD9) return '0' + (vk - VK_NUMPAD0);
  switch (vk) {
    case VK_CANCEL: return 0x03;
    case VK_BACK: return '\b';
    case VK_TAB: return '\t';
    case VK_RETURN: return '\r';
    case VK_ESCAPE: return 0x1B;
    case VK_SPACE: return ' ';
    case VK_MULTIPLY: return '*';
    case VK_ADD: return '+';
    case VK_SUBTRACT: return '-';
    case VK_DECIMAL: return '.';
    case VK_DIVIDE: return '/';
    case 0xBA: return ';';
    case 0xBB: return '=';
    case 0xBC: return ',';
    case 0xBD: return '-';
    case 0xBE: return '.';
    case 0xBF: return '/';
    case 0xC0: return '`';
    case 0xDB: return '[';
    case 0xDC: return '\\';
    case 0xDD: return ']';
    case 0xDE: return '\'';
    case 0xE2: return '\\';
    default: return 0;
  }
}

class UsLayout final : public KeyboardLayout {
 public:
  uint32_t MapVirtualKey(uint32_t code, uint32_t mapType) const override {
    switch (mapType) {
      case MAPVK_VK_TO_VSC: return VkToScan(code, false);
      case MAPVK_VK_TO_VSC_EX: return VkToScan(code, true);
      case MAPVK_VSC_TO_VK: return ScanToVk(code, false);
      case MAPVK_VSC_TO_VK_EX: return ScanToVk(code, true);
      case MAPVK_VK_TO_CHAR: return VkToChar(code);
      default: return 0;
    }
  }
};

const UsLayout g_usLayout;
std::atomic<const KeyboardLayout*> g_foreground{nullptr};

}  // namespace

const KeyboardLayout& UsKeyboardLayout() { return g_usLayout; }

const KeyboardLayout& ForegroundKeyboardLayout() {
  const KeyboardLayout* layout = g_foreground.load(std::memory_order_acquire);
  return layout ? *layout : g_usLayout;
}

void SetForegroundKeyboardLayout(const KeyboardLayout* layout) {
  g_foreground.store(layout, std::memory_order_release);
}

}  // namespace qm::win
