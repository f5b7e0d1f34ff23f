/*
 * Implements the kernel's printf dialect once, as a template over the format's and the output's
 * character types. Format walks the format, parses each conversion into a Spec, pulls the matching
 * va_arg and writes through a Sink, which either fills a bounded buffer and records truncation or
 * grows a string. Integer and Padded build numbers and padding, and Convert moves texts between
 * UTF-8 and UTF-16. FormatV and the string variants work on a va_copy, and the Rtl printf entry
 * points add argument checks and NTSTATUS results on top of FormatV.
 */
#include "platform/kernel/format.h"

#include <cstdio>
#include <string_view>

#include "platform/win/text.h"

namespace qm::kernel {
namespace {

// Collects output either into a bounded buffer or into a growing string.
template <typename Out>
class Sink {
 public:
  // Bounded mode: writes into dest, always holding one slot back for the terminator.
  Sink(Out* dest, size_t capacity) : dest_(dest), capacity_(capacity) {}
  // String mode: appends without limit and never reports truncation.
  explicit Sink(std::basic_string<Out>* text) : text_(text) {}

  // In bounded mode a capacity of 4 keeps 3 characters; the fourth and later ones are dropped and
  // only set truncated_.
  void Put(Out c) {
    if (text_) {
      text_->push_back(c);
    } else if (length_ + 1 < capacity_) {
      dest_[length_++] = c;
    } else {
      truncated_ = true;
    }
  }
  void Put(std::basic_string_view<Out> text) {
    for (Out c : text) Put(c);
  }
  FormatResult Finish() {
    if (text_) return FormatResult{text_->size(), false};
    // A zero capacity leaves dest untouched and reports truncation.
    if (capacity_ == 0) return FormatResult{0, true};
    dest_[length_] = Out(0);
    return FormatResult{length_, truncated_};
  }

