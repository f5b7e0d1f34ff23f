/*
 * Loads a USB device's descriptors from raw bytes, hex text or lsusb-style text into a
 * UsbDescriptorSet, checks the result, and prints a set back as lsusb-style text. The byte path
 * cuts the input into top-level blocks by their lengths. The text path (LsusbReader) gathers each
 * heading's field values by indent and turns them into bytes through ReadLayout with a TextSource,
 * appending each to the configuration or object store it sits under. Both paths end in
 * CheckDescriptorSet, which walks every configuration and the object store against the layout
 * table, tracking the current interface's class, subclass and protocol to pick layouts. The
 * printer tracks the same context and writes raw "** UNRECOGNIZED:" bytes wherever a layout could
 * not give the same bytes back.
 */
#include "platform/usb/descriptor_set.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>

#include "platform/usb/descriptor_layout.h"
#include "platform/usb/usb_descriptors.h"
#include "platform/win/text.h"

namespace qm::usb {
namespace {

// Cap on the bytes LoadDescriptorFile accepts: 1 << 20 = 1,048,576, the "1 MiB" in its message.
constexpr size_t kMaxFileBytes = size_t{1} << 20;
// The device descriptor's exact size; the messages that use it call it 18 bytes, and both bLength
// and the stored vector must equal it.
constexpr size_t kDeviceDescriptorLength = sizeof(USB_DEVICE_DESCRIPTOR);
constexpr size_t kQualifierLength = sizeof(USB_DEVICE_QUALIFIER_DESCRIPTOR);
// The BOS header is bLength, bDescriptorType, a 2-byte wTotalLength and bNumDeviceCaps.
constexpr size_t kBosHeaderLength = 5;

// Little-endian 16-bit read; bytes 0x34, 0x12 at `offset` give 0x1234. The caller must ensure
// offset + 1 is in range.
uint16_t Le16(std::span<const uint8_t> bytes, size_t offset) {
  return static_cast<uint16_t>(bytes[offset] | (bytes[offset + 1] << 8));
}

// Offset of wTotalLength in an audio control header, per class version.
std::optional<size_t> ControlHeaderTotalOffset(uint8_t protocol) {
  // Offset of the total after bLength, type and subtype: UAC1 has bcdADC first (5), UAC2 has
  // bcdADC and bCategory (6), UAC3 has bCategory only (4). Any other protocol gives no offset, and
  // its header total goes unchecked.
  switch (protocol) {
    case USB_AUDIO_PROTOCOL_1_0: return 5;
    case USB_AUDIO_PROTOCOL_2_0: return 6;
    case USB_AUDIO_PROTOCOL_3_0: return 4;
    default: return std::nullopt;
  }
}

// True only inside an interface whose class is audio and whose subclass is audio control; the
// protocol is not looked at here.
bool IsAudioControl(const DescriptorContext& c) {
  return c.inInterface && c.interfaceClass == USB_DEVICE_CLASS_AUDIO &&
         c.interfaceSubClass == USB_AUDIO_SUBCLASS_AUDIOCONTROL;
}

// The configuration's descriptors: framing, layouts and audio control header totals.
std::string CheckConfiguration(std::span<const uint8_t> config, size_t number, std::vector<std::string>* warnings) {
  // `number` is 1-based (the caller passes i + 1), matching how configurations are named in every
  // message.
  std::string where = "configuration " + std::to_string(number) + ": ";
  // The block must open with the configuration descriptor itself, whose bLength is exactly its
  // struct size.
  if (config.size() < sizeof(USB_CONFIGURATION_DESCRIPTOR) || config[0] != sizeof(USB_CONFIGURATION_DESCRIPTOR) ||
      config[1] != USB_CONFIGURATION_DESCRIPTOR_TYPE)
    return where + "does not start with a 9-byte configuration descriptor";
  // wTotalLength (bytes 2–3) must equal the stored size exactly. A 100-byte block claiming 98 is
  // refused.
  if (Le16(config, 2) != config.size())
    return where + "wTotalLength " + std::to_string(Le16(config, 2)) + " but " + std::to_string(config.size()) +
           " bytes";
  // The walk runs to the end before any layout is checked. A framing error anywhere refuses the
  // configuration first, and the collected views let the header check look ahead at the
  // descriptors after it.
  DescriptorWalker walker(config);
  DescriptorView d;
  DescriptorContext context;
  std::vector<DescriptorView> all;
  while (walker.Next(d)) all.push_back(d);
  if (walker.failed()) return where + "at offset " + std::to_string(walker.errorOffset()) + ": " + walker.error();
  for (size_t i = 0; i < all.size(); ++i) {
    const DescriptorView& v = all[i];
    std::string at = where + "offset " + std::to_string(v.offset) + ": ";
    // An interface descriptor sets the context for itself and every descriptor after it until the
    // next interface. One shorter than the struct leaves the earlier context in place. Bytes 5–7
    // are bInterfaceClass, bInterfaceSubClass and bInterfaceProtocol.
    if (v.type() == USB_INTERFACE_DESCRIPTOR_TYPE && v.length() >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
      context = {true, v.bytes[5], v.bytes[6], v.bytes[7]};
    }
    // A descriptor with no layout is accepted without field checks. One whose layout fields do not
    // add up to its bLength refuses the configuration.
    if (const DescriptorLayout* layout = FindLayout(context, v.bytes)) {
      LayoutReadResult read = ReadLayout(*layout, v.bytes);
      if (!read.ok) return at + read.error;
    }
    // Only a class-specific interface descriptor with the header subtype, inside an audio control
    // interface, has its total checked.
    if (IsAudioControl(context) && v.type() == USB_AUDIO_CS_INTERFACE && v.length() >= 3 &&
        v.bytes[2] == UAC_AC_HEADER) {
      std::optional<size_t> at16 = ControlHeaderTotalOffset(context.interfaceProtocol);
      // Skipped when the protocol has no known offset, or when the header is too short to hold the
      // 2-byte total.
      if (at16 && *at16 + 2 <= v.length()) {
        size_t total = 0;
        // Sums the header and every class-specific interface descriptor directly after it,
        // stopping at the first of another type. A 9-byte header followed by descriptors of 12 and
        // 9 bytes gives 30.
        for (size_t j = i; j < all.size() && all[j].type() == USB_AUDIO_CS_INTERFACE; ++j) total += all[j].length();
        uint16_t claimed = Le16(v.bytes, *at16);
        // Real devices get this total wrong (one leaves a unit out of it), and nothing that reads
        // the descriptors relies on it: a mismatch is reported, not refused.
        if (claimed != total && warnings)
          warnings->push_back(at + "audio control header wTotalLength " + std::to_string(claimed) +
                              " but its descriptors add up to " + std::to_string(total));
      }
    }
  }
  // An empty string means the configuration passed; callers test with empty().
  return {};
}

// Same framing rules as a configuration, with a 5-byte header. Layouts are looked up with an empty
// context, since an object store holds no interfaces.
std::string CheckBos(std::span<const uint8_t> bos) {
  if (bos.size() < kBosHeaderLength || bos[0] != kBosHeaderLength || bos[1] != USB_BOS_DESCRIPTOR_TYPE)
    return "binary object store: does not start with a 5-byte header";
  if (Le16(bos, 2) != bos.size())
    return "binary object store: wTotalLength " + std::to_string(Le16(bos, 2)) + " but " + std::to_string(bos.size()) +
           " bytes";
  DescriptorWalker walker(bos);
  DescriptorView d;
  // Unlike CheckConfiguration, layouts are checked during the walk. A layout error in an early
  // descriptor is therefore reported before a framing error further on.
  while (walker.Next(d)) {
    if (const DescriptorLayout* layout = FindLayout({}, d.bytes)) {
      LayoutReadResult read = ReadLayout(*layout, d.bytes);
      if (!read.ok) return "binary object store: offset " + std::to_string(d.offset) + ": " + read.error;
    }
  }
  if (walker.failed())
    return "binary object store: offset " + std::to_string(walker.errorOffset()) + ": " + walker.error();
  return {};
}

// Line and offset stay 0 unless a caller knows where the problem is: text reading passes lines,
// byte loading passes offsets.
DescriptorLoadResult Fail(std::string error, size_t line = 0, size_t offset = 0) {
  DescriptorLoadResult result;
  result.error = std::move(error);
  result.line = line;
  result.offset = offset;
  return result;
}

// Warnings are gathered into the result while checking. A refusal returns a fresh Fail, which
// drops them.
DescriptorLoadResult Checked(UsbDescriptorSet set) {
  DescriptorLoadResult result;
  std::string problem = CheckDescriptorSet(set, &result.warnings);
  if (!problem.empty()) return Fail(problem);
  result.ok = true;
  result.set = std::move(set);
  return result;
}

// --- lsusb text ---

struct TextValue {
  // One value token from a field line, with its 1-based line number for errors. The views point
  // into the text being loaded, so that text must outlive them.
  size_t line = 0;
  std::string_view token;
  // Present when anything follows the token. It starts one character after the token, so "iProduct
  // 2 Foo" gives "Foo".
  std::optional<std::string_view> text;  // what follows a string index (after one space)
};

// Digits only, with no sign or prefix; hex letters of either case are accepted only for base 16.
// Before each step, value must be at most (UINT64_MAX − digit) / base, so any number above
// 18446744073709551615 gives nullopt instead of wrapping.
std::optional<uint64_t> ParseDigits(std::string_view s, int base) {
  if (s.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : s) {
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return std::nullopt;
    if (value > (UINT64_MAX - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base)) return std::nullopt;
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
  }
  return value;
}

// A value as lsusb prints one: decimal, 0x hex, a version "2.00" or a current "100mA".
std::optional<uint64_t> ParseValue(std::string_view token, unsigned milliampsPerUnit, bool& milliamps) {
  milliamps = false;
  // "0x" needs at least one digit after it. A bare "0x" falls through to decimal parsing, which
  // fails on the 'x'.
  if (token.size() > 2 && token[0] == '0' && (token[1] == 'x' || token[1] == 'X')) return ParseDigits(token.substr(2), 16);
  // Both parts are read as hex, the minor must be exactly two digits, and the major must be at
  // most 0xFF. "2.00" gives 0x0200 and "fe.ff" gives 0xFEFF; "2.0" is refused.
  if (size_t dot = token.find('.'); dot != std::string_view::npos) {
    auto major = ParseDigits(token.substr(0, dot), 16);
    auto minor = ParseDigits(token.substr(dot + 1), 16);
    if (!major || !minor || token.size() - dot - 1 != 2 || *major > 0xFF) return std::nullopt;
    return (*major << 8) | *minor;
  }
  // The current is divided back into units: "100mA" at 2 mA per unit gives 50. "98mA" at 8 mA per
  // unit is refused, since 98 % 8 is 2.
  if (token.size() > 2 && token.substr(token.size() - 2) == "mA") {
    milliamps = true;
    auto mA = ParseDigits(token.substr(0, token.size() - 2), 10);
    if (!mA || *mA % milliampsPerUnit != 0) return std::nullopt;
    return *mA / milliampsPerUnit;
  }
  // Anything else is plain decimal; "007" reads as 7.
  return ParseDigits(token, 10);
}

// Feeds ReadLayout from one pending descriptor's tokens in order, starting at `start`. It also
// records each nonzero string index that has text after it, for Finish to store.
class TextSource final : public FieldSource {
 public:
  TextSource(const std::vector<TextValue>& values, size_t start, unsigned milliampsPerUnit)
      : values_(values), next_(start), milliampsPerUnit_(milliampsPerUnit) {}

