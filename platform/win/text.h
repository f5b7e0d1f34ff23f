// Text and code pages: every wide text is UTF-16 in char16_t; 8-bit texts are converted
// from UTF-8 or a Windows code page (through iconv).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm::win {

inline constexpr uint32_t CP_ACP = 0;         // the process's ANSI code page
inline constexpr uint32_t CP_UTF8 = 65001;
inline constexpr uint32_t CP_UTF16LE = 1200;
inline constexpr uint32_t CP_UTF16BE = 1201;
inline constexpr uint32_t CP_UTF32LE = 12000;
inline constexpr uint32_t CP_UTF32BE = 12001;
inline constexpr uint32_t CP_WINDOWS_1252 = 1252;

// The ANSI code page: 1252 unless QUELLMARK_ACP names another (decimal) or SetAnsiCodePage was called.
uint32_t AnsiCodePage();
void SetAnsiCodePage(uint32_t codePage);

// The iconv name of a Windows code page ("CP1252", "ISO-8859-2", "UTF-16LE" ...); empty when unknown.
std::string IconvName(uint32_t codePage);
// True when iconv on this machine can convert from the code page.
bool IsCodePageSupported(uint32_t codePage);

// Converts bytes in a code page to UTF-16. Bytes that the page does not define become U+FFFD,
// except in single-byte pages, where they pass through as U+00xx as Windows does.
// Nothing when the page is unknown.
std::optional<std::u16string> MultiByteToWide(uint32_t codePage, std::string_view bytes);
// Converts UTF-16 to a code page; characters the page cannot hold become '?'. Nothing when unknown.
std::optional<std::string> WideToMultiByte(uint32_t codePage, std::u16string_view text);

// UTF-8 ↔ UTF-16 without iconv (the hot path). Invalid input becomes U+FFFD.
std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view text);
// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool IsValidUtf8(std::string_view bytes);

// The ANSI code page both ways (never fails: falls back to Windows-1252, then to Latin-1).
std::u16string AnsiToWide(std::string_view bytes);
std::string WideToAnsi(std::u16string_view text);

// Case-blind comparison and folding as the platform does it for names (simple per-unit folding).
char16_t ToUpper(char16_t c);
char16_t ToLower(char16_t c);
bool EqualsNoCase(std::u16string_view a, std::u16string_view b);
int CompareNoCase(std::u16string_view a, std::u16string_view b);
std::u16string ToLower(std::u16string_view text);

}  // namespace qm::win