 private:
  Out* dest_ = nullptr;
  size_t capacity_ = 0;
  size_t length_ = 0;
  bool truncated_ = false;
  std::basic_string<Out>* text_ = nullptr;
};

// The unused pointer's type picks the output character type, so Format can convert into Out
// without specializing.
std::basic_string<char> Convert(std::u16string_view wide, char*) { return qm::win::Utf16ToUtf8(wide); }
std::basic_string<char> Convert(std::string_view narrow, char*) { return std::string(narrow); }
std::u16string Convert(std::u16string_view wide, char16_t*) { return std::u16string(wide); }
std::u16string Convert(std::string_view narrow, char16_t*) { return qm::win::Utf8ToUtf16(narrow); }

// One parsed conversion; a precision of -1 means none was given.
struct Spec {
  bool left = false, zero = false, plus = false, space = false, alt = false;
  int width = 0;
  int precision = -1;
  enum class Size { Default, Char, Short, Long32, Long64, Pointer } size = Size::Default;
  bool wide = false;    // "w", "l" on texts and characters
  bool narrow = false;  // "h" on texts and characters
};

// Counts units up to the terminator but never past a precision of 0 or more, so with a precision
// the text need not be terminated.
template <typename F>
size_t StrLen(const F* text, int precision) {
  size_t n = 0;
  while ((precision < 0 || n < static_cast<size_t>(precision)) && text[n] != F(0)) ++n;
  return n;
}

template <typename Out>
void Padded(Sink<Out>& sink, const Spec& spec, std::basic_string_view<Out> body) {
  // Pads with spaces only, on the left unless '-' was given; zero padding is done by Integer
  // before this.
  size_t width = spec.width > 0 ? static_cast<size_t>(spec.width) : 0;
  size_t pad = width > body.size() ? width - body.size() : 0;
  if (!spec.left)
    for (size_t i = 0; i < pad; ++i) sink.Put(Out(' '));
  sink.Put(body);
  if (spec.left)
    for (size_t i = 0; i < pad; ++i) sink.Put(Out(' '));
}

template <typename Out>
void Integer(Sink<Out>& sink, const Spec& spec, uint64_t magnitude, bool negative, unsigned base, bool upper,
             bool isSigned) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  char buffer[72];
  size_t n = 0;
  // Zero yields no digits here; minDigits of 1 turns it into 0, but an explicit precision of 0
  // prints no digits for zero.
  while (magnitude != 0) {
    buffer[n++] = digits[magnitude % base];
    magnitude /= base;
  }
  size_t minDigits = spec.precision >= 0 ? static_cast<size_t>(spec.precision) : 1;
  std::basic_string<Out> prefix;
  if (isSigned) {
    if (negative) prefix.push_back(Out('-'));
    else if (spec.plus) prefix.push_back(Out('+'));
    else if (spec.space) prefix.push_back(Out(' '));
  }
  // The hex prefix appears only for a nonzero value, and the octal 0 only when the precision does
  // not already add leading zeros.
  if (spec.alt && n > 0) {
    if (base == 16) {
      prefix.push_back(Out('0'));
      prefix.push_back(Out(upper ? 'X' : 'x'));
    } else if (base == 8 && n >= minDigits) {
      prefix.push_back(Out('0'));
    }
  }
  size_t zeros = minDigits > n ? minDigits - n : 0;
  // '0' fills the width with zeros after sign and prefix, unless '-' or a precision is given:
  // %#08x of 255 has prefix 0x and 2 digits, so 4 zeros give 0x0000ff.
  if (spec.zero && !spec.left && spec.precision < 0 && spec.width > 0) {
    size_t total = prefix.size() + zeros + n;
    if (static_cast<size_t>(spec.width) > total) zeros += static_cast<size_t>(spec.width) - total;
  }
  std::basic_string<Out> body = prefix;
  body.append(zeros, Out('0'));
  while (n > 0) body.push_back(Out(buffer[--n]));
  Padded(sink, spec, std::basic_string_view<Out>(body));
}

template <typename Out, typename F>
FormatResult Format(Sink<Out>& sink, const F* format, va_list args) {
  // A null format produces an empty, terminated result.
  if (!format) return sink.Finish();
  const bool wideFormat = sizeof(F) == 2;
  for (const F* p = format; *p != F(0); ++p) {
    if (*p != F('%')) {
      sink.Put(Out(*p));
      continue;
    }
    const F* start = p;
    ++p;
    Spec spec;
    for (;; ++p) {
      if (*p == F('-')) spec.left = true;
      else if (*p == F('0')) spec.zero = true;
      else if (*p == F('+')) spec.plus = true;
      else if (*p == F(' ')) spec.space = true;
      else if (*p == F('#')) spec.alt = true;
      else break;
    }
    // A negative '*' width means left-justify at its magnitude; INT32_MIN, which has no positive
    // counterpart, becomes width 0.
    if (*p == F('*')) {
      int w = va_arg(args, int);
      if (w < 0) {
        spec.left = true;
        w = w == INT32_MIN ? 0 : -w;
      }
      spec.width = w;
      ++p;
    } else {
      while (*p >= F('0') && *p <= F('9')) {
        // Digits stop counting once width reaches 100000, keeping it within int.
        if (spec.width < 100000) spec.width = spec.width * 10 + static_cast<int>(*p - F('0'));
        ++p;
      }
    }
    if (*p == F('.')) {
      ++p;
      spec.precision = 0;
      if (*p == F('*')) {
        int prec = va_arg(args, int);
        // A negative '*' precision counts as none.
        spec.precision = prec < 0 ? -1 : prec;
        ++p;
      } else {
        while (*p >= F('0') && *p <= F('9')) {
          if (spec.precision < 100000) spec.precision = spec.precision * 10 + static_cast<int>(*p - F('0'));
          ++p;
        }
      }
    }
    using Size = Spec::Size;
    // h, l and w set both the integer size and, for %c and %s, the narrow or wide text choice; hh
    // and ll give the char and 64-bit sizes.
    if (*p == F('h')) {
      spec.narrow = true;
      spec.size = Size::Short;
      if (p[1] == F('h')) {
        spec.size = Size::Char;
        ++p;
      }
      ++p;
    } else if (*p == F('l')) {
      spec.wide = true;
      spec.size = Size::Long32;
      if (p[1] == F('l')) {
        spec.size = Size::Long64;
        ++p;
      }
      ++p;
    } else if (*p == F('w')) {
      spec.wide = true;
      spec.size = Size::Long32;
      ++p;
    } else if (*p == F('L') || *p == F('j')) {
      spec.size = Size::Long64;
      ++p;
    } else if (*p == F('z') || *p == F('t')) {
      spec.size = Size::Pointer;
      ++p;
    } else if (*p == F('I')) {
      if (p[1] == F('6') && p[2] == F('4')) {
        spec.size = Size::Long64;
        p += 3;
      } else if (p[1] == F('3') && p[2] == F('2')) {
        spec.size = Size::Long32;
        p += 3;
      } else {
        spec.size = Size::Pointer;
        ++p;
      }
    }
    F conv = *p;
    if (conv == F(0)) {  // a lone '%' at the end: print what was there
      for (const F* q = start; *q != F(0); ++q) sink.Put(Out(*q));
      break;
    }
    switch (conv) {
      case F('%'):
        sink.Put(Out('%'));
        break;
      case F('d'):
      case F('i'): {
        int64_t v;
        if (spec.size == Size::Long64) v = va_arg(args, long long);
        else if (spec.size == Size::Pointer) v = static_cast<int64_t>(va_arg(args, ptrdiff_t));
        else {
          // Narrower sizes arrive promoted to int and are cut back here: 0xFFFF under %hd prints
          // -1.
          int32_t i = va_arg(args, int);
          if (spec.size == Size::Short) i = static_cast<int16_t>(i);
          else if (spec.size == Size::Char) i = static_cast<int8_t>(i);
          v = i;
        }
        // Negating in unsigned arithmetic keeps INT64_MIN exact.
        uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
        Integer(sink, spec, magnitude, v < 0, 10, false, true);
        break;
      }
      case F('u'):
      case F('x'):
      case F('X'):
      case F('o'): {
        uint64_t v;
        if (spec.size == Size::Long64) v = va_arg(args, unsigned long long);
        else if (spec.size == Size::Pointer) v = va_arg(args, size_t);
        else {
          uint32_t u = va_arg(args, unsigned int);
          if (spec.size == Size::Short) u = static_cast<uint16_t>(u);
          else if (spec.size == Size::Char) u = static_cast<uint8_t>(u);
          v = u;
        }
        unsigned base = conv == F('o') ? 8 : (conv == F('u') ? 10 : 16);
        Integer(sink, spec, v, false, base, conv == F('X'), false);
        break;
      }
      case F('p'): {
        // Pointers print as 16 uppercase hex digits without 0x, ignoring '#' and any precision:
        // 0x1234 prints as 0000000000001234.
        Spec pointer = spec;
        pointer.precision = 16;
        pointer.alt = false;
        Integer(sink, pointer, reinterpret_cast<uintptr_t>(va_arg(args, void*)), false, 16, true, false);
        break;
      }
      case F('c'):
      case F('C'): {
        int c = va_arg(args, int);
        // %C takes the width opposite to the format's; %c takes the format's width unless h, l or
        // w overrides it, so %lc in a narrow format reads a UTF-16 unit and %hc in a wide format a
        // byte.
        bool wideChar = conv == F('C') ? !wideFormat : (wideFormat ? !spec.narrow : spec.wide);
        std::basic_string<Out> body;
        if (wideChar) {
          char16_t w = static_cast<char16_t>(c);
          body = Convert(std::u16string_view(&w, 1), static_cast<Out*>(nullptr));
        } else {
          char n = static_cast<char>(c);
          body = Convert(std::string_view(&n, 1), static_cast<Out*>(nullptr));
        }
        Padded(sink, spec, std::basic_string_view<Out>(body));
        break;
      }
      case F('s'):
      case F('S'): {
        // Same rule as for %c; a null pointer of either width prints (null).
        bool wideText = conv == F('S') ? !wideFormat : (wideFormat ? !spec.narrow : spec.wide);
        std::basic_string<Out> body;
        if (wideText) {
          const char16_t* text = va_arg(args, const char16_t*);
          body = text ? Convert(std::u16string_view(text, StrLen(text, spec.precision)), static_cast<Out*>(nullptr))
                      : Convert(std::string_view("(null)"), static_cast<Out*>(nullptr));
        } else {
          const char* text = va_arg(args, const char*);
          body = Convert(text ? std::string_view(text, StrLen(text, spec.precision)) : std::string_view("(null)"),
                         static_cast<Out*>(nullptr));
        }
        Padded(sink, spec, std::basic_string_view<Out>(body));
        break;
      }
      // %wZ takes a UNICODE_STRING whose byte Length is halved, any other %Z an ANSI_STRING;
      // neither needs a terminator, and a precision caps the units taken.
      case F('Z'): {
        std::basic_string<Out> body;
        if (spec.wide) {
          const UNICODE_STRING* text = va_arg(args, const UNICODE_STRING*);
          if (text && text->Buffer) {
            size_t n = text->Length / 2;
            if (spec.precision >= 0 && n > static_cast<size_t>(spec.precision)) n = static_cast<size_t>(spec.precision);
            body = Convert(std::u16string_view(text->Buffer, n), static_cast<Out*>(nullptr));
          } else {
            body = Convert(std::string_view("(null)"), static_cast<Out*>(nullptr));
          }
        } else {
          const ANSI_STRING* text = va_arg(args, const ANSI_STRING*);
          if (text && text->Buffer) {
            size_t n = text->Length;
            if (spec.precision >= 0 && n > static_cast<size_t>(spec.precision)) n = static_cast<size_t>(spec.precision);
            body = Convert(std::string_view(text->Buffer, n), static_cast<Out*>(nullptr));
          } else {
            body = Convert(std::string_view("(null)"), static_cast<Out*>(nullptr));
          }
        }
        Padded(sink, spec, std::basic_string_view<Out>(body));
        break;
      }
      case F('e'):
      case F('E'):
      case F('f'):
      case F('F'):
      case F('g'):
      case F('G'):
      case F('a'):
      case F('A'): {
        double value = va_arg(args, double);
        char pattern[32];
        // Floating conversions go to snprintf with the same flags rebuilt and width and precision
        // passed through *, the precision defaulting to 6; any size prefix is ignored.
        std::snprintf(pattern, sizeof pattern, "%%%s%s%s%s%s*.*%c", spec.left ? "-" : "", spec.zero ? "0" : "",
                      spec.plus ? "+" : "", spec.space ? " " : "", spec.alt ? "#" : "", static_cast<char>(conv));
        char text[512];
        int n = std::snprintf(text, sizeof text, pattern, spec.width, spec.precision < 0 ? 6 : spec.precision, value);
        if (n < 0) break;
        // Anything past 511 characters of the formatted number is dropped.
        size_t length = static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1;
        for (size_t i = 0; i < length; ++i) sink.Put(Out(text[i]));
        break;
      }
      case F('n'):
        (void)va_arg(args, void*);  // writing through a caller pointer from a format is never honoured
        break;
      default:
        // An unknown conversion is echoed from its '%' through the conversion character, so %5q
        // prints as %5q.
        for (const F* q = start; q <= p; ++q) sink.Put(Out(*q));
        break;
    }
  }
  return sink.Finish();
}

}  // namespace

