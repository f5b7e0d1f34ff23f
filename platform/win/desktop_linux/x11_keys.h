// Where X keys and the platform's virtual keys meet: the X symbol of a virtual key (synthetic input
// through XTest), and the key messages a run of X key events makes (the window backend). Pure
// functions over plain numbers: the header stays free of Xlib and its macros.
#pragma once

#include <bitset>
#include <cstdint>

#include "platform/win/window_types.h"

namespace qm::win {

// An X keysym.
using KeySymbol = unsigned long;

// X keycodes of the evdev driver are the kernel's key numbers + 8; a set-1 scan code up to 0x58 is
// that key number.
inline constexpr uint32_t kEvdevKeycodeOffset = 8;
inline constexpr uint16_t kLastPlainScanCode = 0x58;

// The symbol of a virtual key: the extended twin (right-hand Ctrl, keypad Enter, the dedicated
// arrows ...) when `extended` and `twin` both hold and the key has one, else the plain key. 0: none.
KeySymbol SymbolOfVirtualKey(uint16_t vk, bool extended, bool twin);

// The virtual key a symbol stands for; the left- and right-hand modifiers give the shared key
// (VK_SHIFT, VK_CONTROL, VK_MENU), as key messages carry them. 0: none.
uint8_t VirtualKeyOfSymbol(KeySymbol symbol);

// The set-1 scan code of an X keycode (evdev) and whether the key sends the E0 prefix (the
// extended-key bit of a key message). Code 0 for a key without one.
struct ScanCode {
  uint8_t code = 0;
  bool extended = false;
  bool operator==(const ScanCode&) const = default;
};
ScanCode ScanCodeOfKeycode(uint32_t keycode);

// The character a symbol types, 0 for none. With Ctrl held, letters type the control characters
// 1-26 and a few keys theirs (Ctrl+[ Escape, Ctrl+Enter line feed, Ctrl+Backspace DEL); the rest none.
char32_t CharacterOfSymbol(KeySymbol symbol, bool control);

// One key press or release of the display.
struct KeyEvent {
  bool press = false;
  uint32_t keycode = 0;    // the physical key
  KeySymbol base = 0;      // the key's symbol without modifiers (level 1 of its group)
  KeySymbol symbol = 0;    // the symbol the modifiers and locks in force give it
  bool alt = false;        // Alt held before the event (its own press not counted)
  bool control = false;    // Ctrl held before the event
};

// A key message for the window that takes key input. `character` is what the key types, for
// TranslateMessage (WM_KEYDOWN and WM_SYSKEYDOWN only).
struct KeyMessage {
  UINT message = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
  char32_t character = 0;
  bool operator==(const KeyMessage&) const = default;
};

// Makes the key messages of a run of key events, keeping which keys are held:
// - WM_SYSKEYDOWN and WM_SYSKEYUP while Alt is held without Ctrl, and for F10; the Alt key's own
//   release is WM_SYSKEYUP only when no other key was pressed while it was held;
// - wParam: the virtual key (from the unmodified symbol, the keypad's from the modified one, so
//   NumLock decides between digits and arrows; a symbol without one falls back on the scan code's
//   key of the US layout);
// - lParam: repeat count 1, the scan code (bits 16-23), the extended-key bit (24), the context
//   code (29: Alt held, on the WM_SYS* messages only), the previous state (30: 1 on a repeated
//   press and on every release) and the transition (31: 1 on a release).
// A press of a key already held is an auto-repeat: WM_KEYDOWN again with bit 30 set.
class KeyMessageMaker {
 public:
  KeyMessage Make(const KeyEvent& event);
  // The keyboard went to another window: no key counts as held any more.
  void Forget();

 private:
  std::bitset<256> down_;
  bool altAlone_ = false;
};

}  // namespace qm::win
