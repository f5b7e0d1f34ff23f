// The X keys' virtual keys, scan codes, characters and key messages, without a display.
#include "platform/win/desktop_linux/x11_keys.h"

#include <gtest/gtest.h>

#include <X11/XF86keysym.h>
#include <X11/keysym.h>

#include <ostream>
#include <vector>

namespace qm::win {

// Defined in qm::win itself, not the anonymous namespace, so that gtest's argument-dependent
// lookup finds it when it prints a KeyMessage in a failure. The character is cast to uint32_t so
// that a char32_t prints as a hex number.
void PrintTo(const KeyMessage& m, std::ostream* out) {
  *out << std::hex << "{0x" << m.message << ", 0x" << m.wParam << ", 0x" << m.lParam << ", 0x"
       << static_cast<uint32_t>(m.character) << "}";
}

namespace {

// Keycodes of the evdev keymap.
constexpr uint32_t kEscape = 9, kC = 54, kF = 41, kA = 38, kX = 53, kAltL = 64, kF10 = 76, kKp8 = 80, kControlR = 105;

// Letters name their upper-case key, so XK_a gives 'A'. Keypad and main-block symbols share one
// key (XK_KP_Enter and XK_Return both give 0x0D). Left and right modifiers collapse to the shared
// key (both Shifts give 0x10). Symbols with no key give 0, such as '!', a letter of another
// script, and 0.
TEST(X11KeysTest, VirtualKeyOfSymbol) {
  const struct {
    KeySymbol symbol;
    uint8_t vk;
  } cases[] = {
      {XK_a, 'A'},           {XK_Z, 'Z'},          {XK_0, '0'},          {XK_9, '9'},
      {XK_F1, 0x70},         {XK_F10, 0x79},       {XK_F24, 0x87},       {XK_Escape, 0x1B},
      {XK_Return, 0x0D},     {XK_KP_Enter, 0x0D},  {XK_Tab, 0x09},       {XK_BackSpace, 0x08},
      {XK_space, 0x20},      {XK_Left, 0x25},      {XK_Up, 0x26},        {XK_KP_Up, 0x26},
      {XK_Delete, 0x2E},     {XK_Shift_L, 0x10},   {XK_Shift_R, 0x10},   {XK_Control_L, 0x11},
      {XK_Control_R, 0x11},  {XK_Alt_L, 0x12},     {XK_Alt_R, 0x12},     {XK_KP_0, 0x60},
      {XK_KP_9, 0x69},       {XK_KP_Add, 0x6B},    {XK_KP_Divide, 0x6F}, {XK_Num_Lock, 0x90},
      {XK_semicolon, 0xBA},  {XK_less, 0xE2},      {XF86XK_AudioMute, 0xAD},
      {XK_exclam, 0},        {0x01000444, 0},      {0, 0},
  };
  // The symbol is printed in hex so that a failing row can be told apart from the others.
  for (const auto& c : cases) EXPECT_EQ(VirtualKeyOfSymbol(c.symbol), c.vk) << std::hex << c.symbol;
}

// The extended flag picks between keypad and navigation symbols: 0x26 without it gives XK_KP_Up,
// and with it XK_Up. Mapping back gives the shared key for the sided ones, so 0xA1 (right Shift)
// goes to XK_Shift_R and then to 0x10.
TEST(X11KeysTest, SymbolsOfVirtualKeysLeadBackToThem) {
  const struct {
    uint16_t vk;
    bool extended;
    KeySymbol symbol;
    uint8_t back;  // the shared key for the left- and right-hand ones
  } cases[] = {
      {'Q', false, XK_q, 'Q'},          {0x0D, true, XK_KP_Enter, 0x0D}, {0x11, true, XK_Control_R, 0x11},
      {0xA1, false, XK_Shift_R, 0x10},  {0x26, false, XK_KP_Up, 0x26},   {0x26, true, XK_Up, 0x26},
      {0x7B, false, XK_F12, 0x7B},      {0xB3, false, XF86XK_AudioPlay, 0xB3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SymbolOfVirtualKey(c.vk, c.extended, true), c.symbol) << std::hex << c.vk;
    EXPECT_EQ(VirtualKeyOfSymbol(c.symbol), c.back) << std::hex << c.vk;
  }
}

// In the first nine rows the scan code is the keycode less 8; for example, A's keycode 38 gives 38
// − 8 = 30 = 0x1E. Right-hand keys reuse a left-hand code with the extended flag: right Ctrl 105
// and left Ctrl 37 both give 0x1D, and only 105 is extended. Keycodes 0, 7 and 255 give an empty
// ScanCode.
TEST(X11KeysTest, ScanCodeOfKeycode) {
  const struct {
    uint32_t keycode;
    ScanCode scan;
  } cases[] = {
      {9, {0x01, false}},    {36, {0x1C, false}},  {38, {0x1E, false}},   {50, {0x2A, false}},
      {62, {0x36, false}},   {37, {0x1D, false}},  {64, {0x38, false}},   {96, {0x58, false}},
      {80, {0x48, false}},   {104, {0x1C, true}},  {105, {0x1D, true}},   {108, {0x38, true}},
      {106, {0x35, true}},   {111, {0x48, true}},  {119, {0x53, true}},   {77, {0x45, true}},
      {127, {0x45, false}},  {133, {0x5B, true}},  {0, {}},  {7, {}},  {255, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ScanCodeOfKeycode(c.keycode), c.scan) << c.keycode;
}

// Plain symbols give their character, and Unicode symbols give their code point even above the
// BMP, but a surrogate gives 0. Return and keypad Enter type '\r', and keypad digits type their
// digit. Delete, function keys, modifiers and keypad arrows type nothing. With control, letters go
// to 1 through 26 (Z gives 0x1A), '[' to 0x1B, Return to '\n' and BackSpace to 0x7F, and a digit
// types nothing.
TEST(X11KeysTest, CharacterOfSymbol) {
  const struct {
    KeySymbol symbol;
    bool control;
    char32_t character;
  } cases[] = {
      {XK_a, false, U'a'},           {XK_A, false, U'A'},          {XK_exclam, false, U'!'},
      {XK_eacute, false, U'\u00E9'}, {0x010020AC, false, U'\u20AC'}, {0x0101F600, false, U'\U0001F600'},
      {0x0100D800, false, 0},        {XK_Return, false, U'\r'},    {XK_KP_Enter, false, U'\r'},
      {XK_Escape, false, 0x1B},      {XK_BackSpace, false, 0x08},  {XK_ISO_Left_Tab, false, U'\t'},
      {XK_KP_7, false, U'7'},        {XK_KP_Decimal, false, U'.'}, {XK_Delete, false, 0},
      {XK_F1, false, 0},             {XK_Shift_L, false, 0},       {XK_KP_Up, false, 0},
      {XK_a, true, 0x01},            {XK_Z, true, 0x1A},           {XK_bracketleft, true, 0x1B},
      {XK_Return, true, U'\n'},      {XK_BackSpace, true, 0x7F},   {XK_1, true, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CharacterOfSymbol(c.symbol, c.control), c.character) << std::hex << c.symbol << " " << c.control;
}

// A symbol of 0 means the key types its base symbol. A separate one is given where a modifier or
// NumLock changes it, as with keypad 8.
KeyEvent Down(uint32_t keycode, KeySymbol base, KeySymbol symbol = 0, bool alt = false, bool control = false) {
  return {true, keycode, base, symbol ? symbol : base, alt, control};
}
// A release carries the base symbol in both places.
KeyEvent Up(uint32_t keycode, KeySymbol base, bool alt = false, bool control = false) {
  return {false, keycode, base, base, alt, control};
}

// The lParam follows the Windows key-message layout: a repeat count of 1 in the low 16 bits, the
// scan code in bits 16 to 23, extended in bit 24, Alt in bit 29, the previous state in bit 30 and
// the release in bit 31. For example, Escape down is 0x00010001 and up adds 0xC0000000. Alt+F down
// is 0x20210001, that is bit 29 plus scan code 0x21 = 41 − 8. Key-ups type no character.
TEST(X11KeysTest, KeyMessagesOfKeyEvents) {
  const struct {
    const char* what;
    std::vector<KeyEvent> events;
    std::vector<KeyMessage> messages;
  } cases[] = {
      {"Escape",
       {Down(kEscape, XK_Escape), Up(kEscape, XK_Escape)},
       {{WM_KEYDOWN, 0x1B, 0x00010001, 0x1B}, {WM_KEYUP, 0x1B, 0xC0010001, 0}}},
      {"a held: the repeat has the previous-state bit",
       {Down(kA, XK_a), Down(kA, XK_a), Up(kA, XK_a)},
       {{WM_KEYDOWN, 'A', 0x001E0001, U'a'}, {WM_KEYDOWN, 'A', 0x401E0001, U'a'}, {WM_KEYUP, 'A', 0xC01E0001, 0}}},
      {"Alt alone",
       {Down(kAltL, XK_Alt_L), Up(kAltL, XK_Alt_L, true)},
       {{WM_SYSKEYDOWN, 0x12, 0x20380001, 0}, {WM_SYSKEYUP, 0x12, 0xE0380001, 0}}},
      {"Alt+F: the Alt release after another key is a plain key-up",
       {Down(kAltL, XK_Alt_L), Down(kF, XK_f, 0, true), Up(kF, XK_f, true), Up(kAltL, XK_Alt_L, true)},
       {{WM_SYSKEYDOWN, 0x12, 0x20380001, 0},
        {WM_SYSKEYDOWN, 'F', 0x20210001, U'f'},
        {WM_SYSKEYUP, 'F', 0xE0210001, 0},
        {WM_KEYUP, 0x12, 0xC0380001, 0}}},
      {"Ctrl+Alt+X is no system key and types nothing",
       {Down(kX, XK_x, 0, true, true), Up(kX, XK_x, true, true)},
       {{WM_KEYDOWN, 'X', 0x002D0001, 0}, {WM_KEYUP, 'X', 0xC02D0001, 0}}},
      {"F10 is a system key without Alt",
       {Down(kF10, XK_F10), Up(kF10, XK_F10)},
       {{WM_SYSKEYDOWN, 0x79, 0x00440001, 0}, {WM_SYSKEYUP, 0x79, 0xC0440001, 0}}},
      {"Ctrl+C types the control character", {Down(kC, XK_c, 0, false, true)}, {{WM_KEYDOWN, 'C', 0x002E0001, 3}}},
      {"keypad 8: a digit with NumLock, an arrow without",
       {Down(kKp8, XK_KP_Up, XK_KP_8), Up(kKp8, XK_KP_Up), Down(kKp8, XK_KP_Up)},
       {{WM_KEYDOWN, 0x68, 0x00480001, U'8'}, {WM_KEYUP, 0x26, 0xC0480001, 0}, {WM_KEYDOWN, 0x26, 0x00480001, 0}}},
      {"right Ctrl is extended", {Down(kControlR, XK_Control_R)}, {{WM_KEYDOWN, 0x11, 0x011D0001, 0}}},
      {"another script: the key's place names it, the symbol types",
       {Down(kA, 0x01000444)},
       {{WM_KEYDOWN, 'A', 0x001E0001, U'\u0444'}}},
  };
  for (const auto& c : cases) {
    // A fresh maker is made for each case because it remembers which keys are down (for the repeat
    // bit) and whether another key followed Alt. The Alt+F row shows the latter, where Alt's
    // release becomes WM_KEYUP.
    KeyMessageMaker maker;
    std::vector<KeyMessage> made;
    // Each event gives exactly one message here, so the two vectors line up one to one.
    for (const KeyEvent& event : c.events) made.push_back(maker.Make(event));
    EXPECT_EQ(made, c.messages) << c.what;
  }
}

// Forget drops what the maker knows of held keys. The second down of A is therefore fresh,
// 0x001E0001 without bit 30, where the "a held" case gets 0x401E0001.
TEST(X11KeysTest, AKeyHeldWhenTheKeyboardLeftPressesAfreshOnReturn) {
  KeyMessageMaker maker;
  maker.Make(Down(kA, XK_a));
  maker.Forget();
  EXPECT_EQ(maker.Make(Down(kA, XK_a)).lParam, 0x001E0001);
}

}  // namespace
}  // namespace qm::win
