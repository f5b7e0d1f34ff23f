// INI files with the platform's private-profile semantics. Files are parsed once and cached by
// path, size and modification time (within a memory budget), so repeated reads do not touch the disk twice; every write
// replaces the file atomically (temp file and rename under a lock), so a crash or a concurrent
// writer never leaves a half-written profile. A symbolic link in a file's place is never followed:
// reads see no file there, and a write replaces the link with a new file (mode 0600).
//
// Encoding: a file that starts with the UTF-16LE or the UTF-16BE byte-order mark is UTF-16 of that
// order; one with the UTF-8 mark is UTF-8; any other is in the ANSI code page. A write keeps the
// file's encoding and its mark; a new file is ANSI.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qm::win {

using OptText = std::optional<std::u16string_view>;

// GetPrivateProfileStringW with a buffer of bufferChars wide characters: the value (at most
// bufferChars - 1 characters). Section and key names are case-blind; blanks around names and values
// are trimmed; one pair of surrounding quotes (" or ') is stripped; the first of duplicate keys
// wins. A missing file, section or key gives the default with its trailing blanks stripped; a
// present empty value gives empty. bufferChars 0 gives empty.
std::u16string GetPrivateProfileString(std::u16string_view section, std::u16string_view key,
                                       std::u16string_view defaultValue, size_t bufferChars,
                                       std::u16string_view file);

// GetPrivateProfileIntW: leading blanks, an optional sign, decimal or 0x hexadecimal; stops at the
// first bad character; wraps to 32 bits. A missing or empty value gives the default.
int32_t GetPrivateProfileInt(std::u16string_view section, std::u16string_view key, int32_t defaultValue,
                             std::u16string_view file);

// WritePrivateProfileStringW. All four null: flush (always succeeds; writes are never held back).
// key null: delete the section (each copy of it); value null: delete the key (each copy of it in
// the section, so a later duplicate does not come back). Otherwise replace the first matching
// key in place, or append the key at the end of its section, or the section at the end of the file.
// Every other line is kept as it was, lines without "=" included. Lines end with CRLF. The file is
// created if missing, its folder is not. Returns false when the file cannot be written (a FIFO, a
// folder or a device in its place is refused with a debug line, for a delete too), when no
// file is named (there is no WIN.INI here), and for a section name with ']' or a line break, a key
// with '=' or a line break or starting with '[' or ';', or a value with a later line that starts
// with '[': written as they are, those would change other keys of the file. The file is then
// untouched. A value may otherwise span lines (a key function's text does); reads see its first line.
bool WritePrivateProfileString(OptText section, OptText key, OptText value, OptText file);

// GetPrivateProfileStructW: the value must be two upper- or lower-case hex digits per byte of out,
// followed by a checksum byte (the sum of the bytes mod 256). On a wrong length, a bad digit or a
// bad checksum it returns false and leaves out untouched. No limit on the length.
bool GetPrivateProfileStruct(std::u16string_view section, std::u16string_view key, std::span<uint8_t> out,
                             std::u16string_view file);

// WritePrivateProfileStructW: writes the bytes as upper-case hex with the checksum byte.
// All arguments null: flush. data null: delete the key.
bool WritePrivateProfileStruct(OptText section, OptText key, std::optional<std::span<const uint8_t>> data,
                               OptText file);

// Drops the parsed-file cache (tests and benchmarks; the cache also notices changes by itself).
void FlushProfileCache();

// What the parsed files kept between uses may take in all: past it the least recently used are
// dropped. A file whose parse would not fit it alone is never parsed: each use reads the file and
// walks its lines. Our own write keeps what it wrote for the reads after it, parsed by the first.
inline constexpr size_t kProfileCacheBudget = size_t{32} << 20;
// Sets that budget (tests); the bytes the cache holds now.
void SetProfileCacheBudget(size_t bytes);
size_t ProfileCacheBytes();

}  // namespace qm::win