  bool Read(const LayoutField& field, size_t, uint8_t width, uint64_t& value, std::string& error) override {
    // Hidden fields take no token and read as 0. The printer never writes them and prints a layout
    // only when they are zero.
    if (field.format == FieldFormat::kHidden) {
      value = 0;
      return true;
    }
    if (next_ >= values_.size()) {
      error = "missing: the descriptor's text ends before it";
      return false;
    }
    const TextValue& v = values_[next_++];
    bool milliamps = false;
    std::optional<uint64_t> parsed = ParseValue(v.token, milliampsPerUnit_, milliamps);
    // A current token is accepted only for a kMilliamps field, and only a current token is
    // accepted there. "100mA" for a decimal field, or "50" for MaxPower, is refused.
    if (!parsed || milliamps != (field.format == FieldFormat::kMilliamps)) {
      error = "cannot read \"" + std::string(v.token) + "\" (line " + std::to_string(v.line) + ")";
      return false;
    }
    // The value must fit `width` bytes: 256 in a one-byte field leaves 1 after >> 8 and is
    // refused. Width 8 skips the test, because shifting a 64-bit value by 64 is undefined.
    if (width < 8 && *parsed >> (8 * width) != 0) {
      error = std::string(v.token) + " does not fit " + std::to_string(width) + " byte" + (width > 1 ? "s" : "") +
              " (line " + std::to_string(v.line) + ")";
      return false;
    }
    value = *parsed;
    // Index 0 means no string and is never recorded.
    if (field.format == FieldFormat::kString && value != 0 && v.text) strings_.push_back({static_cast<uint8_t>(value), v});
    return true;
  }

