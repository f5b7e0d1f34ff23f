// The XTest backend of synthetic key input: each event becomes a fake key press or release of the
// X key that carries the virtual key's symbol.
#include <X11/XF86keysym.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <atomic>
#include <mutex>

#include "platform/win/debug_log.h"
#include "platform/win/desktop_linux/desktop_linux.h"
#include "platform/win/desktop_linux/x11_errors.h"

namespace qm::win {
namespace {

// X keycodes of the evdev driver are the kernel's key numbers + 8; a set-1 scan code below 0x59
// is that key number.
constexpr uint32_t kEvdevKeycodeOffset = 8;
constexpr uint16_t kLastPlainScanCode = 0x58;

struct VirtualKeySymbol {
  uint16_t vk;
  KeySym plain;
  KeySym extended;  // the key's twin when KEYEVENTF_EXTENDEDKEY is set; NoSymbol when none
};

// Virtual keys without a row (letters and digits are computed) have no symbol.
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

// The symbol of a virtual key: the extended twin first when asked for, then the plain key.
KeySym SymbolOf(uint16_t vk, bool extended, bool twin) {
  if (vk >= 0x30 && vk <= 0x39) return XK_0 + (vk - 0x30);
  if (vk >= 0x41 && vk <= 0x5A) return XK_a + (vk - 0x41);
  if (vk >= 0x70 && vk <= 0x87) return XK_F1 + (vk - 0x70);
  for (const VirtualKeySymbol& row : kSymbols) {
    if (row.vk != vk) continue;
    return extended && twin && row.extended != NoSymbol ? row.extended : row.plain;
  }
  return NoSymbol;
}

class XTestKeyInput final : public KeyInput {
 public:
  explicit XTestKeyInput(Display* display) : display_(display) { WatchConnection(display_, &lost_); }
  ~XTestKeyInput() override { XCloseDisplay(display_); }

  uint32_t SendInput(std::span<const KEYBDINPUT> inputs) override {
    std::lock_guard<std::mutex> guard(mutex_);
    uint32_t sent = 0;
    for (const KEYBDINPUT& input : inputs) {
      if (lost_.load()) break;
      const KeyCode code = KeyCodeOf(input);
      if (code == 0) {
        DebugPrintf("XTest: no key for vk 0x%02X scan 0x%02X flags 0x%X\n", input.wVk, input.wScan,
                    input.dwFlags);
        break;  // the events after it would act on a half-typed combination
      }
      if (!XTestFakeKeyEvent(display_, code, (input.dwFlags & KEYEVENTF_KEYUP) ? False : True, CurrentTime)) break;
      ++sent;
    }
    XFlush(display_);
    return lost_.load() ? 0 : sent;
  }

 private:
  KeyCode KeyCodeOf(const KEYBDINPUT& input) const {
    if (input.dwFlags & KEYEVENTF_UNICODE) return 0;
    if (input.dwFlags & KEYEVENTF_SCANCODE) {
      if (input.wScan == 0 || input.wScan > kLastPlainScanCode || (input.dwFlags & KEYEVENTF_EXTENDEDKEY)) return 0;
      return static_cast<KeyCode>(input.wScan + kEvdevKeycodeOffset);
    }
    const bool extended = input.dwFlags & KEYEVENTF_EXTENDEDKEY;
    KeyCode code = KeyCodeOfSymbol(SymbolOf(input.wVk, extended, true));
    // A keymap without the twin (no right-hand Ctrl) still has the key itself.
    if (code == 0 && extended) code = KeyCodeOfSymbol(SymbolOf(input.wVk, extended, false));
    return code;
  }

  // Unused keycodes of the keymap carry NoSymbol: asking for it would find one of them.
  KeyCode KeyCodeOfSymbol(KeySym symbol) const {
    return symbol == NoSymbol ? 0 : XKeysymToKeycode(display_, symbol);
  }

  Display* display_;
  std::atomic<bool> lost_{false};
  std::mutex mutex_;
};

}  // namespace

std::unique_ptr<KeyInput> OpenXTestKeyInput() {
  Display* display = OpenDisplayForService();
  if (!display) return nullptr;
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(display, &event, &error, &major, &minor)) {
    XCloseDisplay(display);
    return nullptr;
  }
  return std::make_unique<XTestKeyInput>(display);
}

}  // namespace qm::win
