// The updater's pure rules: the firmware answers of the agents, the comparison of software and
// firmware versions, the skin rectangle text, and the fixed table of the programs it starts.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win/window_types.h"

namespace qm {

// The device models in the order the updater handles them, with their agents' device kinds.
enum ModelIndex : int { kPW6 = 0, kPL3 = 1, kPX4 = 2, kPB8 = 3, kModelCount = 4 };
inline constexpr std::array<std::u16string_view, kModelCount> kModelCodes = {u"PW6", u"PL3", u"PX4", u"PB8"};
inline constexpr std::array<std::u16string_view, kModelCount> kAgentTitles = {u"PW6_HID", u"PL3_HID", u"PX4_HID",
                                                                                u"PB8_HID"};

// The model of a WM_FIRMWARE_VERSION answer's device kind (lParam: 2 PW6, 1 PL3, 3 PX4, 0 PB8);
// nothing for any other value.
std::optional<ModelIndex> ModelOfDeviceKind(win::LPARAM kind);
// The firmware text of an answer's wParam: lower-case hexadecimal without leading zeros ("%x").
std::u16string FirmwareText(win::WPARAM version);

// A version as its dot-separated numbers ("1.0.10" is 1, 0, 10); each component is its leading
// decimal digits (none: 0); an empty text has no components. Components past the eighth, and
// values past 999999, are cut there.
std::vector<uint32_t> ParseVersion(std::u16string_view text);
// True when `published` is newer than `installed`, compared component by component with missing
// components read as 0 (1.10 is newer than 1.9; 1.2 and 1.2.0 are equal).
bool IsNewerVersion(std::u16string_view installed, std::u16string_view published);
// A firmware version as Version.xml writes it: its hexadecimal digits ("105" is 0x0105); nothing
// when the text is empty or not hexadecimal.
std::optional<uint32_t> ParseFirmwareVersion(std::u16string_view text);

// The status button's rectangle text: everything up to and including the first comma is skipped
// (the whole text when there is none); then x, y, width and height as decimal integers (a missing
// number is 0); more fields are ignored. False when a number does not fit in 32 bits or the
// rectangle's right or bottom would not.
bool ParseSkinRect(std::u16string_view text, win::RECT* rect);

// The Linux executable that stands for a program name the updater starts (".exe" names of the
// original suite: "PX4HID.exe", "FWUpdate_PB8.exe", "Quellmark VOX Software.exe" ...), by a fixed
// table, case-blind; nothing for a name not in the table.
std::optional<std::string> ExecutableForProgram(std::u16string_view programName);
// The POSIX path of the executable for a Windows-style program path (its folder resolved, its
// name through the table); nothing when the name is not in the table.
std::optional<std::string> ProgramPath(std::u16string_view windowsPath);

}  // namespace qm