  // How many tokens have been consumed; Finish compares it with the token count to catch extra
  // fields.
  size_t next() const { return next_; }
  struct StringRef {
    uint8_t index;
    TextValue value;
  };
  const std::vector<StringRef>& strings() const { return strings_; }

 private:
  const std::vector<TextValue>& values_;
  size_t next_;
  unsigned milliampsPerUnit_;
  std::vector<StringRef> strings_;
};

// Only spaces count as indentation; a leading tab ends the count.
size_t CountIndent(std::string_view line) {
  size_t n = 0;
  while (n < line.size() && line[n] == ' ') ++n;
  return n;
}

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A version as lsusb prints one ("%2x.%02x"): its major part may start with a letter ("fe.ff").
bool IsVersionToken(std::string_view token) {
  const size_t dot = token.find('.');
  if (dot == std::string_view::npos || dot < 1 || dot > 2 || token.size() != dot + 3) return false;
  for (size_t i = 0; i < token.size(); ++i)
    if (i != dot && !IsHexDigit(token[i])) return false;
  return true;
}

// "name value [rest]": the name may hold an index with spaces in either kind of bracket
// ("tSamFreq[ 0]", and "bmaControls( 0)" from older lsusb versions).
std::optional<TextValue> ParseFieldLine(std::string_view body, size_t lineNumber) {
  size_t i = 0;
  while (i < body.size() && body[i] != ' ') {
    if (body[i] == '[' || body[i] == '(') {
      size_t close = body.find(body[i] == '[' ? ']' : ')', i);
      if (close == std::string_view::npos) return std::nullopt;
      i = close;
    }
    ++i;
  }
  if (i == 0) return std::nullopt;
  while (i < body.size() && body[i] == ' ') ++i;
  size_t start = i;
  while (i < body.size() && body[i] != ' ') ++i;
  if (start == i) return std::nullopt;
  const std::string_view token = body.substr(start, i - start);
  if ((token[0] < '0' || token[0] > '9') && !IsVersionToken(token)) return std::nullopt;
  TextValue v;
  v.line = lineNumber;
  v.token = token;
  // Text starts one character past the token. A token at the end of the line leaves `text` empty,
  // so no string is recorded for it.
  if (i < body.size()) v.text = body.substr(i + 1);
  return v;
}

// Separators are space, tab, comma and line breaks, and '#' starts a comment that runs to the end
// of the line. Each token is one or two hex digits with an optional 0x: "0x12" gives 0x12, while
// "123" or a bare "0x" refuse the whole text. Empty text gives no bytes.
std::optional<std::vector<uint8_t>> ParseHexBytes(std::string_view text) {
  std::vector<uint8_t> bytes;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == ' ' || c == '\t' || c == ',' || c == '\n' || c == '\r') {
      ++i;
      continue;
    }
    if (c == '#') {
      while (i < text.size() && text[i] != '\n') ++i;
      continue;
    }
    size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != ',' && text[i] != '\n' &&
           text[i] != '\r' && text[i] != '#')
      ++i;
    std::string_view token = text.substr(start, i - start);
    if (token.size() > 2 && token[0] == '0' && (token[1] == 'x' || token[1] == 'X')) token.remove_prefix(2);
    auto value = token.size() <= 2 ? ParseDigits(token, 16) : std::nullopt;
    if (!value) return std::nullopt;
    bytes.push_back(static_cast<uint8_t>(*value));
  }
  return bytes;
}

