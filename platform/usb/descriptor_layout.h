// Descriptor handling in three layers: a framing walk (bLength and the bytes that are really there),
// a table of field layouts keyed by where a descriptor sits (the interface's class, subclass and
// protocol), its type and its subtype, and the field-by-field reading of one descriptor against its
// layout. Field widths come from the layout, never from field names; a descriptor whose fields do not
// add up to its bLength is refused. Pure: bytes in, fields or an error with its offset out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qm::usb {

// --- Framing walk ---

// One descriptor found by the walk: its offset in the walked bytes and exactly bLength bytes.
struct DescriptorView {
  size_t offset = 0;
  std::span<const uint8_t> bytes;
  uint8_t type() const { return bytes[1]; }
  uint8_t length() const { return bytes[0]; }
};

// Walks descriptors back to back. Next() stops at the end of the bytes, or with an error at a
// descriptor whose bLength is below 2 or runs past the end (error() names it and errorOffset() is
// where it starts).
class DescriptorWalker {
 public:
  explicit DescriptorWalker(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  bool Next(DescriptorView& out);
  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }
  size_t errorOffset() const { return errorOffset_; }
  // Offset of the next descriptor (the end after a complete walk).
  size_t position() const { return position_; }

 private:
  std::span<const uint8_t> bytes_;
  size_t position_ = 0;
  std::string error_;
  size_t errorOffset_ = 0;
};

// --- Layout table ---

inline constexpr int16_t kAnyKey = -1;

// Where a descriptor sits: the interface descriptor before it in its configuration (class-specific
// descriptors mean different things per class and class version). inInterface false outside one.
struct DescriptorContext {
  bool inInterface = false;
  uint8_t interfaceClass = 0;
  uint8_t interfaceSubClass = 0;
  uint8_t interfaceProtocol = 0;
};

enum class FieldFormat : uint8_t {
  kDecimal,    // printed in decimal
  kHex,        // printed as 0x and two digits per byte
  kBcd,        // a version "2.00" (0x0200)
  kString,     // a string descriptor index, printed with the string's text after it
  kMilliamps,  // MaxPower: units of 2 mA (8 mA at SuperSpeed), printed as "100mA"
  kHidden,     // on the wire but not printed (zero when read from text)
};

enum class FieldCount : uint8_t {
  kOne,
  kFromField,    // value of field countField times
  kFill,         // as many as fit before the fixed fields after it
  kSampleRates,  // value of field countField times, or 2 (lower and upper) when it is 0
  kOptional,     // once when bLength leaves room for it (trailing fields only)
};

struct LayoutField {
  const char* name;            // the printer's field name; "%u" or "%2u" takes an array's index
  uint8_t width;               // bytes, 1..8; 0: the value of field widthField
  FieldFormat format;
  FieldCount count = FieldCount::kOne;
  int8_t countField = -1;      // index into the layout's fields
  int8_t widthField = -1;
  uint8_t groupSize = 1;       // an array's count applies to this many fields from here, repeated together
};

struct DescriptorLayout {
  const char* title;  // the printer's header line, without the colon
  // Key: the context's class, subclass and protocol (kAnyKey: any, or outside an interface), the
  // descriptor type, and for class-specific descriptors the subtype (byte 2) and for format-type
  // descriptors the format (byte 3).
  int16_t interfaceClass;
  int16_t interfaceSubClass;
  int16_t interfaceProtocol;
  uint8_t type;
  int16_t subtype;
  int16_t byte3;
  std::span<const LayoutField> fields;
};

// Every layout, most specific first; FindLayout returns the first row that matches.
std::span<const DescriptorLayout> AllLayouts();
// How many leading one-byte key fields a descriptor of this type needs before its layout is known
// (2: type only; 3: subtype too; 4: also byte 3). Every key field is one byte wide.
size_t KeyBytesNeeded(const DescriptorContext& context, std::span<const uint8_t> head);
// The layout for a descriptor starting with `head` (at least KeyBytesNeeded bytes), or null.
const DescriptorLayout* FindLayout(const DescriptorContext& context, std::span<const uint8_t> head);
// True when row `a` matches every key that row `b` matches (so b, listed after a, is unreachable).
bool LayoutKeyCovers(const DescriptorLayout& a, const DescriptorLayout& b);

// One field instance of a descriptor read against its layout.
struct FieldValue {
  const LayoutField* field = nullptr;
  size_t index = 0;        // array index (0 for single fields)
  bool isArray = false;
  size_t offset = 0;       // in the descriptor
  uint8_t width = 0;
  uint64_t value = 0;
};

// Supplies the value of each field in order (from bytes, or from the text of a dump).
class FieldSource {
 public:
  virtual ~FieldSource() = default;
  // The next field's value; false (with error set) when there is none or it does not fit the width.
  virtual bool Read(const LayoutField& field, size_t index, uint8_t width, uint64_t& value, std::string& error) = 0;
};

struct LayoutReadResult {
  bool ok = false;
  std::string error;
  std::vector<FieldValue> fields;
  // The field names joined by the printer's rules (for errors).
  std::string FieldName(const FieldValue& value) const;
};

// Reads the fields of a descriptor of bLength bytes in layout order. Widths and counts come from the
// layout and the values already read; the fields must add up to bLength exactly.
LayoutReadResult ReadLayout(const DescriptorLayout& layout, uint8_t bLength, FieldSource& source);
// The same over a descriptor's bytes.
LayoutReadResult ReadLayout(const DescriptorLayout& layout, std::span<const uint8_t> descriptor);

// A field's name as printed: "bmaControls(1)", "tSamFreq[ 0]" or the plain name.
std::string PrintedFieldName(const LayoutField& field, size_t index, bool isArray);

}  // namespace qm::usb
