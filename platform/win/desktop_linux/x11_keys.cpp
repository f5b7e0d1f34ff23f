#include "platform/win/desktop_linux/x11_keys.h"

#include <X11/X.h>
#include <X11/XF86keysym.h>
#include <X11/keysym.h>

#include "platform/win/keyboard_layout.h"

namespace qm::win {
namespace {

// The virtual keys named below (the rest appear as numbers in the table).
constexpr uint8_t VK_MENU = 0x12;
constexpr uint8_t VK_F10 = 0x79;

struct VirtualKeySymbol {
  uint16_t vk;
  KeySymbol plain;
  KeySymbol extended;  // the key's twin when KEYEVENTF_EXTENDEDKEY is set; NoSymbol when none
};

// Virtual keys without a row (letters, digits and F-keys are computed) have no symbol. The shared
// modifiers (0x10-0x12) come before their left- and right-hand forms: a symbol finds them first.
constexpr VirtualKeySymbol kSymbols[] = {
    {0x03, XK_Cancel, NoSymbol},        {0x08, XK_BackSpace, NoSymbol},    {0x09, XK_Tab, NoSymbol},
    {0x0C, XK_KP_Begin, XK_Clear},      {0x0D, XK_Return, XK_KP_Enter},    {0x10, XK_Shift_L, XK_Shift_R},
    {0x11, XK_Control_L, XK_Control_R}, {0x12, XK_Alt_L, XK_Alt_R},        {0x13, XK_Pause, NoSymbol},
    {0x14, XK_Caps_Lock, NoSymbol},     {0x1B, XK_Escape, NoSymbol},       {0x20, XK_space, NoSymbol},
    {0x21, XK_KP_Prior, XK_Prior},      {0x22, XK_KP_Next, XK_Next},       {0x23, XK_KP_End, XK_End},
    {0x24, XK_KP_Home, XK_Home},        {0x25, XK_KP_Left, XK_Left},       {0x26, XK_KP_Up, XK_Up},
    {0x27, XK_KP_Right, XK_Right},      {0x28, XK_KP_Down, XK_Down},       {0x2C, XK_Print, NoSymbol},
    {0x2D, XK_KP_Insert, XK_Insert},    {0x2E, XK_KP_Delete, XK_Delete},   {0x5B, XK_Super_L, XK_Super_L},
    {0x5C, XK_Super_R, XK_Super_R},     {0x5D, XK_Menu, XK_Menu},          {0x60, XK_KP_0, NoSymbol},
    {0x61, XK_KP_1, NoSymbol},          {0x62, XK_KP_2, NoSymbol},         {0x63, XK_KP_3, NoSymbol},
    {0x64, XK_KP_4, NoSymbol},          {0x65, XK_KP_5, NoSymbol},         {0x66, XK_KP_6, NoSymbol},
    {0x67, XK_KP_7, NoSymbol},          {0x68, XK_KP_8, NoSymbol},         {0x69, XK_KP_9, NoSymbol},
    {0x6A, XK_KP_Multiply, NoSymbol},   {0x6B, XK_KP_Add, NoSymbol},       {0x6D, XK_KP_Subtract, NoSymbol},
    {0x6E, XK_KP_Decimal, NoSymbol},    {0x6F, XK_KP_Divide, XK_KP_Divide}, {0x90, XK_Num_Lock, XK_Num_Lock},
    {0x91, XK_Scroll_Lock, NoSymbol},   {0xA0, XK_Shift_L, NoSymbol},      {0xA1, XK_Shift_R, NoSymbol},
    {0xA2, XK_Control_L, NoSymbol},     {0xA3, XK_Control_R, XK_Control_R}, {0xA4, XK_Alt_L, NoSymbol},
    {0xA5, XK_Alt_R, XK_Alt_R},         {0xAD, XF86XK_AudioMute, XF86XK_AudioMute},
    {0xAE, XF86XK_AudioLowerVolume, XF86XK_AudioLowerVolume},
    {0xAF, XF86XK_AudioRaiseVolume, XF86XK_AudioRaiseVolume},
    {0xB0, XF86XK_AudioNext, XF86XK_AudioNext}, {0xB1, XF86XK_AudioPrev, XF86XK_AudioPrev},
    {0xB2, XF86XK_AudioStop, XF86XK_AudioStop}, {0xB3, XF86XK_AudioPlay, XF86XK_AudioPlay},
    {0xBA, XK_semicolon, NoSymbol},     {0xBB, XK_equal, NoSymbol},        {0xBC, XK_comma, NoSymbol},
    {0xBD, XK_minus, NoSymbol},         {0xBE, XK_period, NoSymbol},       {0xBF, XK_slash, NoSymbol},
    {0xC0, XK_grave, NoSymbol},         {0xDB, XK_bracketleft, NoSymbol},  {0xDC, XK_backslash, NoSymbol},
    {0xDD, XK_bracketright, NoSymbol},  {0xDE, XK_apostrophe, NoSymbol},   {0xE2, XK_less, NoSymbol},
};

constexpr uint8_t kFirstF = 0x70;  // VK_F1
constexpr uint8_t kFKeys = 24;     // F1-F24

// The keys past the plain range: their kernel key number, set-1 scan code and E0 prefix.
struct KeyScan {
  uint16_t key;
  ScanCode scan;
};
constexpr KeyScan kOtherScans[] = {
    {69, {0x45, true}},   // Num Lock: extended, unlike Pause, which shares its code
    {96, {0x1C, true}},   {97, {0x1D, true}},   {98, {0x35, true}},   {99, {0x37, true}},   {100, {0x38, true}},
    {102, {0x47, true}},  {103, {0x48, true}},  {104, {0x49, true}},  {105, {0x4B, true}},  {106, {0x4D, true}},
    {107, {0x4F, true}},  {108, {0x50, true}},  {109, {0x51, true}},  {110, {0x52, true}},  {111, {0x53, true}},
    {113, {0x20, true}},  {114, {0x2E, true}},  {115, {0x30, true}},  {119, {0x45, false}}, {125, {0x5B, true}},
    {126, {0x5C, true}},  {127, {0x5D, true}},  {163, {0x19, true}},  {164, {0x22, true}},  {165, {0x10, true}},
    {166, {0x24, true}},
};

bool IsKeypadSymbol(KeySymbol symbol) { return symbol >= XK_KP_Space && symbol <= XK_KP_Equal; }

// Virtual keys from the US layout's scan codes: a symbol of another script still names the key.
uint8_t VirtualKeyOfScanCode(ScanCode scan) {
  if (scan.code == 0) return 0;
  const uint32_t code = scan.extended ? (0xE000u | scan.code) : scan.code;
  return static_cast<uint8_t>(UsKeyboardLayout().MapVirtualKey(code, MAPVK_VSC_TO_VK));
}

char32_t ControlCharacter(KeySymbol symbol) {
  if (symbol >= XK_a && symbol <= XK_z) return static_cast<char32_t>(symbol - XK_a + 1);
  if (symbol >= XK_A && symbol <= XK_Z) return static_cast<char32_t>(symbol - XK_A + 1);
  switch (symbol) {
    case XK_bracketleft: return 0x1B;
    case XK_backslash: return 0x1C;
    case XK_bracketright: return 0x1D;
    case XK_Return: case XK_KP_Enter: return 0x0A;
    case XK_BackSpace: return 0x7F;
    case XK_space: return ' ';
    default: return 0;
  }
}

}  // namespace

KeySymbol SymbolOfVirtualKey(uint16_t vk, bool extended, bool twin) {
  if (vk >= 0x30 && vk <= 0x39) return XK_0 + (vk - 0x30);
  if (vk >= 0x41 && vk <= 0x5A) return XK_a + (vk - 0x41);
  if (vk >= kFirstF && vk < kFirstF + kFKeys) return XK_F1 + (vk - kFirstF);
  for (const VirtualKeySymbol& row : kSymbols) {
    if (row.vk != vk) continue;
    return extended && twin && row.extended != NoSymbol ? row.extended : row.plain;
  }
  return NoSymbol;
}

uint8_t VirtualKeyOfSymbol(KeySymbol symbol) {
  if (symbol == NoSymbol) return 0;
  if (symbol >= XK_0 && symbol <= XK_9) return static_cast<uint8_t>(0x30 + (symbol - XK_0));
  if (symbol >= XK_a && symbol <= XK_z) return static_cast<uint8_t>(0x41 + (symbol - XK_a));
  if (symbol >= XK_A && symbol <= XK_Z) return static_cast<uint8_t>(0x41 + (symbol - XK_A));
  if (symbol >= XK_F1 && symbol < XK_F1 + kFKeys) return static_cast<uint8_t>(kFirstF + (symbol - XK_F1));
  for (const VirtualKeySymbol& row : kSymbols)
    if (row.plain == symbol || row.extended == symbol) return static_cast<uint8_t>(row.vk);
  return 0;
}

ScanCode ScanCodeOfKeycode(uint32_t keycode) {
  if (keycode < kEvdevKeycodeOffset) return {};
  const uint32_t key = keycode - kEvdevKeycodeOffset;
  for (const KeyScan& row : kOtherScans)
    if (row.key == key) return row.scan;
  if (key >= 1 && key <= kLastPlainScanCode) return {static_cast<uint8_t>(key), false};
  return {};
}

char32_t CharacterOfSymbol(KeySymbol symbol, bool control) {
  if (control) return ControlCharacter(symbol);
  if ((symbol >= 0x20 && symbol <= 0x7E) || (symbol >= 0xA0 && symbol <= 0xFF)) return static_cast<char32_t>(symbol);
  // Symbols of the whole of Unicode: 0x01000000 + the code point.
  if (symbol >= 0x01000100 && symbol <= 0x0110FFFF) {
    const char32_t code = static_cast<char32_t>(symbol - 0x01000000);
    return code >= 0xD800 && code <= 0xDFFF ? 0 : code;
  }
  if (symbol >= XK_KP_0 && symbol <= XK_KP_9) return static_cast<char32_t>(U'0' + (symbol - XK_KP_0));
  switch (symbol) {
    case XK_BackSpace: return 0x08;
    case XK_Tab: case XK_ISO_Left_Tab: case XK_KP_Tab: return 0x09;
    case XK_Return: case XK_KP_Enter: return 0x0D;
    case XK_Escape: return 0x1B;
    case XK_KP_Space: return ' ';
    case XK_KP_Equal: return '=';
    case XK_KP_Multiply: return '*';
    case XK_KP_Add: return '+';
    case XK_KP_Separator: return ',';
    case XK_KP_Subtract: return '-';
    case XK_KP_Decimal: return '.';
    case XK_KP_Divide: return '/';
    default: return 0;
  }
}

KeyMessage KeyMessageMaker::Make(const KeyEvent& event) {
  const ScanCode scan = ScanCodeOfKeycode(event.keycode);
  uint8_t vk = VirtualKeyOfSymbol(IsKeypadSymbol(event.base) ? event.symbol : event.base);
  if (vk == 0) vk = VirtualKeyOfScanCode(scan);
  const bool isAlt = vk == VK_MENU;
  const size_t key = event.keycode % down_.size();
  const bool wasDown = down_[key];

  bool system;
  if (event.press) {
    system = !event.control && (event.alt || isAlt || vk == VK_F10);
    if (isAlt) {
      if (!wasDown) altAlone_ = true;
    } else {
      altAlone_ = false;
    }
    down_[key] = true;
  } else {
    system = !event.control && (isAlt ? altAlone_ : (event.alt || vk == VK_F10));
    if (isAlt) altAlone_ = false;
    down_[key] = false;
  }

  uint32_t bits = 1u | (static_cast<uint32_t>(scan.code) << 16);
  if (scan.extended) bits |= 1u << 24;
  if (system && (event.alt || isAlt)) bits |= 1u << 29;
  if (!event.press || wasDown) bits |= 1u << 30;
  if (!event.press) bits |= 1u << 31;

  KeyMessage message;
  message.message = event.press ? (system ? WM_SYSKEYDOWN : WM_KEYDOWN) : (system ? WM_SYSKEYUP : WM_KEYUP);
  message.wParam = vk;
  message.lParam = static_cast<LPARAM>(bits);
  // Ctrl with Alt is the platform's AltGr: it types nothing on its own.
  if (event.press && !(event.control && event.alt)) message.character = CharacterOfSymbol(event.symbol, event.control);
  return message;
}

void KeyMessageMaker::Forget() {
  down_.reset();
  altAlone_ = false;
}

}  // namespace qm::win