// A heading whose field lines are still being gathered. fieldIndent is fixed by the first field
// line, and every later field must sit at that same column.
struct PendingDescriptor {
  size_t headerLine = 0;
  size_t headerIndent = 0;
  std::optional<size_t> fieldIndent;
  std::vector<TextValue> values;
};

// Reads the text in one pass. pending_ gathers the current heading's fields, current_ is the
// configuration or object store receiving nested descriptors, and context_ keys layout lookups.
// The pending descriptor is finished before any new heading, raw-bytes line or top-level line, so
// descriptors land in text order.
class LsusbReader {
 public:
  // A "Negotiated speed:" line replaces this speed. Descriptors finished before that line have
  // already used the earlier speed's MaxPower unit.
  explicit LsusbReader(UsbSpeed speed) { set_.speed = speed; }

  DescriptorLoadResult Read(std::string_view text) {
    size_t lineNumber = 0;
    constexpr size_t kNoSkip = SIZE_MAX;
    size_t skipDeeperThan = kNoSkip;  // lines indented deeper than this are skipped
    while (!text.empty()) {
      size_t end = text.find('\n');
      std::string_view raw = text.substr(0, end);
      // A last line without a newline is still read; an empty final segment ends the loop.
      text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
      ++lineNumber;
      if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
      std::string_view trimmed = TrimRight(raw);
      if (trimmed.empty()) continue;
      size_t indent = CountIndent(raw);
      std::string_view body = raw.substr(indent);
      std::string_view bodyTrimmed = TrimRight(body);
      // Skipping ends at the first line at or above the indent that started it, and that line is
      // then read normally.
      if (skipDeeperThan != kNoSkip) {
        if (indent > skipDeeperThan) continue;
        skipDeeperThan = kNoSkip;
      }
      if (StartsWith(bodyTrimmed, "** UNRECOGNIZED:")) {
        if (!Finish()) return std::move(failure_);
        // The prefix "** UNRECOGNIZED:" is 16 characters; the rest of the line is hex bytes.
        auto bytes = ParseHexBytes(bodyTrimmed.substr(16));
        // The first byte is bLength and must equal the byte count, so "09 04 …" needs exactly nine
        // bytes.
        if (!bytes || bytes->size() < 2 || (*bytes)[0] != bytes->size())
          return Fail("unrecognized descriptor bytes do not match their bLength", lineNumber);
        // Bytes below a configuration's or object store's heading belong to it, whatever their type.
        if (current_ && indent > blockIndent_) Append(*bytes);
        else if (!Place(*bytes, lineNumber, indent)) return std::move(failure_);
        continue;
      }
      // Headings end with a colon and start with a capital ("Endpoint Descriptor:"); a field's
      // name starts lower-case, even when its string ends with a colon.
      bool lowerStart = body[0] >= 'a' && body[0] <= 'z';
      if (bodyTrimmed.back() == ':' && !lowerStart) {
        if (!Finish()) return std::move(failure_);
        // The field column stays unknown until the first field line under this heading.
        pending_ = PendingDescriptor{lineNumber, indent, std::nullopt, {}};
        continue;
      }
      // Applies only once a first field has fixed the column; deeper lines, such as bit meanings
      // under a value, carry no bytes.
      if (pending_ && pending_->fieldIndent && indent > *pending_->fieldIndent) continue;  // a value's explanation
      // A top-level line with a colon, such as the printer's "Bus … ID" line or "Negotiated
      // speed:", ends the pending descriptor. Everything indented under it is skipped until the
      // next line at indent 0.
      if (indent == 0 && bodyTrimmed.find(':') != std::string_view::npos) {
        if (!Finish()) return std::move(failure_);
        if (StartsWith(bodyTrimmed, "Negotiated speed:")) ReadSpeed(bodyTrimmed);
        skipDeeperThan = 0;
        continue;
      }
      std::optional<TextValue> field = ParseFieldLine(body, lineNumber);
      if (!field) {
        if (lowerStart) return Fail("cannot read this line", lineNumber);
        // A note or a heading over something that is not a descriptor (report descriptor items,
        // "** UNAVAILABLE **"): it and what hangs below it are skipped.
        if (!Finish()) return std::move(failure_);
        skipDeeperThan = indent;
        continue;
      }
      // A field line before any heading has nowhere to go.
      if (!pending_) return Fail("a field outside any descriptor", lineNumber);
      if (!pending_->fieldIndent) {
        // The first field must sit deeper than its heading, or it could not belong to it.
        if (indent <= pending_->headerIndent) return Fail("cannot read this line", lineNumber);
        pending_->fieldIndent = indent;
      }
      // Every field of one descriptor sits at the first field's column; a shallower or other
      // column refuses the line.
      if (indent != *pending_->fieldIndent) return Fail("cannot read this line", lineNumber);
      pending_->values.push_back(*field);
    }
    // The last descriptor in the text is placed here, since no later heading finishes it.
    if (!Finish()) return std::move(failure_);
    if (set_.device.empty()) return Fail("no device descriptor");
    for (size_t i = 0; i < set_.configurations.size(); ++i) {
      const auto& config = set_.configurations[i];
      // Checked before CheckDescriptorSet so the error names the configuration heading's line;
      // configLines_ runs parallel to set_.configurations.
      if (Le16(config, 2) != config.size())
        return Fail("configuration " + std::to_string(i + 1) + ": descriptors add up to " +
                        std::to_string(config.size()) + " bytes, wTotalLength is " + std::to_string(Le16(config, 2)),
                    configLines_[i]);
    }
    return Checked(std::move(set_));
  }

