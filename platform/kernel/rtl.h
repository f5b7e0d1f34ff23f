// Run-time library: memory helpers, counted strings, case-blind compare, upper-casing and
// ANSI <-> UTF-16 conversion (the ANSI code page of platform/win/text.h).
#pragma once

#include <cstring>

#include "platform/kernel/nt_types.h"

inline void RtlZeroMemory(void* destination, SIZE_T length) { std::memset(destination, 0, length); }
inline void RtlFillMemory(void* destination, SIZE_T length, UCHAR fill) { std::memset(destination, fill, length); }
inline void RtlCopyMemory(void* destination, const void* source, SIZE_T length) {
  if (length) std::memcpy(destination, source, length);
}
inline void RtlMoveMemory(void* destination, const void* source, SIZE_T length) {
  if (length) std::memmove(destination, source, length);
}
// The number of leading bytes that match.
inline SIZE_T RtlCompareMemory(const void* a, const void* b, SIZE_T length) {
  const auto* x = static_cast<const UCHAR*>(a);
  const auto* y = static_cast<const UCHAR*>(b);
  SIZE_T n = 0;
  while (n < length && x[n] == y[n]) ++n;
  return n;
}
inline bool RtlEqualMemory(const void* a, const void* b, SIZE_T length) { return std::memcmp(a, b, length) == 0; }

// Points the string at a terminated text (null: empty); lengths capped at 0xFFFC bytes.
void RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source);
void RtlInitAnsiString(PANSI_STRING destination, PCSTR source);
// <0, 0, >0 like a comparison of the texts, case-blind when caseInSensitive.
LONG RtlCompareUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInSensitive);
BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInSensitive);
BOOLEAN RtlPrefixUnicodeString(PCUNICODE_STRING prefix, PCUNICODE_STRING text, BOOLEAN caseInSensitive);
WCHAR RtlUpcaseUnicodeChar(WCHAR c);
WCHAR RtlDowncaseUnicodeChar(WCHAR c);
// Upper-cases source into destination; allocate: destination gets a new pool buffer (free with
// RtlFreeUnicodeString). STATUS_BUFFER_OVERFLOW when it does not fit.
NTSTATUS RtlUpcaseUnicodeString(PUNICODE_STRING destination, PCUNICODE_STRING source, BOOLEAN allocate);
// ANSI -> UTF-16 and back; allocate as above (the result is terminated when there is room).
NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING destination, const ANSI_STRING* source, BOOLEAN allocate);
NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING destination, PCUNICODE_STRING source, BOOLEAN allocate);
// Frees a buffer that an allocate=TRUE conversion made.
void RtlFreeUnicodeString(PUNICODE_STRING text);
void RtlFreeAnsiString(PANSI_STRING text);
// Copies as much as fits (source null: empty).
void RtlCopyUnicodeString(PUNICODE_STRING destination, PCUNICODE_STRING source);
// STATUS_BUFFER_TOO_SMALL when the result would not fit (destination unchanged).
NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING destination, PCWSTR source);
NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING destination, PCUNICODE_STRING source);

// Bounded terminated-string helpers (Cch: characters, Cb: bytes, terminator included).
// STATUS_BUFFER_OVERFLOW when truncated (always terminated); STATUS_INVALID_PARAMETER for size 0.
NTSTATUS RtlStringCchCopyW(PWSTR destination, SIZE_T cchDestination, PCWSTR source);
NTSTATUS RtlStringCbCopyW(PWSTR destination, SIZE_T cbDestination, PCWSTR source);
NTSTATUS RtlStringCchCatW(PWSTR destination, SIZE_T cchDestination, PCWSTR source);
NTSTATUS RtlStringCchCopyA(PSTR destination, SIZE_T cchDestination, PCSTR source);
// The length without terminator, STATUS_INVALID_PARAMETER when no terminator within cchMax.
NTSTATUS RtlStringCchLengthW(PCWSTR text, SIZE_T cchMax, SIZE_T* length);
NTSTATUS RtlStringCchLengthA(PCSTR text, SIZE_T cchMax, SIZE_T* length);

// --- The running system's version ---

inline constexpr ULONG NTDDI_WINXP = 0x05010000;
inline constexpr ULONG NTDDI_VISTA = 0x06000000;
inline constexpr ULONG NTDDI_WIN7 = 0x06010000;
inline constexpr ULONG NTDDI_WIN10 = 0x0A000000;

// TRUE when the running system is at least the given version (NTDDI_WIN10 unless set otherwise).
BOOLEAN RtlIsNtDdiVersionAvailable(ULONG version);

namespace qm::kernel {

// The version the running system reports (for tests of what a driver does on older systems).
void SetNtDdiVersion(ULONG version);

}  // namespace qm::kernel