FormatResult FormatV(char* dest, size_t capacity, const char* format, va_list args) {
  Sink<char> sink(dest, capacity);
  va_list copy;
  // Formats from a copy, so args itself is not advanced here.
  va_copy(copy, args);
  FormatResult result = Format(sink, format, copy);
  va_end(copy);
  return result;
}

FormatResult FormatV(char16_t* dest, size_t capacity, const char16_t* format, va_list args) {
  Sink<char16_t> sink(dest, capacity);
  va_list copy;
  va_copy(copy, args);
  FormatResult result = Format(sink, format, copy);
  va_end(copy);
  return result;
}

// Unbounded, so the truncation flag carries nothing and the result is dropped.
std::string FormatToString(const char* format, va_list args) {
  std::string text;
  Sink<char> sink(&text);
  va_list copy;
  va_copy(copy, args);
  Format(sink, format, copy);
  va_end(copy);
  return text;
}

std::u16string FormatToU16String(const char16_t* format, va_list args) {
  std::u16string text;
  Sink<char16_t> sink(&text);
  va_list copy;
  va_copy(copy, args);
  Format(sink, format, copy);
  va_end(copy);
  return text;
}

}  // namespace qm::kernel

namespace {

// Largest character count accepted for a destination.
constexpr size_t kMaxChars = 0x7FFFFFFF;

template <typename C>
NTSTATUS Bounded(C* dest, size_t cch, const C* format, va_list args) {
  // A null, zero-sized or oversized destination is left untouched.
  if (!dest || cch == 0 || cch > kMaxChars) return STATUS_INVALID_PARAMETER;
  if (!format) {
    // A null format still leaves an empty string when dest is usable.
    dest[0] = C(0);
    return STATUS_INVALID_PARAMETER;
  }
  qm::kernel::FormatResult result = qm::kernel::FormatV(dest, cch, format, args);
  // On overflow dest holds the first cch-1 characters, terminated.
  return result.truncated ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

}  // namespace

NTSTATUS RtlStringCchVPrintfW(char16_t* dest, size_t cchDest, const char16_t* format, va_list args) {
  return Bounded(dest, cchDest, format, args);
}

NTSTATUS RtlStringCchVPrintfA(char* dest, size_t cchDest, const char* format, va_list args) {
  return Bounded(dest, cchDest, format, args);
}

NTSTATUS RtlStringCchPrintfW(char16_t* dest, size_t cchDest, const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  NTSTATUS status = Bounded(dest, cchDest, format, args);
  va_end(args);
  return status;
}

NTSTATUS RtlStringCbPrintfW(char16_t* dest, size_t cbDest, const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  // Byte counts become UTF-16 units with an odd byte dropped: 9 bytes allow 4 units, 3 characters
  // plus the terminator.
  NTSTATUS status = Bounded(dest, cbDest / sizeof(char16_t), format, args);
  va_end(args);
  return status;
}

NTSTATUS RtlStringCchPrintfA(char* dest, size_t cchDest, const char* format, ...) {
  va_list args;
  va_start(args, format);
  NTSTATUS status = Bounded(dest, cchDest, format, args);
  va_end(args);
  return status;
}

NTSTATUS RtlStringCbPrintfA(char* dest, size_t cbDest, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // For narrow text the byte count is the character count.
  NTSTATUS status = Bounded(dest, cbDest, format, args);
  va_end(args);
  return status;
}