 private:
  // A speed text that matches none of the four prefixes leaves the speed as it was.
  void ReadSpeed(std::string_view line) {
    std::string_view value = line.substr(line.find(':') + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (StartsWith(value, "Low Speed")) set_.speed = UsbSpeed::kLow;
    else if (StartsWith(value, "Full Speed")) set_.speed = UsbSpeed::kFull;
    else if (StartsWith(value, "High Speed")) set_.speed = UsbSpeed::kHigh;
    else if (StartsWith(value, "SuperSpeed")) set_.speed = UsbSpeed::kSuper;
  }

  // Stores the failure for Read to return and gives false, so callers can write `return
  // Error(...)`.
  bool Error(std::string message, size_t line) {
    failure_ = Fail(std::move(message), line);
    return false;
  }

  // Turns the pending descriptor's values into bytes by its layout and places them.
  bool Finish() {
    if (!pending_) return true;
    PendingDescriptor p = std::move(*pending_);
    pending_.reset();
    // A heading with no field lines below it adds no bytes.
    if (p.values.empty()) return true;  // a heading without fields
    if (p.values.size() < 2) return Error("a descriptor needs at least bLength and bDescriptorType", p.headerLine);
    std::vector<uint8_t> head;
    // The same unit FormatValue prints with, so "100mA" reads back as the byte the printer started
    // from.
    unsigned unit = set_.speed == UsbSpeed::kSuper ? 8 : 2;
    // Reads only the key bytes the layout lookup needs: at least bLength and type, and at most
    // four. An audio class-specific descriptor needs three, adding its subtype. Each key byte must
    // be a plain value of at most 0xFF.
    for (size_t i = 0; i < 4 && i < p.values.size(); ++i) {
      if (head.size() >= 2 && head.size() >= KeyBytesNeeded(context_, head)) break;
      bool milliamps;
      auto v = ParseValue(p.values[i].token, unit, milliamps);
      if (!v || milliamps || *v > 0xFF) return Error("cannot read \"" + std::string(p.values[i].token) + "\"", p.values[i].line);
      head.push_back(static_cast<uint8_t>(*v));
    }
    const DescriptorLayout* layout = FindLayout(context_, head);
    if (!layout) {
      std::string key = "descriptor type " + std::to_string(head[1]);
      if (head.size() > 2) key += " subtype " + std::to_string(head[2]);
      if (context_.inInterface)
        key += " in an interface of class " + std::to_string(context_.interfaceClass) + "/" +
               std::to_string(context_.interfaceSubClass) + "/" + std::to_string(context_.interfaceProtocol);
      return Error("no layout for " + key, p.headerLine);
    }
    // The source rereads from the first token, so the key tokens are also checked against their
    // fields' formats and widths.
    TextSource source(p.values, 0, unit);
    // head[0] is bLength, and ReadLayout refuses fields that do not add up to it exactly.
    LayoutReadResult read = ReadLayout(*layout, head[0], source);
    if (!read.ok) return Error(read.error, p.headerLine);
    // Leftover tokens mean the text lists more fields than this bLength allows; the error points
    // at the first extra line.
    if (source.next() != p.values.size())
      return Error("more fields than a " + std::string(layout->title) + " of bLength " + std::to_string(head[0]) + " has",
                   p.values[source.next()].line);
    std::vector<uint8_t> bytes;
    // Each field goes out little-endian in its layout width: 0x0200 in two bytes gives 00 02.
    // Hidden fields read as 0, so they give zero bytes.
    for (const FieldValue& f : read.fields)
      for (uint8_t b = 0; b < f.width; ++b) bytes.push_back(static_cast<uint8_t>(f.value >> (8 * b)));
    // One index can appear under several descriptors. The first non-empty text is kept, an empty
    // text neither replaces nor conflicts, and two different non-empty texts refuse the load.
    for (const auto& s : source.strings()) {
      std::u16string text = win::Utf8ToUtf16(*s.value.text);
      auto [it, inserted] = set_.strings.emplace(s.index, text);
      if (!inserted && it->second != text) {
        if (it->second.empty()) it->second = text;
        else if (!text.empty())
          return Error("string " + std::to_string(s.index) + " reads differently here", s.value.line);
      }
    }
    return Place(bytes, p.headerLine, p.headerIndent);
  }

  // A descriptor read at this indent: a device-level one starts its part of the set, any other goes
  // into the configuration or object store being read.
  bool Place(const std::vector<uint8_t>& bytes, size_t line, size_t indent) {
    // The device-level types must hold the fields later code reads: VendorId reads up to byte 11
    // and CheckDescriptorSet reads byte 17. Any other type needs just its two header bytes.
    uint8_t type = bytes[1];
    // The device-level descriptors must at least hold the fields the set is read by.
    size_t least = type == USB_DEVICE_DESCRIPTOR_TYPE              ? kDeviceDescriptorLength
                   : type == USB_CONFIGURATION_DESCRIPTOR_TYPE     ? sizeof(USB_CONFIGURATION_DESCRIPTOR)
                   : type == USB_DEVICE_QUALIFIER_DESCRIPTOR_TYPE ? kQualifierLength
                   : type == USB_BOS_DESCRIPTOR_TYPE               ? kBosHeaderLength
                                                                   : 2;
    if (bytes.size() < least)
      return Error("descriptor type " + std::to_string(type) + " of " + std::to_string(bytes.size()) + " bytes", line);
    switch (type) {
      case USB_DEVICE_DESCRIPTOR_TYPE:
        // Only one device descriptor is allowed. Like the qualifier, it closes any open block, so
        // a nested type after it has nowhere to go.
        if (!set_.device.empty()) return Error("a second device descriptor", line);
        set_.device = bytes;
        current_ = nullptr;
        return true;
      case USB_CONFIGURATION_DESCRIPTOR_TYPE:
        set_.configurations.push_back(bytes);
        configLines_.push_back(line);
        // Taken after push_back, because adding a configuration can move the earlier ones in
        // memory.
        current_ = &set_.configurations.back();
        // Raw-bytes lines indented deeper than this heading are appended to this block.
        blockIndent_ = indent;
        // Cleared so an interface from an earlier configuration cannot key layouts in this one.
        context_ = {};
        return true;
      case USB_DEVICE_QUALIFIER_DESCRIPTOR_TYPE:
        set_.qualifier = bytes;
        current_ = nullptr;
        return true;
      case USB_BOS_DESCRIPTOR_TYPE:
        set_.bos = bytes;
        current_ = &set_.bos;
        blockIndent_ = indent;
        context_ = {};
        return true;
      default:
        break;
    }
    if (!current_) return Error("descriptor type " + std::to_string(type) + " outside a configuration", line);
    Append(bytes);
    return true;
  }

  void Append(const std::vector<uint8_t>& bytes) {
    // Keeps context_ in step just as CheckConfiguration does, so later headings in this interface
    // find their class-specific layouts.
    if (bytes[1] == USB_INTERFACE_DESCRIPTOR_TYPE && bytes.size() >= sizeof(USB_INTERFACE_DESCRIPTOR))
      context_ = {true, bytes[5], bytes[6], bytes[7]};
    current_->insert(current_->end(), bytes.begin(), bytes.end());
  }

  UsbDescriptorSet set_;
  std::optional<PendingDescriptor> pending_;
  DescriptorContext context_;
  std::vector<uint8_t>* current_ = nullptr;  // the configuration or object store being read
  size_t blockIndent_ = 0;                    // the indent of its heading
  // The heading line of each configuration, for the wTotalLength message in Read.
  std::vector<size_t> configLines_;
  DescriptorLoadResult failure_;
};

// --- Printer ---

std::string FormatValue(const FieldValue& f, UsbSpeed speed) {
  char buffer[48];
  switch (f.field->format) {
    case FieldFormat::kHex:
      // Zero-padded to two digits per byte: a two-byte 0x46d prints as "0x046d".
      std::snprintf(buffer, sizeof buffer, "0x%0*llx", f.width * 2, static_cast<unsigned long long>(f.value));
      break;
    case FieldFormat::kBcd:
      // Major padded to two places, minor always two digits: 0x0200 prints " 2.00", the form
      // ParseValue and IsVersionToken read back.
      std::snprintf(buffer, sizeof buffer, "%2llx.%02llx", static_cast<unsigned long long>(f.value >> 8),
                    static_cast<unsigned long long>(f.value & 0xFF));
      break;
    case FieldFormat::kMilliamps:
      // Units times 2 mA, or times 8 at SuperSpeed: 50 units print " 100mA" at high speed and "
      // 400mA" at SuperSpeed.
      std::snprintf(buffer, sizeof buffer, "%4llumA",
                    static_cast<unsigned long long>(f.value * (speed == UsbSpeed::kSuper ? 8 : 2)));
      break;
    default:
      // Decimal and string-index fields are right-aligned in five places.
      std::snprintf(buffer, sizeof buffer, "%5llu", static_cast<unsigned long long>(f.value));
      break;
  }
  return buffer;
}

// Each byte goes out as " %02x", which is exactly what the reader's ParseHexBytes takes back.
void PrintUnrecognized(std::string& out, std::span<const uint8_t> bytes, size_t indent) {
  out += std::string(indent, ' ') + "** UNRECOGNIZED:";
  char hex[4];
  for (uint8_t b : bytes) {
    std::snprintf(hex, sizeof hex, " %02x", b);
    out += hex;
  }
  out += '\n';
}

void PrintDescriptor(std::string& out, const UsbDescriptorSet& set, const DescriptorContext& context,
                     std::span<const uint8_t> bytes, size_t indent) {
  std::string pad(indent, ' ');
  // The context comes from the block walk, so class-specific descriptors find the same layouts the
  // checks used.
  const DescriptorLayout* layout = FindLayout(context, bytes);
  LayoutReadResult read;
  if (layout) read = ReadLayout(*layout, bytes);
  // A field the text does not show must be zero, or the bytes would not come back the same.
  bool hiddenBytes = false;
  for (const FieldValue& f : read.fields) hiddenBytes |= f.field->format == FieldFormat::kHidden && f.value != 0;
  // Without a layout, with fields that do not add up, or with a nonzero hidden field, the
  // descriptor goes out as raw bytes instead.
  if (!layout || !read.ok || hiddenBytes) {
    PrintUnrecognized(out, bytes, indent);
    return;
  }
  out += pad + layout->title + ":\n";
  for (const FieldValue& f : read.fields) {
    if (f.field->format == FieldFormat::kHidden) continue;
    std::string name = read.FieldName(f);
    std::string line = pad + "  " + name;
    // Values start at column 20 after the name, with at least one space: "bLength" (7 characters)
    // gets 13 spaces.
    line.append(name.size() < 20 ? 20 - name.size() : 1, ' ');
    line += FormatValue(f, set.speed);
    if (f.field->format == FieldFormat::kString) {
      auto it = set.strings.find(static_cast<uint8_t>(f.value));
      // An index with no stored text prints bare, and the reader then records no string for it.
      if (f.value == 0) line += ' ';
      else if (it != set.strings.end()) line += " " + win::Utf16ToUtf8(it->second);
    }
    out += line + '\n';
  }
}

// The four types that head a top-level block; Place gives them the same special handling when
// reading.
bool StartsBlock(uint8_t type) {
  return type == USB_DEVICE_DESCRIPTOR_TYPE || type == USB_CONFIGURATION_DESCRIPTOR_TYPE ||
         type == USB_DEVICE_QUALIFIER_DESCRIPTOR_TYPE || type == USB_BOS_DESCRIPTOR_TYPE;
}

// Indents relative to baseIndent: block headings +0, interfaces and associations +2, endpoints +4.
// Any other descriptor goes at `nested`, two deeper than the last configuration, interface or
// endpoint. In a configuration printed at 2, a class-specific descriptor after an interface lands
// at 6, and after an endpoint at 8.
void PrintBlock(std::string& out, const UsbDescriptorSet& set, std::span<const uint8_t> block, size_t baseIndent) {
  DescriptorWalker walker(block);
  DescriptorView d;
  DescriptorContext context;
  size_t nested = baseIndent;
  while (walker.Next(d)) {
    // Inside a block, a descriptor of a type that starts a block (the loader starts one at its
    // heading) goes out as bytes below the block's heading, which the loader keeps in the block.
    if (d.offset != 0 && StartsBlock(d.type())) {
      // At least two deeper than the block heading, so the reader's blockIndent_ test appends it
      // to this block.
      PrintUnrecognized(out, d.bytes, std::max(nested, baseIndent + 2));
      continue;
    }
    size_t indent = baseIndent;
    switch (d.type()) {
      case USB_CONFIGURATION_DESCRIPTOR_TYPE:
      case USB_BOS_DESCRIPTOR_TYPE:
        // A new configuration or object store forgets the previous interface's context.
        context = {};
        nested = baseIndent + 2;
        break;
      case USB_INTERFACE_DESCRIPTOR_TYPE:
        if (d.length() >= sizeof(USB_INTERFACE_DESCRIPTOR)) context = {true, d.bytes[5], d.bytes[6], d.bytes[7]};
        indent = baseIndent + 2;
        nested = baseIndent + 4;
        break;
      case USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE:
        indent = baseIndent + 2;
        break;
      case USB_ENDPOINT_DESCRIPTOR_TYPE:
        indent = baseIndent + 4;
        nested = baseIndent + 6;
        break;
      default:
        indent = nested;
        break;
    }
    PrintDescriptor(out, set, context, d.bytes, indent);
  }
}

}  // namespace

