/*
 * Tests the US layout's MapVirtualKey across its map types: virtual key to scan code (plain, or
 * extended with an E0/E1 prefix in the high byte), scan code to virtual key (left/right-blind or
 * not), and virtual key to character. Each case table goes through ExpectAll, which labels every
 * failure with Describe. Further tests pin the plain scan codes a device key table depends on and
 * check that the extended conversions undo each other for every virtual key. The last test checks
 * the global foreground layout and OS major version, and puts both back to their defaults.
 */
#include "platform/win/keyboard_layout.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace qm::win {
namespace {

// One table row: the input code, the map type, the result expected and a label for the failure
// message.
struct MapCase {
  uint32_t code;
  uint32_t mapType;
  uint32_t expected;
  const char* what;
};

// The 96-byte buffer fits the labels used here plus two numbers; snprintf cuts off a longer label
// rather than writing past the buffer.
std::string Describe(const MapCase& c) {
  char text[96];
  std::snprintf(text, sizeof text, "%s: code 0x%X, map type %u", c.what, c.code, c.mapType);
  return text;
}

// EXPECT_EQ does not stop the test, so every case in the list is checked even after one fails.
void ExpectAll(const KeyboardLayout& layout, std::initializer_list<MapCase> cases) {
  for (const MapCase& c : cases) EXPECT_EQ(layout.MapVirtualKey(c.code, c.mapType), c.expected) << Describe(c);
}

// The plain conversion drops the E0 prefix, so Home and keypad 7 both give 0x47; the _EX
// conversion keeps it, so Home gives 0xE047. Pause gives an E1 prefix (0xE11D). A result of 0
// means the layout has no key for that code.
TEST(KeyboardLayout, VirtualKeyToScanCode) {
  ExpectAll(UsKeyboardLayout(), {
      {'A', MAPVK_VK_TO_VSC, 0x1E, "letter"},
      {'0', MAPVK_VK_TO_VSC, 0x0B, "digit"},
      {0x0D, MAPVK_VK_TO_VSC, 0x1C, "Enter"},
      {0x0D, MAPVK_VK_TO_VSC_EX, 0x1C, "Enter is the main key, not the keypad's"},
      {0x24, MAPVK_VK_TO_VSC, 0x47, "Home, plain: shared with keypad 7"},
      {0x24, MAPVK_VK_TO_VSC_EX, 0xE047, "Home, extended"},
      {0x2E, MAPVK_VK_TO_VSC_EX, 0xE053, "Delete, extended"},
      {0x28, MAPVK_VK_TO_VSC, 0x50, "Down"},
      {0x0C, MAPVK_VK_TO_VSC, 0x4C, "Clear is keypad 5"},
      {0x0C, MAPVK_VK_TO_VSC_EX, 0x4C, "Clear has no extended key"},
      {0x67, MAPVK_VK_TO_VSC, 0x47, "keypad 7"},
      {0x67, MAPVK_VK_TO_VSC_EX, 0x47, "keypad 7 is never extended"},
      {0x60, MAPVK_VK_TO_VSC, 0x52, "keypad 0"},
      {0x6E, MAPVK_VK_TO_VSC, 0x53, "keypad decimal"},
      {0x6F, MAPVK_VK_TO_VSC, 0x35, "keypad divide, plain"},
      {0x6F, MAPVK_VK_TO_VSC_EX, 0xE035, "keypad divide, extended"},
      {0x6A, MAPVK_VK_TO_VSC, 0x37, "keypad multiply"},
      {0x6D, MAPVK_VK_TO_VSC, 0x4A, "keypad subtract"},
      {0x6B, MAPVK_VK_TO_VSC, 0x4E, "keypad add"},
      {0x6C, MAPVK_VK_TO_VSC, 0, "separator: no key on the US layout"},
      {0x10, MAPVK_VK_TO_VSC, 0x2A, "Shift names the left key"},
      {0x11, MAPVK_VK_TO_VSC, 0x1D, "Control names the left key"},
      {0x12, MAPVK_VK_TO_VSC, 0x38, "Menu names the left key"},
      {0xA0, MAPVK_VK_TO_VSC, 0x2A, "left Shift"},
      {0xA1, MAPVK_VK_TO_VSC, 0x36, "right Shift is not an E0 key"},
      {0xA1, MAPVK_VK_TO_VSC_EX, 0x36, "right Shift, extended conversion"},
      {0xA2, MAPVK_VK_TO_VSC_EX, 0x1D, "left Control"},
      {0xA3, MAPVK_VK_TO_VSC, 0x1D, "right Control, plain"},
      {0xA3, MAPVK_VK_TO_VSC_EX, 0xE01D, "right Control, extended"},
      {0xA5, MAPVK_VK_TO_VSC_EX, 0xE038, "right Alt"},
      {0x5B, MAPVK_VK_TO_VSC, 0x5B, "left Windows key, plain"},
      {0x5D, MAPVK_VK_TO_VSC_EX, 0xE05D, "Applications key"},
      {0x2C, MAPVK_VK_TO_VSC, 0x54, "Print Screen names the Alt+SysRq code"},
      {0x90, MAPVK_VK_TO_VSC, 0x45, "NumLock"},
      {0x13, MAPVK_VK_TO_VSC, 0x45, "Pause, plain"},
      {0x13, MAPVK_VK_TO_VSC_EX, 0xE11D, "Pause, extended"},
      {0x91, MAPVK_VK_TO_VSC, 0x46, "Scroll Lock"},
      {0x7B, MAPVK_VK_TO_VSC, 0x58, "F12"},
      {0x87, MAPVK_VK_TO_VSC, 0x76, "F24"},
      {0xE2, MAPVK_VK_TO_VSC, 0x56, "102nd key"},
      {0xAD, MAPVK_VK_TO_VSC_EX, 0xE020, "volume mute"},
      {0xF3, MAPVK_VK_TO_VSC, 0x5F, "OEM Auto"},
      {0xF4, MAPVK_VK_TO_VSC, 0, "OEM Enlarge-width: no key on the US layout"},
      {0xF0, MAPVK_VK_TO_VSC, 0, "OEM Attention: no key on the US layout"},
      {0x00, MAPVK_VK_TO_VSC, 0, "no key"},
      {0x88, MAPVK_VK_TO_VSC, 0, "unassigned"},
      {0x3C, MAPVK_VK_TO_VSC, 0, "unassigned"},
      {0x141, MAPVK_VK_TO_VSC, 0, "out of range"},
  });
}

// The plain conversion is left/right-blind: both 0x1D and 0xE01D give Control 0x11, while _EX
// gives 0xA2 and 0xA3. A keypad code without E0 reads as its NumLock-off key plain (0x47 gives
// Home 0x24) and as the digit extended (0x67). Break codes, unknown prefixes and values above 16
// bits give 0.
TEST(KeyboardLayout, ScanCodeToVirtualKey) {
  ExpectAll(UsKeyboardLayout(), {
      {0x1E, MAPVK_VSC_TO_VK, 'A', "letter"},
      {0x1C, MAPVK_VSC_TO_VK, 0x0D, "Enter"},
      {0xE01C, MAPVK_VSC_TO_VK_EX, 0x0D, "keypad Enter is Enter as well"},
      {0xE047, MAPVK_VSC_TO_VK_EX, 0x24, "Home"},
      {0xE047, MAPVK_VSC_TO_VK, 0x24, "Home, plain"},
      {0x47, MAPVK_VSC_TO_VK, 0x24, "keypad 7, plain: NumLock off"},
      {0x47, MAPVK_VSC_TO_VK_EX, 0x67, "keypad 7, extended: the digit"},
      {0x53, MAPVK_VSC_TO_VK_EX, 0x6E, "keypad decimal"},
      {0x4C, MAPVK_VSC_TO_VK, 0x0C, "keypad 5, plain: Clear"},
      {0x4A, MAPVK_VSC_TO_VK_EX, 0x6D, "keypad subtract has no second meaning"},
      {0xE035, MAPVK_VSC_TO_VK_EX, 0x6F, "keypad divide"},
      {0x35, MAPVK_VSC_TO_VK_EX, 0xBF, "slash"},
      {0x1D, MAPVK_VSC_TO_VK_EX, 0xA2, "left Control"},
      {0xE01D, MAPVK_VSC_TO_VK_EX, 0xA3, "right Control"},
      {0x1D, MAPVK_VSC_TO_VK, 0x11, "Control, left/right-blind"},
      {0xE01D, MAPVK_VSC_TO_VK, 0x11, "right Control, left/right-blind"},
      {0x36, MAPVK_VSC_TO_VK_EX, 0xA1, "right Shift"},
      {0x36, MAPVK_VSC_TO_VK, 0x10, "right Shift, left/right-blind"},
      {0xE038, MAPVK_VSC_TO_VK_EX, 0xA5, "right Alt"},
      {0x45, MAPVK_VSC_TO_VK, 0x90, "NumLock"},
      {0xE11D, MAPVK_VSC_TO_VK_EX, 0x13, "Pause"},
      {0xE045, MAPVK_VSC_TO_VK_EX, 0, "no E0 key at 0x45"},
      {0x5F, MAPVK_VSC_TO_VK, 0xF3, "OEM Auto"},
      {0xE05F, MAPVK_VSC_TO_VK_EX, 0x5F, "Sleep"},
      {0xE05B, MAPVK_VSC_TO_VK_EX, 0x5B, "left Windows key"},
      {0x56, MAPVK_VSC_TO_VK, 0xE2, "102nd key"},
      {0x00, MAPVK_VSC_TO_VK, 0, "no key"},
      {0x55, MAPVK_VSC_TO_VK, 0, "unused code"},
      {0x9C, MAPVK_VSC_TO_VK, 0, "break code"},
      {0xE02A, MAPVK_VSC_TO_VK_EX, 0, "fake shift"},
      {0xE21C, MAPVK_VSC_TO_VK_EX, 0, "unknown prefix"},
      {0x1001C, MAPVK_VSC_TO_VK_EX, 0, "beyond 16 bits"},
  });
}

// Letters come back as capitals. Keys with no character, and any map type the layout does not know
// (99 below), give 0.
TEST(KeyboardLayout, VirtualKeyToCharacter) {
  ExpectAll(UsKeyboardLayout(), {
      {'A', MAPVK_VK_TO_CHAR, 'A', "letters come as capitals"},
      {'Z', MAPVK_VK_TO_CHAR, 'Z', "letter"},
      {'7', MAPVK_VK_TO_CHAR, '7', "digit"},
      {0x67, MAPVK_VK_TO_CHAR, '7', "keypad digit"},
      {0x6F, MAPVK_VK_TO_CHAR, '/', "keypad divide"},
      {0xBA, MAPVK_VK_TO_CHAR, ';', "OEM 1"},
      {0xDE, MAPVK_VK_TO_CHAR, '\'', "OEM 7"},
      {0x20, MAPVK_VK_TO_CHAR, ' ', "space"},
      {0x0D, MAPVK_VK_TO_CHAR, '\r', "Enter"},
      {0x10, MAPVK_VK_TO_CHAR, 0, "Shift has no character"},
      {0x70, MAPVK_VK_TO_CHAR, 0, "F1 has no character"},
  });
  EXPECT_EQ(UsKeyboardLayout().MapVirtualKey('A', 99), 0u) << "unknown map type";
}

// The device key table of the agents looks keys up by the plain scan code of each virtual key it
// lists; the layout must give exactly those codes. Left out: the keys a US keyboard does not have
// (separator 0x6C, the Japanese OEM keys 0xF0/0xF3, and codes with no key at all), which the table
// then finds by virtual key alone.
TEST(KeyboardLayout, GivesTheScanCodesOfTheDeviceKeyTable) {
  // A virtual key and the plain scan code the layout must give for it.
  struct Row {
    uint32_t vk, scan;
  };
  static constexpr Row kRows[] = {
      {0x41, 0x1E}, {0x42, 0x30}, {0x43, 0x2E}, {0x44, 0x20}, {0x45, 0x12}, {0x46, 0x21}, {0x47, 0x22},
      {0x48, 0x23}, {0x49, 0x17}, {0x4A, 0x24}, {0x4B, 0x25}, {0x4C, 0x26}, {0x4D, 0x32}, {0x4E, 0x31},
      {0x4F, 0x18}, {0x50, 0x19}, {0x51, 0x10}, {0x52, 0x13}, {0x53, 0x1F}, {0x54, 0x14}, {0x55, 0x16},
      {0x56, 0x2F}, {0x57, 0x11}, {0x58, 0x2D}, {0x59, 0x15}, {0x5A, 0x2C}, {0x31, 0x02}, {0x32, 0x03},
      {0x33, 0x04}, {0x34, 0x05}, {0x35, 0x06}, {0x36, 0x07}, {0x37, 0x08}, {0x38, 0x09}, {0x39, 0x0A},
      {0x30, 0x0B}, {0x0D, 0x1C}, {0x1B, 0x01}, {0x08, 0x0E}, {0x09, 0x0F}, {0x20, 0x39}, {0xBD, 0x0C},
      {0xBB, 0x0D}, {0xDB, 0x1A}, {0xDD, 0x1B}, {0xDC, 0x2B}, {0xBA, 0x27}, {0xDE, 0x28}, {0xC0, 0x29},
      {0xBC, 0x33}, {0xBE, 0x34}, {0xBF, 0x35}, {0x14, 0x3A}, {0x70, 0x3B}, {0x71, 0x3C}, {0x72, 0x3D},
      {0x73, 0x3E}, {0x74, 0x3F}, {0x75, 0x40}, {0x76, 0x41}, {0x77, 0x42}, {0x78, 0x43}, {0x79, 0x44},
      {0x7A, 0x57}, {0x7B, 0x58}, {0x2C, 0x54}, {0x91, 0x46}, {0x6A, 0x37}, {0x6D, 0x4A}, {0x6B, 0x4E},
      {0x61, 0x4F}, {0x62, 0x50}, {0x63, 0x51}, {0x64, 0x4B}, {0x65, 0x4C}, {0x66, 0x4D}, {0x67, 0x47},
      {0x68, 0x48}, {0x69, 0x49}, {0x60, 0x52}, {0x6E, 0x53}, {0xE2, 0x56}, {0x7C, 0x64}, {0x7D, 0x65},
      {0x7E, 0x66}, {0x7F, 0x67}, {0x80, 0x68}, {0x81, 0x69}, {0x82, 0x6A}, {0x83, 0x6B}, {0x84, 0x6C},
      {0x85, 0x6D}, {0x86, 0x6E}, {0x87, 0x76}, {0xA2, 0x1D}, {0xA0, 0x2A}, {0xA4, 0x38}, {0xA1, 0x36},
      {0x0C, 0x4C}, {0xA3, 0x1D}, {0x6F, 0x35}, {0xA5, 0x38}, {0x24, 0x47}, {0x26, 0x48}, {0x21, 0x49},
      {0x25, 0x4B}, {0x27, 0x4D}, {0x23, 0x4F}, {0x28, 0x50}, {0x22, 0x51}, {0x2D, 0x52}, {0x2E, 0x53},
      {0x5B, 0x5B}, {0x5C, 0x5C}, {0x5D, 0x5D}, {0x90, 0x45}, {0x13, 0x45},
  };
  // Only the plain conversion is checked here, because the table looks keys up by plain code.
  for (const Row& row : kRows)
    EXPECT_EQ(UsKeyboardLayout().MapVirtualKey(row.vk, MAPVK_VK_TO_VSC), row.scan) << "vk 0x" << std::hex << row.vk;
  // The table tells a pair's plain key from its extended one by asking for the E0 code's key.
  for (uint32_t vk : {0x0Du, 0x24u, 0x26u, 0x21u, 0x25u, 0x27u, 0x23u, 0x28u, 0x22u, 0x2Du, 0x2Eu, 0xA3u, 0xA5u, 0x6Fu}) {
    // These keys are the extended half of a pair, so their E0 code must lead back to them. For
    // example, Home 0x24 gives 0x47, then 0xE047, which gives 0x24 again.
    const uint32_t scan = UsKeyboardLayout().MapVirtualKey(vk, MAPVK_VK_TO_VSC);
    EXPECT_EQ(UsKeyboardLayout().MapVirtualKey(0xE000 | scan, MAPVK_VSC_TO_VK_EX), vk) << "vk 0x" << std::hex << vk;
  }
  // For these keys the E0 code leads to a different key or to none. Keypad 7 0x67 gives 0x47, and
  // 0xE047 is Home 0x24. NumLock gives 0x45, and 0xE045 gives 0.
  for (uint32_t vk : {0x67u, 0x61u, 0x60u, 0x6Eu, 0xA2u, 0xA4u, 0x0Cu, 0x90u, 0x13u})
    EXPECT_NE(UsKeyboardLayout().MapVirtualKey(0xE000 | UsKeyboardLayout().MapVirtualKey(vk, MAPVK_VK_TO_VSC),
                                               MAPVK_VSC_TO_VK_EX), vk) << "vk 0x" << std::hex << vk;
}

// What the extended conversion gives for a virtual key, the reverse conversion undoes.
TEST(KeyboardLayout, ExtendedConversionsRoundTrip) {
  // Checks every virtual key from 1 to 0xFF; a key whose extended conversion gives 0 has no key on
  // this layout and is skipped.
  const KeyboardLayout& us = UsKeyboardLayout();
  for (uint32_t vk = 1; vk <= 0xFF; ++vk) {
    const uint32_t scan = us.MapVirtualKey(vk, MAPVK_VK_TO_VSC_EX);
    if (scan == 0) continue;
    uint32_t expected = vk;
    // Generic keys and Clear share their scan codes with another key, so the reverse conversion
    // lands on that key instead.
    switch (vk) {
      case 0x10: expected = 0xA0; break;  // Shift, Control and Menu name their left-hand keys
      case 0x11: expected = 0xA2; break;
      case 0x12: expected = 0xA4; break;
      case 0x0C: expected = 0x65; break;  // Clear is keypad 5, which reads as the digit (NumLock on)
      default: break;
    }
    // An extended scan code carries its prefix, so the _EX reverse conversion can tell, for
    // example, right Control 0xE01D from left Control 0x1D.
    EXPECT_EQ(us.MapVirtualKey(scan, MAPVK_VSC_TO_VK_EX), expected) << "vk 0x" << std::hex << vk;
  }
}

// The first checks assume no earlier test left the foreground layout or the OS version changed.
// The test therefore restores both before it ends: nullptr puts the US layout back in place, and
// the version is set back to 6.
TEST(KeyboardLayout, ForegroundLayoutAndVersionAreSettable) {
  // NoKeys gives 0 for every code; only its address is compared, so what it maps does not matter.
  class NoKeys final : public KeyboardLayout {
   public:
    uint32_t MapVirtualKey(uint32_t, uint32_t) const override { return 0; }
  } none;
  // With no layout set, the foreground layout is the US layout object itself, not a copy, so the
  // addresses match.
  EXPECT_EQ(&ForegroundKeyboardLayout(), &UsKeyboardLayout());
  SetForegroundKeyboardLayout(&none);
  EXPECT_EQ(&ForegroundKeyboardLayout(), &none);
  SetForegroundKeyboardLayout(nullptr);
  EXPECT_EQ(&ForegroundKeyboardLayout(), &UsKeyboardLayout());

  // The default major version is 6; setting 5 must read back as 5 before it is put back.
  EXPECT_EQ(OsMajorVersion(), 6u);
  SetOsMajorVersion(5);
  EXPECT_EQ(OsMajorVersion(), 5u);
  SetOsMajorVersion(6);
}

}  // namespace
}  // namespace qm::win
