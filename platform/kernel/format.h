// Bounded printf-style formatting with the platform's conventions: "l" is 32 bits, "ll" and "I64"
// are 64, "I" and "z" pointer-sized; in an 8-bit format "%s" is 8-bit text and "%ws"/"%S"/"%ls"
// wide text, in a wide format the other way round; "%wZ" takes a UNICODE_STRING*, "%Z" an
// ANSI_STRING*; "%p" prints 16 upper-case hexadecimal digits. A null text pointer prints "(null)".
#pragma once

#include <cstdarg>
#include <string>

#include "platform/kernel/nt_types.h"

namespace qm::kernel {

// What a bounded format produced.
struct FormatResult {
  size_t length;   // characters stored, terminator not counted
  bool truncated;  // the output did not fit; dest holds the terminated prefix
};

// capacity counts characters including the terminator; capacity 0 stores nothing (truncated).
FormatResult FormatV(char* dest, size_t capacity, const char* format, va_list args);
FormatResult FormatV(char16_t* dest, size_t capacity, const char16_t* format, va_list args);
// Unbounded forms for logs and tests.
std::string FormatToString(const char* format, va_list args);
std::u16string FormatToU16String(const char16_t* format, va_list args);

}  // namespace qm::kernel

// The safe-string formatters. Cb counts bytes, Cch characters (terminator included); both always
// terminate. STATUS_BUFFER_OVERFLOW when truncated, STATUS_INVALID_PARAMETER for a zero or
// over-large size (more than 0x7FFFFFFF characters) or a null pointer.
NTSTATUS RtlStringCchPrintfW(char16_t* dest, size_t cchDest, const char16_t* format, ...);
NTSTATUS RtlStringCbPrintfW(char16_t* dest, size_t cbDest, const char16_t* format, ...);
NTSTATUS RtlStringCchPrintfA(char* dest, size_t cchDest, const char* format, ...);
NTSTATUS RtlStringCbPrintfA(char* dest, size_t cbDest, const char* format, ...);
NTSTATUS RtlStringCchVPrintfW(char16_t* dest, size_t cchDest, const char16_t* format, va_list args);
NTSTATUS RtlStringCchVPrintfA(char* dest, size_t cchDest, const char* format, va_list args);