// The names begin with the prefixes ReadSpeed matches, so the printed speed line reads back. A
// value outside the enum falls back to Full Speed.
const char* UsbSpeedName(UsbSpeed speed) {
  switch (speed) {
    case UsbSpeed::kLow: return "Low Speed (1Mbps)";
    case UsbSpeed::kFull: return "Full Speed (12Mbps)";
    case UsbSpeed::kHigh: return "High Speed (480Mbps)";
    case UsbSpeed::kSuper: return "SuperSpeed (5Gbps)";
  }
  return "Full Speed (12Mbps)";
}

// idVendor is at bytes 8–9 and idProduct at 10–11; both read 0 when the device descriptor is
// shorter than 18 bytes.
uint16_t UsbDescriptorSet::VendorId() const { return device.size() >= 18 ? Le16(device, 8) : 0; }
uint16_t UsbDescriptorSet::ProductId() const { return device.size() >= 18 ? Le16(device, 10) : 0; }

// Checks run in a fixed order and the first problem is returned. Only configurations add warnings,
// and a later refusal still leaves earlier warnings in the vector.
std::string CheckDescriptorSet(const UsbDescriptorSet& set, std::vector<std::string>* warnings) {
  if (set.device.size() != kDeviceDescriptorLength || set.device[0] != kDeviceDescriptorLength ||
      set.device[1] != USB_DEVICE_DESCRIPTOR_TYPE)
    return "the device descriptor is not 18 bytes of type 1";
  if (set.configurations.empty()) return "no configuration";
  // bNumConfigurations (byte 17) must equal the number of configurations held.
  if (set.device[17] != set.configurations.size())
    return "bNumConfigurations " + std::to_string(set.device[17]) + " but " +
           std::to_string(set.configurations.size()) + " configurations";
  for (size_t i = 0; i < set.configurations.size(); ++i) {
    std::string problem = CheckConfiguration(set.configurations[i], i + 1, warnings);
    if (!problem.empty()) return problem;
  }
  // The qualifier is optional, but when present it must be exactly 10 bytes of its own type.
  if (!set.qualifier.empty() && (set.qualifier.size() != kQualifierLength || set.qualifier[0] != kQualifierLength ||
                                 set.qualifier[1] != USB_DEVICE_QUALIFIER_DESCRIPTOR_TYPE))
    return "the device qualifier is not 10 bytes of type 6";
  if (!set.bos.empty()) return CheckBos(set.bos);
  return {};
}

