/*
 * Implements counted-string, comparison, conversion and bounded C-string helpers. Pool buffers for
 * allocated results carry one tag, and the Free functions release them. Counted strings are read
 * through a view of Length/2 characters, with null treated as empty. Results are terminated only
 * when MaximumLength leaves room. A process-wide atomic holds the version that
 * RtlIsNtDdiVersionAvailable compares against.
 */
#include "platform/kernel/rtl.h"

#include <algorithm>
#include <atomic>
#include <string>

#include "platform/kernel/pool.h"
#include "platform/win/text.h"

namespace {

// The largest even byte count that still leaves room for a two-byte terminator within a USHORT
// MaximumLength, which is at most 0xFFFE.
constexpr size_t kMaxCountedBytes = 0xFFFC;
constexpr ULONG kStringTag = PoolTag("Strg");

std::u16string_view View(PCUNICODE_STRING s) {
  if (!s || !s->Buffer) return {};
  return std::u16string_view(s->Buffer, s->Length / 2);
}

}  // namespace

void RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source) {
  size_t bytes = source ? std::char_traits<char16_t>::length(source) * 2 : 0;
  bytes = std::min(bytes, kMaxCountedBytes);
  destination->Buffer = const_cast<PWSTR>(source);
  // u"ab" gives Length 4 and MaximumLength 6, counting the terminator. A null source gives 0 and
  // 0.
  destination->Length = static_cast<USHORT>(bytes);
  destination->MaximumLength = static_cast<USHORT>(source ? bytes + 2 : 0);
}

void RtlInitAnsiString(PANSI_STRING destination, PCSTR source) {
  size_t bytes = source ? std::strlen(source) : 0;
  bytes = std::min(bytes, kMaxCountedBytes);
  destination->Buffer = const_cast<PSTR>(source);
  destination->Length = static_cast<USHORT>(bytes);
  destination->MaximumLength = static_cast<USHORT>(source ? bytes + 1 : 0);
}

LONG RtlCompareUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInSensitive) {
  std::u16string_view x = View(a), y = View(b);
  size_t n = std::min(x.size(), y.size());
  for (size_t i = 0; i < n; ++i) {
    char16_t c = caseInSensitive ? qm::win::ToUpper(x[i]) : x[i];
    char16_t d = caseInSensitive ? qm::win::ToUpper(y[i]) : y[i];
    // The result is the difference of the first unequal characters, or otherwise of the lengths.
    // Case-blind, "abc" against "ABD" gives 'C' - 'D' = -1, and "ab" against "abc" gives -1.
    if (c != d) return static_cast<LONG>(c) - static_cast<LONG>(d);
  }
  return static_cast<LONG>(x.size()) - static_cast<LONG>(y.size());
}

BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInSensitive) {
  // Comparing sizes first skips the character loop for strings of different lengths.
  return View(a).size() == View(b).size() && RtlCompareUnicodeString(a, b, caseInSensitive) == 0;
}

BOOLEAN RtlPrefixUnicodeString(PCUNICODE_STRING prefix, PCUNICODE_STRING text, BOOLEAN caseInSensitive) {
  std::u16string_view p = View(prefix), t = View(text);
  if (p.size() > t.size()) return FALSE;
  // A view of the first p.size() characters of text, so the comparison sees equal lengths.
  UNICODE_STRING head{static_cast<USHORT>(p.size() * 2), static_cast<USHORT>(p.size() * 2), text->Buffer};
  return RtlCompareUnicodeString(prefix, &head, caseInSensitive) == 0;
}

WCHAR RtlUpcaseUnicodeChar(WCHAR c) { return qm::win::ToUpper(c); }
WCHAR RtlDowncaseUnicodeChar(WCHAR c) { return qm::win::ToLower(c); }

