// Key-function files: one INI file per assigned button or key function in a profile's "Customize\"
// folder, every field in a section named like its key; the raw text of a text function; and the
// translation of a virtual-key code into the device's key code (a HID keyboard usage).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agents/core/profile_records.h"
#include "agents/core/settings.h"
#include "platform/win/keyboard_layout.h"

namespace qm {

// Fills the record from settings root + relativePath; missing keys give their defaults (KeyID and
// RestoreID 200, FuncName "NewName"), a missing MacroData stays zero.
void ReadKeyFunctionIni(const SettingsRoot& root, KEY_FUNCTION_DATA& record, std::u16string_view relativePath);

// Every key-function file of the folder (relative to the settings root), read in listing order.
std::vector<KEY_FUNCTION_DATA> ReadKeyFunctionFolder(const SettingsRoot& root, std::u16string_view folder);

// Writes every field of the record, each followed by the cache flush.
void WriteKeyFunctionIni(const SettingsRoot& root, const KEY_FUNCTION_DATA& record, std::u16string_view relativePath);

// The TextStr value of the file exactly as stored, line breaks included: the text after "TextStr="
// in section [TextStr], up to the next section header, less the one line ending before it. Empty
// when the file, the section or the key is missing.
std::u16string ReadMacroTextIni(const SettingsRoot& root, std::u16string_view relativePath);

// The device key code (HID keyboard usage) of a virtual-key code under the given layout; 0 when the
// key has none.
uint8_t VirtualKeyToDeviceCode(uint32_t virtualKey, const win::KeyboardLayout& layout);
// The same under the layout of the foreground window's thread.
uint8_t VirtualKeyToDeviceCode(uint32_t virtualKey);

}  // namespace qm