// The device descriptor comes first, then top-level blocks back to back, each kept as its own
// vector.
DescriptorLoadResult LoadDescriptorBytes(std::span<const uint8_t> bytes, UsbSpeed speed) {
  UsbDescriptorSet set;
  set.speed = speed;
  if (bytes.size() < kDeviceDescriptorLength || bytes[0] != kDeviceDescriptorLength ||
      bytes[1] != USB_DEVICE_DESCRIPTOR_TYPE)
    return Fail("the bytes do not start with an 18-byte device descriptor");
  set.device.assign(bytes.begin(), bytes.begin() + kDeviceDescriptorLength);
  size_t pos = kDeviceDescriptorLength;
  while (pos < bytes.size()) {
    if (bytes.size() - pos < 2) return Fail("a descriptor header is cut off", 0, pos);
    uint8_t type = bytes[pos + 1];
    size_t length = bytes[pos];
    // Configurations and object stores span their wTotalLength, others their bLength. A
    // configuration with bLength 9 and wTotalLength 32 takes 32 bytes.
    if (type == USB_CONFIGURATION_DESCRIPTOR_TYPE || type == USB_BOS_DESCRIPTOR_TYPE) {
      // Four bytes are needed to reach wTotalLength.
      if (bytes.size() - pos < 4) return Fail("a descriptor header is cut off", 0, pos);
      length = Le16(bytes, pos + 2);
    }
    if (length < 2) return Fail("length " + std::to_string(length) + " is below 2", 0, pos);
    // Compares against bytes.size() − pos, which the loop condition keeps positive, so no sum can
    // overflow.
    if (length > bytes.size() - pos)
      return Fail("length " + std::to_string(length) + " runs past the end (" + std::to_string(bytes.size() - pos) +
                      " bytes left)",
                  0, pos);
    std::vector<uint8_t> block(bytes.begin() + static_cast<ptrdiff_t>(pos),
                               bytes.begin() + static_cast<ptrdiff_t>(pos + length));
    switch (type) {
      case USB_CONFIGURATION_DESCRIPTOR_TYPE: set.configurations.push_back(std::move(block)); break;
      case USB_DEVICE_QUALIFIER_DESCRIPTOR_TYPE: set.qualifier = std::move(block); break;
      case USB_BOS_DESCRIPTOR_TYPE: set.bos = std::move(block); break;
      // A second device descriptor, or an interface or endpoint outside a configuration, is
      // refused here with its offset.
      default: return Fail("descriptor type " + std::to_string(type) + " is not a device-level descriptor", 0, pos);
    }
    pos += length;
  }
  return Checked(std::move(set));
}