namespace {

// Stores text into destination (allocating when asked); terminates when there is room.
NTSTATUS StoreUnicode(PUNICODE_STRING destination, std::u16string_view text, BOOLEAN allocate) {
  size_t bytes = text.size() * 2;
  if (bytes > kMaxCountedBytes) return STATUS_INVALID_PARAMETER;
  if (allocate) {
    // Two extra bytes hold the terminator, so an allocated result is always terminated.
    auto* buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bytes + 2, kStringTag));
    if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
    destination->Buffer = buffer;
    destination->MaximumLength = static_cast<USHORT>(bytes + 2);
  } else if (bytes > destination->MaximumLength) {
    return STATUS_BUFFER_OVERFLOW;
  }
  std::copy(text.begin(), text.end(), destination->Buffer);
  // With MaximumLength 6, "abc" (6 bytes) is stored without a terminator.
  if (bytes + 2 <= destination->MaximumLength) destination->Buffer[text.size()] = 0;
  destination->Length = static_cast<USHORT>(bytes);
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS RtlUpcaseUnicodeString(PUNICODE_STRING destination, PCUNICODE_STRING source, BOOLEAN allocate) {
  std::u16string text(View(source));
  for (char16_t& c : text) c = qm::win::ToUpper(c);
  return StoreUnicode(destination, text, allocate);
}

NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING destination, const ANSI_STRING* source, BOOLEAN allocate) {
  std::string_view bytes = source && source->Buffer ? std::string_view(source->Buffer, source->Length) : std::string_view();
  return StoreUnicode(destination, qm::win::AnsiToWide(bytes), allocate);
}

NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING destination, PCUNICODE_STRING source, BOOLEAN allocate) {
  std::string text = qm::win::WideToAnsi(View(source));
  if (text.size() > kMaxCountedBytes) return STATUS_INVALID_PARAMETER;
  if (allocate) {
    auto* buffer = static_cast<PSTR>(ExAllocatePoolWithTag(PagedPool, text.size() + 1, kStringTag));
    if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
    destination->Buffer = buffer;
    destination->MaximumLength = static_cast<USHORT>(text.size() + 1);
  } else if (text.size() > destination->MaximumLength) {
    return STATUS_BUFFER_OVERFLOW;
  }
  std::memcpy(destination->Buffer, text.data(), text.size());
  if (text.size() < destination->MaximumLength) destination->Buffer[text.size()] = 0;
  destination->Length = static_cast<USHORT>(text.size());
  return STATUS_SUCCESS;
}

void RtlFreeUnicodeString(PUNICODE_STRING text) {
  // Clearing the string afterwards makes a second free of it do nothing.
  if (text->Buffer) ExFreePoolWithTag(text->Buffer, kStringTag);
  *text = UNICODE_STRING{0, 0, nullptr};
}

void RtlFreeAnsiString(PANSI_STRING text) {
  if (text->Buffer) ExFreePoolWithTag(text->Buffer, kStringTag);
  *text = ANSI_STRING{0, 0, nullptr};
}

void RtlCopyUnicodeString(PUNICODE_STRING destination, PCUNICODE_STRING source) {
  std::u16string_view text = View(source);
  // Silently truncates. With MaximumLength 5, two characters fit, Length becomes 4 and no
  // terminator is written.
  size_t chars = std::min<size_t>(text.size(), destination->MaximumLength / 2);
  std::copy_n(text.begin(), chars, destination->Buffer);
  destination->Length = static_cast<USHORT>(chars * 2);
  if (destination->Length + 2 <= destination->MaximumLength) destination->Buffer[chars] = 0;
}

NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING destination, PCUNICODE_STRING source) {
  std::u16string_view text = View(source);
  size_t bytes = destination->Length + text.size() * 2;
  // Fails before writing anything, so the destination is unchanged.
  if (bytes > destination->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
  std::copy(text.begin(), text.end(), destination->Buffer + destination->Length / 2);
  destination->Length = static_cast<USHORT>(bytes);
  if (bytes + 2 <= destination->MaximumLength) destination->Buffer[bytes / 2] = 0;
  return STATUS_SUCCESS;
}

NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING destination, PCWSTR source) {
  UNICODE_STRING text;
  RtlInitUnicodeString(&text, source);
  return RtlAppendUnicodeStringToString(destination, &text);
}