DescriptorLoadResult LoadDescriptorHex(std::string_view text, UsbSpeed speed) {
  auto bytes = ParseHexBytes(text);
  if (!bytes) return Fail("not hex bytes");
  return LoadDescriptorBytes(*bytes, speed);
}

DescriptorLoadResult LoadLsusbText(std::string_view text, UsbSpeed speed) { return LsusbReader(speed).Read(text); }

// The heading "Device Descriptor:" anywhere in the text selects lsusb-style reading; any other
// text must be hex bytes.
DescriptorLoadResult LoadDescriptorText(std::string_view text, UsbSpeed speed) {
  if (text.find("Device Descriptor:") != std::string_view::npos) return LoadLsusbText(text, speed);
  return LoadDescriptorHex(text, speed);
}

DescriptorLoadResult LoadDescriptorFile(const std::filesystem::path& path, UsbSpeed speed) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail("cannot open " + path.string());
  std::string text;
  // Reads at most one byte past the cap, so an oversized file is caught without reading all of it.
  text.resize(kMaxFileBytes + 1);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.size() > kMaxFileBytes) return Fail(path.string() + " is larger than 1 MiB");
  return LoadDescriptorText(text, speed);
}

// The bus and device numbers are fixed, and the reader skips that top-level line. Configurations
// print at base 2, under the device heading; the device, qualifier and object store print at 0, in
// that order after the configurations.
std::string PrintLsusb(const UsbDescriptorSet& set) {
  std::string out;
  char line[96];
  std::snprintf(line, sizeof line, "Bus 001 Device 001: ID %04x:%04x\n", set.VendorId(), set.ProductId());
  out += line;
  out += std::string("Negotiated speed: ") + UsbSpeedName(set.speed) + "\n";
  PrintBlock(out, set, set.device, 0);
  for (const auto& config : set.configurations) PrintBlock(out, set, config, 2);
  if (!set.qualifier.empty()) PrintBlock(out, set, set.qualifier, 0);
  if (!set.bos.empty()) PrintBlock(out, set, set.bos, 0);
  return out;
}

}  // namespace qm::usb