namespace {

constexpr size_t kStrSafeMax = 0x7FFFFFFF;

template <typename C>
NTSTATUS CopyBounded(C* destination, size_t cch, const C* source, size_t offset) {
  if (!destination || cch == 0 || cch > kStrSafeMax) return STATUS_INVALID_PARAMETER;
  // offset is where writing starts; it must lie inside the buffer.
  if (offset >= cch) return STATUS_INVALID_PARAMETER;
  size_t i = offset;
  if (source) {
    for (const C* p = source; *p != C(0); ++p) {
      // One slot is always kept for the terminator. With cch 4 and source "abcdef", "abc" is
      // written, then a terminator, and STATUS_BUFFER_OVERFLOW is returned.
      if (i + 1 >= cch) {
        destination[i] = C(0);
        return STATUS_BUFFER_OVERFLOW;
      }
      destination[i++] = *p;
    }
  }
  destination[i] = C(0);
  return STATUS_SUCCESS;
}

template <typename C>
NTSTATUS LengthBounded(const C* text, size_t cchMax, SIZE_T* length) {
  if (!text || cchMax > kStrSafeMax) {
    if (length) *length = 0;
    return STATUS_INVALID_PARAMETER;
  }
  // A cchMax of 0 finds no terminator and fails.
  for (size_t n = 0; n < cchMax; ++n) {
    if (text[n] == C(0)) {
      if (length) *length = n;
      return STATUS_SUCCESS;
    }
  }
  if (length) *length = 0;
  return STATUS_INVALID_PARAMETER;
}

}  // namespace

NTSTATUS RtlStringCchCopyW(PWSTR destination, SIZE_T cchDestination, PCWSTR source) {
  return CopyBounded(destination, cchDestination, source, 0);
}

NTSTATUS RtlStringCbCopyW(PWSTR destination, SIZE_T cbDestination, PCWSTR source) {
  // An odd byte count drops its last byte: 7 bytes give 3 characters.
  return CopyBounded(destination, cbDestination / 2, source, 0);
}

NTSTATUS RtlStringCchCatW(PWSTR destination, SIZE_T cchDestination, PCWSTR source) {
  SIZE_T length = 0;
  // The existing text must be terminated within the buffer. Its length becomes the point where
  // appending starts.
  if (!NT_SUCCESS(LengthBounded<char16_t>(destination, cchDestination, &length))) return STATUS_INVALID_PARAMETER;
  return CopyBounded(destination, cchDestination, source, length);
}

NTSTATUS RtlStringCchCopyA(PSTR destination, SIZE_T cchDestination, PCSTR source) {
  return CopyBounded(destination, cchDestination, source, 0);
}

NTSTATUS RtlStringCchLengthW(PCWSTR text, SIZE_T cchMax, SIZE_T* length) { return LengthBounded(text, cchMax, length); }

NTSTATUS RtlStringCchLengthA(PCSTR text, SIZE_T cchMax, SIZE_T* length) { return LengthBounded(text, cchMax, length); }

namespace {
std::atomic<ULONG> g_ntDdiVersion{NTDDI_WIN10};
}  // namespace

// Asking for NTDDI_WIN7 succeeds while the set version is NTDDI_WIN10, and fails after
// SetNtDdiVersion(NTDDI_VISTA).
BOOLEAN RtlIsNtDdiVersionAvailable(ULONG version) { return version <= g_ntDdiVersion.load() ? TRUE : FALSE; }

namespace qm::kernel {

void SetNtDdiVersion(ULONG version) { g_ntDdiVersion.store(version); }

}  // namespace qm::kernel
