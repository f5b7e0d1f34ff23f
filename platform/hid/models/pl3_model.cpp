/*
 * Models the PL3 keyboard on the wire. It takes 16-byte output reports that select profiles, write
 * key, macro and lighting pages, or ask for a read. It answers the following read, and queues the
 * input reports the keyboard would send to the agent. Each profile's pages are kept as written,
 * from the report id onward. A profile nobody has written is rebuilt from the factory tables
 * whenever it is asked for, so every getter and Describe see the same state. Describe decodes the
 * selected profile into zones, strip colours, a per-key colour map, key codes, macros and
 * counters. The map uses ANSI 24-bit colour.
 */
#include "platform/hid/models/pl3_model.h"

#include <algorithm>
#include <cstdio>

#include "platform/hid/models/describe_util.h"

namespace qm::hid {
namespace {

constexpr uint8_t kReportId = 7;
// Data in every page starts at this byte, after the report id, command, profile and page bytes.
constexpr size_t kData = 8;
// The keys page holds the normal layer from byte kData and the Fn layer right after it, one byte
// per slot in each layer.
constexpr size_t kFnLayer = kData + Pl3Model::kSlots;
constexpr uint8_t kReset = 0xFF;
constexpr uint8_t kLastProfile = 0xFE;
constexpr size_t kLanguageByte = 5;
constexpr size_t kLayoutByte = 11;
constexpr uint8_t kToAgent = 0xB8;
// Macro delays are counted in 20 ms ticks: 5 ticks give a 100 ms wait.
constexpr uint32_t kTickMs = 20;
constexpr uint8_t kPressFlag = 0x80;

// One entry per slot of the keys page, in slot order. The name is what Describe prints for a macro
// slot.
struct SlotInfo {
  const char* key;  // "" for a slot without a key
  uint8_t code;
  uint8_t fnCode;
};
// One entry per key position, in KeyID order: position p is KeyID p + 1. Keys without a slot
// cannot be remapped or pressed.
struct KeyInfo {
  const char* name;
  int slot;  // -1: none
};
enum class LedKind : uint8_t { kNone, kKey, kBar, kHot };
// For a key LED, index is a key position, 0-based, so it matches KeyID index + 1 in LedsOfKey.
struct LedInfo {
  LedKind kind;
  uint8_t index;  // key position, light-bar LED or hot key
};

// slot: key, default code, Fn default code
constexpr std::array<SlotInfo, Pl3Model::kSlots> kSlotInfo = {{
    {"Pause", 0x48, 0x48},  // 0
    {"Hot0", 0xB0, 0xB0},  // 1
    {"Hot1", 0xA9, 0xA6},  // 2
    {"Hot2", 0xAA, 0xA7},  // 3
    {"RCtrl", 0xE4, 0xE4},  // 4
    {"Hot3", 0xAB, 0xA8},  // 5
    {"LCtrl", 0xE0, 0xE0},  // 6
    {"F5", 0x3E, 0xDA},  // 7
    {"Q", 0x14, 0x14},  // 8
    {"Tab", 0x2B, 0x2B},  // 9
    {"A", 0x04, 0x04},  // 10
    {"Esc", 0x29, 0x29},  // 11
    {"Z", 0x1D, 0x1D},  // 12
    {"", 0x91, 0x91},  // 13
    {"`", 0x35, 0x35},  // 14
    {"1", 0x1E, 0x1E},  // 15
    {"W", 0x1A, 0x1A},  // 16
    {"Caps", 0x39, 0x39},  // 17
    {"S", 0x16, 0x16},  // 18
    {"\\|", 0x64, 0x64},  // 19
    {"X", 0x1B, 0x1B},  // 20
    {"Conv", 0x8A, 0x8A},  // 21
    {"F1", 0x3A, 0xF0},  // 22
    {"2", 0x1F, 0x1F},  // 23
    {"E", 0x08, 0x08},  // 24
    {"F3", 0x3C, 0xF2},  // 25
    {"D", 0x07, 0x07},  // 26
    {"F4", 0x3D, 0xF3},  // 27
    {"C", 0x06, 0x06},  // 28
    {"", 0x90, 0x90},  // 29
    {"F2", 0x3B, 0xF1},  // 30
    {"3", 0x20, 0x20},  // 31
    {"R", 0x15, 0x15},  // 32
    {"T", 0x17, 0x17},  // 33
    {"F", 0x09, 0x09},  // 34
    {"G", 0x0A, 0x0A},  // 35
    {"V", 0x19, 0x19},  // 36
    {"B", 0x05, 0x05},  // 37
    {"5", 0x22, 0x22},  // 38
    {"4", 0x21, 0x21},  // 39
    {"U", 0x18, 0x18},  // 40
    {"Y", 0x1C, 0x1C},  // 41
    {"J", 0x0D, 0x0D},  // 42
    {"H", 0x0B, 0x0B},  // 43
    {"M", 0x10, 0x10},  // 44
    {"N", 0x11, 0x11},  // 45
    {"6", 0x23, 0x23},  // 46
    {"7", 0x24, 0x24},  // 47
    {"I", 0x0C, 0x0C},  // 48
    {"]", 0x30, 0x30},  // 49
    {"K", 0x0E, 0x0E},  // 50
    {"F6", 0x3F, 0xDB},  // 51
    {",", 0x36, 0x36},  // 52
    {"Own2067", 0x87, 0x87},  // 53
    {"=", 0x2E, 0x2E},  // 54
    {"8", 0x25, 0x25},  // 55
    {"O", 0x12, 0x12},  // 56
    {"F7", 0x40, 0xDC},  // 57
    {"L", 0x0F, 0x0F},  // 58
    {"", 0x89, 0x89},  // 59
    {".", 0x37, 0x37},  // 60
    {"Menu", 0x65, 0x65},  // 61
    {"F8", 0x41, 0xDD},  // 62
    {"9", 0x26, 0x26},  // 63
    {"P", 0x13, 0x13},  // 64
    {"[", 0x2F, 0x2F},  // 65
    {";", 0x33, 0x33},  // 66
    {"'", 0x34, 0x34},  // 67
    {"#~", 0x32, 0x32},  // 68
    {"/", 0x38, 0x38},  // 69
    {"-", 0x2D, 0x2D},  // 70
    {"0", 0x27, 0x27},  // 71
    {"ScrLk", 0x47, 0x47},  // 72
    {"", 0x00, 0x00},  // 73
    {"", 0x00, 0x00},  // 74
    {"LAlt", 0xE2, 0xE2},  // 75
    {"", 0x00, 0x00},  // 76
    {"RAlt", 0xE6, 0xE6},  // 77
    {"", 0x00, 0x00},  // 78
    {"PrtSc", 0x46, 0x46},  // 79
    {"", 0x00, 0x00},  // 80
    {"Bksp", 0x2A, 0x2A},  // 81
    {"\\", 0x31, 0x31},  // 82
    {"F11", 0x44, 0x44},  // 83
    {"Enter", 0x28, 0x28},  // 84
    {"F12", 0x45, 0x45},  // 85
    {"F9", 0x42, 0xD8},  // 86
    {"F10", 0x43, 0xD9},  // 87
    {"N7", 0x5F, 0x5F},  // 88
    {"N4", 0x5C, 0x5C},  // 89
    {"N1", 0x59, 0x59},  // 90
    {"Space", 0x2C, 0x2C},  // 91
    {"NumLk", 0x53, 0x53},  // 92
    {"Down", 0x51, 0x51},  // 93
    {"Del", 0x4C, 0x4C},  // 94
    {"", 0xB3, 0xB3},  // 95
    {"N8", 0x60, 0x60},  // 96
    {"N5", 0x5D, 0x5D},  // 97
    {"N2", 0x5A, 0x5A},  // 98
    {"N0", 0x62, 0x62},  // 99
    {"N/", 0x54, 0x54},  // 100
    {"Right", 0x4F, 0x4F},  // 101
    {"Ins", 0x49, 0x49},  // 102
    {"Hot0", 0xB0, 0xB0},  // 103
    {"N9", 0x61, 0x61},  // 104
    {"N6", 0x5E, 0x5E},  // 105
    {"N3", 0x5B, 0x5B},  // 106
    {"N.", 0x63, 0x63},  // 107
    {"N*", 0x55, 0x55},  // 108
    {"N-", 0x56, 0x56},  // 109
    {"PgUp", 0x4B, 0x4B},  // 110
    {"PgDn", 0x4E, 0x4E},  // 111
    {"N+", 0x57, 0x57},  // 112
    {"", 0x85, 0x85},  // 113
    {"NEnter", 0x58, 0x58},  // 114
    {"Up", 0x52, 0x52},  // 115
    {"", 0x67, 0x67},  // 116
    {"Left", 0x50, 0x50},  // 117
    {"Home", 0x4A, 0x4A},  // 118
    {"End", 0x4D, 0x4D},  // 119
    {"", 0x00, 0x00},  // 120
    {"LShift", 0xE1, 0xE1},  // 121
    {"RShift", 0xE5, 0xE5},  // 122
    {"NoConv", 0x8B, 0x8B},  // 123
    {"Win", 0xE7, 0xE7},  // 124
    {"Fn", 0xAC, 0xAC},  // 125
    {"", 0x88, 0x88},  // 126
    {"", 0x00, 0x00},  // 127
}};
// Rows of kKeyRows cut this list, so its order is also the order in which the per-key map is
// drawn.
constexpr std::array<KeyInfo, Pl3Model::kKeys> kKeyInfo = {{
    {"Esc", 11},
    {"F1", 22},
    {"F2", 30},
    {"F3", 25},
    {"F4", 27},
    {"F5", 7},
    {"F6", 51},
    {"F7", 57},
    {"F8", 62},
    {"F9", 86},
    {"F10", 87},
    {"F11", 83},
    {"F12", 85},
    {"PrtSc", 79},
    {"ScrLk", 72},
    {"Pause", 0},
    {"`", 14},
    {"1", 15},
    {"2", 23},
    {"3", 31},
    {"4", 39},
    {"5", 38},
    {"6", 46},
    {"7", 47},
    {"8", 55},
    {"9", 63},
    {"0", 71},
    {"-", 70},
    {"=", 54},
    {"Bksp", 81},
    {"Ins", 102},
    {"Home", 118},
    {"PgUp", 110},
    {"NumLk", 92},
    {"N/", 100},
    {"N*", 108},
    {"N-", 109},
    {"Tab", 9},
    {"Q", 8},
    {"W", 16},
    {"E", 24},
    {"R", 32},
    {"T", 33},
    {"Y", 41},
    {"U", 40},
    {"I", 48},
    {"O", 56},
    {"P", 64},
    {"[", 65},
    {"]", 49},
    {"\\", 82},
    {"Del", 94},
    {"End", 119},
    {"PgDn", 111},
    {"N7", 88},
    {"N8", 96},
    {"N9", 104},
    {"N+", 112},
    {"Caps", 17},
    {"A", 10},
    {"S", 18},
    {"D", 26},
    {"F", 34},
    {"G", 35},
    {"H", 43},
    {"J", 42},
    {"K", 50},
    {"L", 58},
    {";", 66},
    {"'", 67},
    {"Enter", 84},
    {"N4", 89},
    {"N5", 97},
    {"N6", 105},
    {"LShift", 121},
    {"Z", 12},
    {"X", 20},
    {"C", 28},
    {"V", 36},
    {"B", 37},
    {"N", 45},
    {"M", 44},
    {",", 52},
    {".", 60},
    {"/", 69},
    {"RShift", 122},
    {"Up", 115},
    {"N1", 90},
    {"N2", 98},
    {"N3", 106},
    {"NEnter", 114},
    {"LCtrl", 6},
    {"Win", 124},
    {"LAlt", 75},
    {"Space", 91},
    {"RAlt", 77},
    {"Fn", 125},
    {"Menu", 61},
    {"RCtrl", 4},
    {"Left", 117},
    {"Down", 93},
    {"Right", 101},
    {"N0", 99},
    {"N.", 107},
    {"#~", 68},
    {"\\|", 19},
    {"Kanji", -1},
    {"Intl61", -1},
    {"Intl26", -1},
    {"Intl58", -1},
    {"Intl60", -1},
    {"NoConv", 123},
    {"Conv", 21},
    {"Intl30", -1},
}};
// Indexed by LED number c. That number is the colour's offset within each 256-byte plane of the
// per-key pages. kNone entries are still shown by the effect list when their effect or speed bytes
// are non-zero.
constexpr std::array<LedInfo, Pl3Model::kLeds> kLedInfo = {{
    {LedKind::kKey, 5}, {LedKind::kKey, 22}, {LedKind::kKey, 43}, {LedKind::kKey, 64}, {LedKind::kKey, 80}, {LedKind::kKey, 6},
    {LedKind::kKey, 23}, {LedKind::kNone, 0}, {LedKind::kBar, 0}, {LedKind::kBar, 16}, {LedKind::kKey, 3}, {LedKind::kKey, 20},
    {LedKind::kKey, 41}, {LedKind::kKey, 63}, {LedKind::kKey, 79}, {LedKind::kKey, 4}, {LedKind::kKey, 21}, {LedKind::kKey, 42},
    {LedKind::kBar, 1}, {LedKind::kBar, 17}, {LedKind::kKey, 2}, {LedKind::kKey, 19}, {LedKind::kKey, 40}, {LedKind::kKey, 61},
    {LedKind::kKey, 78}, {LedKind::kKey, 94}, {LedKind::kKey, 77}, {LedKind::kKey, 62}, {LedKind::kBar, 2}, {LedKind::kBar, 18},
    {LedKind::kKey, 1}, {LedKind::kKey, 18}, {LedKind::kKey, 39}, {LedKind::kKey, 60}, {LedKind::kKey, 75}, {LedKind::kKey, 93},
    {LedKind::kKey, 76}, {LedKind::kNone, 0}, {LedKind::kBar, 3}, {LedKind::kNone, 0}, {LedKind::kBar, 32}, {LedKind::kKey, 17},
    {LedKind::kKey, 38}, {LedKind::kKey, 59}, {LedKind::kKey, 105}, {LedKind::kKey, 92}, {LedKind::kBar, 19}, {LedKind::kNone, 0},
    {LedKind::kBar, 4}, {LedKind::kBar, 20}, {LedKind::kKey, 0}, {LedKind::kKey, 16}, {LedKind::kKey, 37}, {LedKind::kKey, 58},
    {LedKind::kKey, 74}, {LedKind::kKey, 91}, {LedKind::kNone, 0}, {LedKind::kNone, 0}, {LedKind::kBar, 5}, {LedKind::kBar, 21},
    {LedKind::kKey, 12}, {LedKind::kNone, 0}, {LedKind::kKey, 50}, {LedKind::kKey, 104}, {LedKind::kKey, 70}, {LedKind::kKey, 13},
    {LedKind::kKey, 29}, {LedKind::kKey, 30}, {LedKind::kBar, 6}, {LedKind::kBar, 22}, {LedKind::kKey, 10}, {LedKind::kKey, 28},
    {LedKind::kKey, 48}, {LedKind::kKey, 69}, {LedKind::kKey, 98}, {LedKind::kKey, 11}, {LedKind::kKey, 49}, {LedKind::kKey, 85},
    {LedKind::kBar, 7}, {LedKind::kBar, 23}, {LedKind::kKey, 27}, {LedKind::kKey, 47}, {LedKind::kKey, 68}, {LedKind::kNone, 0},
    {LedKind::kKey, 84}, {LedKind::kKey, 9}, {LedKind::kKey, 97}, {LedKind::kKey, 96}, {LedKind::kBar, 8}, {LedKind::kBar, 24},
    {LedKind::kKey, 26}, {LedKind::kKey, 45}, {LedKind::kKey, 66}, {LedKind::kKey, 67}, {LedKind::kKey, 82}, {LedKind::kKey, 83},
    {LedKind::kKey, 46}, {LedKind::kKey, 95}, {LedKind::kBar, 9}, {LedKind::kBar, 25}, {LedKind::kKey, 7}, {LedKind::kKey, 24},
    {LedKind::kKey, 44}, {LedKind::kKey, 65}, {LedKind::kKey, 81}, {LedKind::kKey, 8}, {LedKind::kKey, 25}, {LedKind::kNone, 0},
    {LedKind::kBar, 10}, {LedKind::kBar, 26}, {LedKind::kKey, 14}, {LedKind::kKey, 53}, {LedKind::kKey, 51}, {LedKind::kKey, 33},
    {LedKind::kKey, 52}, {LedKind::kKey, 15}, {LedKind::kKey, 31}, {LedKind::kKey, 32}, {LedKind::kNone, 0}, {LedKind::kBar, 27},
    {LedKind::kBar, 29}, {LedKind::kKey, 88}, {LedKind::kKey, 34}, {LedKind::kNone, 0}, {LedKind::kKey, 72}, {LedKind::kHot, 0},
    {LedKind::kHot, 1}, {LedKind::kKey, 55}, {LedKind::kBar, 12}, {LedKind::kBar, 28}, {LedKind::kNone, 0}, {LedKind::kNone, 0},
    {LedKind::kKey, 36}, {LedKind::kBar, 33}, {LedKind::kKey, 90}, {LedKind::kHot, 3}, {LedKind::kNone, 0}, {LedKind::kKey, 57},
    {LedKind::kBar, 13}, {LedKind::kNone, 0}, {LedKind::kNone, 0}, {LedKind::kKey, 89}, {LedKind::kKey, 35}, {LedKind::kBar, 30},
    {LedKind::kKey, 73}, {LedKind::kHot, 2}, {LedKind::kKey, 103}, {LedKind::kKey, 56}, {LedKind::kBar, 14}, {LedKind::kNone, 0},
    {LedKind::kKey, 86}, {LedKind::kKey, 87}, {LedKind::kKey, 100}, {LedKind::kKey, 101}, {LedKind::kKey, 71}, {LedKind::kKey, 99},
    {LedKind::kKey, 102}, {LedKind::kKey, 54}, {LedKind::kBar, 15}, {LedKind::kBar, 11},
}};

// The key map the description draws: rows of key positions.
constexpr std::array<std::pair<size_t, size_t>, 7> kKeyRows = {{
    {0, 16}, {16, 37}, {37, 58}, {58, 74}, {74, 91}, {91, 104}, {104, 114},
}};

// The first byte goes lowest. Hex, Block and Label print the low byte first, so b0 is shown as
// red.
uint32_t Colour(uint8_t b0, uint8_t b1, uint8_t b2) { return b0 | (uint32_t{b1} << 8) | (uint32_t{b2} << 16); }

// "#RRGGBB" needs exactly 7 characters and the terminator, which is the size of buf.
std::string Hex(uint32_t colour) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%02X%02X%02X", colour & 0xFF, (colour >> 8) & 0xFF, (colour >> 16) & 0xFF);
  return buf;
}

// A block in the colour (24-bit ANSI foreground), then the colour reset.
std::string Block(uint32_t colour) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "\x1b[38;2;%u;%u;%um\u2588\x1b[0m", colour & 0xFF, (colour >> 8) & 0xFF,
                (colour >> 16) & 0xFF);
  return buf;
}

// A label on the colour (24-bit ANSI background), in black or white, whichever reads better.
std::string Label(const std::string& text, uint32_t colour) {
  // Weighs the channels by 299/587/114 and compares the sum with 128 × 1000. Yellow (255,255,0)
  // gives 225930 and gets black text (code 30). Blue (0,0,255) gives 29070 and gets bright white
  // (code 97).
  const uint32_t r = colour & 0xFF, g = (colour >> 8) & 0xFF, b = (colour >> 16) & 0xFF;
  const bool light = r * 299 + g * 587 + b * 114 > 128000;
  char buf[48];
  std::snprintf(buf, sizeof buf, "\x1b[48;2;%u;%u;%um\x1b[%dm", r, g, b, light ? 30 : 97);
  return buf + text + "\x1b[0m";
}

// Blocks of the colours, then the colours as runs ("#FF0000 x4").
std::string Strip(const std::vector<uint32_t>& colours) {
  std::string blocks, runs;
  for (uint32_t c : colours) blocks += Block(c);
  // Groups equal neighbours into runs. For example, four reds and then one blue print " #FF0000 x4
  // #0000FF", and a run of one has no count.
  for (size_t i = 0; i < colours.size();) {
    size_t j = i + 1;
    while (j < colours.size() && colours[j] == colours[i]) ++j;
    runs += " " + Hex(colours[i]) + (j - i > 1 ? " x" + std::to_string(j - i) : "");
    i = j;
  }
  return blocks + runs;
}

}  // namespace

// A page too short for the repeat count decodes as an empty macro with repeat 0. The repeat count
// is big-endian in bytes kData, kData+1.
Pl3Macro DecodePl3MacroPage(std::span<const uint8_t> page) {
  Pl3Macro macro;
  if (page.size() < kData + 2) return macro;
  macro.repeat = static_cast<uint16_t>(page[kData] << 8 | page[kData + 1]);
  // Events are triples (flags, ticks, key) from byte kData + 2. The first all-zero triple ends the
  // list, and so does a triple cut short by the end of the page. For example, 0x80, 5, 0x04
  // decodes as a press of 0x04 after 100 ms.
  for (size_t at = kData + 2; at + 3 <= page.size(); at += 3) {
    const uint8_t flags = page[at], ticks = page[at + 1], key = page[at + 2];
    if (flags == 0 && ticks == 0 && key == 0) break;
    macro.events.push_back({(flags & kPressFlag) != 0, key, ticks * kTickMs});
  }
  return macro;
}

Pl3Model::Pl3Model() { PowerOn(); }

// Forgets every written profile and any queued read or input report, and selects profile 1. The
// language byte is left as it was set.
void Pl3Model::PowerOn() {
  profiles_.clear();
  selected_ = 1;
  pending_ = PendingRead::kNone;
  faults_.Clear();
  counters_ = Counters{};
  outbox_.clear();
}

std::optional<uint8_t> Pl3Model::SlotOfKey(size_t keyId) {
  if (keyId < 1 || keyId > kKeys || kKeyInfo[keyId - 1].slot < 0) return std::nullopt;
  return static_cast<uint8_t>(kKeyInfo[keyId - 1].slot);
}

std::string_view Pl3Model::KeyName(size_t keyId) {
  return keyId >= 1 && keyId <= kKeys ? kKeyInfo[keyId - 1].name : "";
}

uint8_t Pl3Model::FactoryCode(size_t slot) { return slot < kSlots ? kSlotInfo[slot].code : 0; }

uint8_t Pl3Model::FactoryFnCode(size_t slot) { return slot < kSlots ? kSlotInfo[slot].fnCode : 0; }

// Scans all LEDs for key LEDs at position keyId - 1. For Esc (KeyID 1, position 0) this finds LED
// 50. Describe colours a key by the first LED found.
std::vector<size_t> Pl3Model::LedsOfKey(size_t keyId) {
  std::vector<size_t> leds;
  for (size_t c = 0; c < kLeds; ++c) {
    if (kLedInfo[c].kind == LedKind::kKey && kLedInfo[c].index + 1u == keyId) leds.push_back(c);
  }
  return leds;
}

// A written profile is returned as stored. Otherwise the factory state is built: keys and zones
// pages with report id, command and profile number in bytes 0..2, both key layers from kSlotInfo,
// and the factory layout byte in the zones page.
Pl3Model::Profile Pl3Model::ProfileState(uint8_t number) const {
  if (auto found = profiles_.find(number); found != profiles_.end()) return found->second;
  Profile profile;
  profile.keys[0] = profile.zones[0] = kReportId;
  profile.keys[1] = 0x04;
  profile.zones[1] = 0x02;
  profile.keys[2] = profile.zones[2] = number;
  for (size_t slot = 0; slot < kSlots; ++slot) {
    profile.keys[kData + slot] = kSlotInfo[slot].code;
    profile.keys[kFnLayer + slot] = kSlotInfo[slot].fnCode;
  }
  profile.zones[kLayoutByte] = kFactoryLayoutByte;
  return profile;
}

// The first write to a profile starts from its factory state. A profile that only got a strip page
// therefore still has its factory keys and zones.
Pl3Model::Profile& Pl3Model::Written(uint8_t number) {
  auto found = profiles_.find(number);
  if (found == profiles_.end()) found = profiles_.emplace(number, ProfileState(number)).first;
  return found->second;
}

std::vector<uint8_t> Pl3Model::WrittenProfiles() const {
  std::vector<uint8_t> out;
  for (const auto& [number, profile] : profiles_) out.push_back(number);
  return out;
}

bool Pl3Model::WriteReport(std::span<const uint8_t> bytes) {
  auto refuse = [&] {
    ++counters_.refused;
    return false;
  };
  // The length and report id are checked before anything else, and every refusal is counted.
  if (bytes.size() != kReportLength || bytes[0] != kReportId) return refuse();
  const uint8_t command = bytes[1];
  const uint8_t profile = bytes[2];
  const uint8_t page = bytes[3];
  // The reset comes before the profile range check, because its profile byte 0xFF lies outside
  // 1..kLastProfile and would be refused otherwise.
  if (command == 0x01 && profile == kReset) {
    ++counters_.resets;
    return true;
  }
  // A settings read request is taken whatever its profile byte holds.
  if (command == 0x81) {
    pending_ = PendingRead::kSettings;
    return true;
  }
  if (profile == 0 || profile > kLastProfile) return refuse();
  // Stores the whole report, header bytes included, which is why the getters read data from kData.
  auto store = [&](Page& into) { std::copy(bytes.begin(), bytes.end(), into.begin()); };
  switch (command) {
    case 0x01:
      selected_ = profile;
      ++counters_.selects;
      return true;
    case 0x82:
      pending_ = PendingRead::kZones;
      pendingProfile_ = profile;
      return true;
    case 0x04:
      store(Written(profile).keys);
      ++counters_.keyWrites;
      return true;
    case 0x05:
      if (page >= kSlots) return refuse();
      store(Written(profile).macros[page]);
      ++counters_.macroWrites;
      return true;
    case 0x02: {
      if (page != 0) return refuse();
      Page& zones = Written(profile).zones;
      // Compares against the stored page, which on the first write is the factory one. A write
      // that keeps the factory layout byte is not counted as a change.
      if (bytes[kLayoutByte] != zones[kLayoutByte]) ++counters_.layoutByteChanged;
      store(zones);
      break;
    }
    case 0x06:
      if (page != 0) return refuse();
      store(Written(profile).strip);
      break;
    case 0x07:
      if (page >= 3) return refuse();
      store(Written(profile).planes[page]);
      break;
    case 0x08:
      if (page >= 5) return refuse();
      store(Written(profile).perKey[page]);
      break;
    default:
      return refuse();
  }
  // Only the zones, strip, plane and per-key pages reach here, so select, key and macro writes are
  // not counted as lighting.
  ++counters_.lightingWrites;
  return true;
}

// A read request is used up by the first read after it. A second read without a new request has no
// reply to give.
std::optional<std::vector<uint8_t>> Pl3Model::ReadReport(size_t length) {
  const PendingRead pending = pending_;
  pending_ = PendingRead::kNone;
  std::optional<std::vector<uint8_t>> reply;
  if (pending == PendingRead::kZones) {
    // The zones reply is the stored page, or the factory one, with the read command and the
    // profile in bytes 1 and 2.
    const Page zones = ProfileState(pendingProfile_).zones;
    reply.emplace(zones.begin(), zones.end());
    (*reply)[1] = 0x82;
    (*reply)[2] = pendingProfile_;
  } else if (pending == PendingRead::kSettings) {
    reply.emplace(kReportLength, 0);
    (*reply)[1] = 0x81;
    (*reply)[kLanguageByte] = language_;
  }
  if (reply) (*reply)[0] = kReportId;
  // The reply, or nothing, goes to faults_ together with the requested length and both read
  // counters, and faults_ gives the answer returned.
  return faults_.Answer(std::move(reply), length, counters_.reads, counters_.failedReads);
}

void Pl3Model::FailReads(uint32_t count) { faults_.FailReads(count); }

void Pl3Model::ShortReads(uint32_t count, size_t length) { faults_.ShortReads(count, length); }

void Pl3Model::SetLanguageByte(uint8_t value) { language_ = value; }

// A key reaches the agent only when the selected profile maps its normal layer to kToAgent. No
// factory code in kSlotInfo equals kToAgent, so on an unwritten profile every press returns false.
// The queued report carries the key's slot.
bool Pl3Model::PressKey(size_t keyId) {
  const std::optional<uint8_t> slot = SlotOfKey(keyId);
  if (!slot || NormalCode(selected_, *slot) != kToAgent) return false;
  outbox_.push_back({0x00, 0x02, 0x02, 0x0A, *slot, 0x01, 0x00, 0x00});
  return true;
}

// The new profile number goes in the last byte of the queued report.
bool Pl3Model::ChooseProfile(uint8_t number) {
  if (number == 0 || number > kLastProfile) return false;
  selected_ = number;
  outbox_.push_back({0x00, 0x02, 0x03, 0x2E, 0x00, 0x00, 0x01, number});
  return true;
}

std::vector<Pl3Model::InputReport> Pl3Model::TakeInputReports() {
  std::vector<InputReport> out;
  out.swap(outbox_);
  return out;
}

// Builds the profile's state for each call, so an unwritten profile answers with its factory code.
uint8_t Pl3Model::NormalCode(uint8_t profile, size_t slot) const {
  return slot < kSlots ? ProfileState(profile).keys[kData + slot] : 0;
}

uint8_t Pl3Model::FnCode(uint8_t profile, size_t slot) const {
  return slot < kSlots ? ProfileState(profile).keys[kFnLayer + slot] : 0;
}

uint32_t Pl3Model::LedColour(uint8_t profile, size_t led) const {
  if (led >= kLeds) return 0;
  const Profile state = ProfileState(profile);
  // Per-key block K: planes of 256 bytes, K[c], K[256 + c], K[512 + c]; block n is page 8, n.
  auto k = [&](size_t at) { return state.perKey[at / 256][kData + at % 256]; };
  return Colour(k(led), k(256 + led), k(512 + led));
}

uint32_t Pl3Model::BarColour(uint8_t profile, size_t led) const {
  if (led >= kBarLeds) return 0;
  const Page strip = ProfileState(profile).strip;
  // The strip page holds the bar LEDs as three runs of kBarLeds bytes (first, second, third colour
  // byte), and the strip LEDs as three such runs after them.
  return Colour(strip[kData + led], strip[kData + kBarLeds + led], strip[kData + 2 * kBarLeds + led]);
}

uint32_t Pl3Model::StripColour(uint8_t profile, size_t led) const {
  if (led >= kStripLeds) return 0;
  const Page strip = ProfileState(profile).strip;
  constexpr size_t at = kData + 3 * kBarLeds;
  return Colour(strip[at + led], strip[at + kStripLeds + led], strip[at + 2 * kStripLeds + led]);
}

uint8_t Pl3Model::ZoneByte(uint8_t profile, size_t z) const {
  // z counts from 1: z = 1 is byte kData of the zones page. Outside 1..kReportLength - kData it
  // gives 0.
  return z >= 1 && z <= kReportLength - kData ? ProfileState(profile).zones[kData - 1 + z] : 0;
}

std::string Pl3Model::Describe() const {
  std::string out;
  char line[256];
  // Each piece is formatted into the 256-byte line, so a longer piece would be cut short there.
  auto add = [&](const char* format, auto... args) {
    std::snprintf(line, sizeof line, format, args...);
    out += line;
  };
  const uint8_t p = selected_;
  const Profile state = ProfileState(p);
  add("profile %u selected; written:", p);
  for (uint8_t number : WrittenProfiles()) add(" %u", number);
  add("; layout language byte %u (%s)\n", language_, language_ == 1 ? "Spanish" : "English");

  auto z = [&](size_t index) { return ZoneByte(p, index); };
  add("keyboard: N-key %u, repeat rate %u, mode byte %u, game mode %u%u%u%u, page 2 byte 11 0x%02X%s\n", z(1), z(2),
      z(3), z(228), z(229), z(230), z(231), state.zones[kLayoutByte],
      state.zones[kLayoutByte] == kFactoryLayoutByte ? "" : " (changed)");
  // Direction and speed positions of zones 1..8; colour blocks of zones 2 and 4..9.
  constexpr std::array<size_t, 11> kDirection = {5, 6, 7, 232, 8, 0, 0, 0, 0, 0, 0};
  constexpr std::array<size_t, 11> kSpeed = {9, 10, 11, 12, 13, 14, 15, 16, 0, 0, 0};
  constexpr std::array<size_t, 11> kBlock = {0, 28, 0, 55, 82, 109, 136, 163, 190, 0, 0};
  // Zone z has its brightness at z(16 + z) and its colour count at z(216 + z). Entries of 0 in the
  // three tables mean the zone has no such field.
  for (size_t zone = 1; zone <= 11; ++zone) {
    add("zone %2zu: brightness %u, colours %u", zone, z(16 + zone), z(216 + zone));
    if (kDirection[zone - 1]) add(", direction code %u", z(kDirection[zone - 1]));
    if (kSpeed[zone - 1]) add(", speed code %u", z(kSpeed[zone - 1]));
    if (kBlock[zone - 1]) {
      std::vector<uint32_t> colours;
      const size_t q = kBlock[zone - 1];
      // A block holds three runs of nine bytes, and colour k is taken from bytes q+k, q+9+k and
      // q+18+k. At most nine colours are shown, whatever the count byte says.
      for (size_t k = 0; k < std::min<size_t>(z(216 + zone), 9); ++k) colours.push_back(Colour(z(q + k), z(q + 9 + k), z(q + 18 + k)));
      if (!colours.empty()) out += ": " + Strip(colours);
    }
    out += "\n";
  }

  std::vector<uint32_t> bar, strip;
  for (size_t i = 0; i < kBarLeds; ++i) bar.push_back(BarColour(p, i));
  for (size_t i = 0; i < kStripLeds; ++i) strip.push_back(StripColour(p, i));
  out += "light bar: " + Strip(bar) + "\n";
  out += "strip:     " + Strip(strip) + "\n";
  // The all-keys colour is the first data byte of each of the three plane pages.
  const uint32_t all = Colour(state.planes[0][kData], state.planes[1][kData], state.planes[2][kData]);
  out += "all keys:  " + Strip({all}) + "\n";

  out += "per-key colours:\n";
  for (const auto& [first, end] : kKeyRows) {
    out += " ";
    for (size_t position = first; position < end; ++position) {
      const std::vector<size_t> leds = LedsOfKey(position + 1);
      const std::string name = kKeyInfo[position].name;
      // A key with no LED is printed plain; any other key gets the colour of its first LED.
      out += " " + (leds.empty() ? name : Label(name, LedColour(p, leds.front())));
    }
    out += "\n";
  }
  std::vector<uint32_t> barKeys, hotKeys(4);
  for (size_t c = 0; c < kLeds; ++c) {
    if (kLedInfo[c].kind == LedKind::kBar) barKeys.push_back(LedColour(p, c));
    // hotKeys has four places, indexed by hot-key number, so a hot key with no LED shows as colour
    // 0.
    if (kLedInfo[c].kind == LedKind::kHot) hotKeys[kLedInfo[c].index] = LedColour(p, c);
  }
  out += "  bar LEDs " + Strip(barKeys) + "\n  hot keys " + Strip(hotKeys) + "\n";
  std::string effects;
  for (size_t c = 0; c < kLeds; ++c) {
    auto k = [&](size_t at) { return state.perKey[at / 256][kData + at % 256]; };
    // Effect and speed codes sit at per-key offsets 768 + c and 1082 + c. An LED is listed only
    // when one of them is non-zero.
    if (k(768 + c) == 0 && k(1082 + c) == 0) continue;
    const LedInfo& info = kLedInfo[c];
    const std::string name = info.kind == LedKind::kKey   ? kKeyInfo[info.index].name
                             : info.kind == LedKind::kBar ? "bar" + std::to_string(info.index)
                                                          : "hot" + std::to_string(info.index);
    effects += " " + name + " " + std::to_string(k(768 + c)) + "/" + std::to_string(k(1082 + c));
  }
  out += "  effect/speed code:" + (effects.empty() ? std::string(" none") : effects) + "\n";

  out += "keys (normal/Fn code, * not the factory's):\n";
  size_t shown = 0;
  for (size_t position = 0; position < kKeys; ++position) {
    if (kKeyInfo[position].slot < 0) continue;
    const size_t slot = static_cast<size_t>(kKeyInfo[position].slot);
    const uint8_t normal = state.keys[kData + slot], fn = state.keys[kFnLayer + slot];
    const bool changed = normal != kSlotInfo[slot].code || fn != kSlotInfo[slot].fnCode;
    // Nine keys a line. A star marks a key whose normal or Fn code differs from the factory code,
    // and the trailing space of a full line is dropped.
    add("%s %-6s %02X/%02X%s", shown % 9 == 0 ? " " : "", kKeyInfo[position].name, normal, fn, changed ? "*" : " ");
    if (++shown % 9 == 0) {
      if (out.back() == ' ') out.pop_back();
      out += "\n";
    }
  }
  if (shown % 9 != 0) {
    if (out.back() == ' ') out.pop_back();
    out += "\n";
  }

  // Only macro slots that were written are listed. WriteReport keeps their slot below kSlots, so
  // kSlotInfo[slot] stays in range.
  for (const auto& [slot, page] : state.macros) {
    const Pl3Macro macro = DecodePl3MacroPage(page);
    add("macro slot %u (%s), repeat %u:", slot, kSlotInfo[slot].key, macro.repeat);
    if (macro.events.empty()) out += " empty";
    for (const Pl3MacroEvent& e : macro.events) {
      if (e.delayMs != 0) add(" wait %u ms,", static_cast<unsigned>(e.delayMs));
      add(" %s %02X,", e.press ? "press" : "release", e.key);
    }
    // Drops the comma after the last event, so each macro line ends cleanly.
    if (out.back() == ',') out.pop_back();
    out += "\n";
  }
  const Counters& c = counters_;
  add("requests: %u select, %u reset; writes: %u keys, %u macro, %u lighting; reads %u, failed %u; refused %u\n",
      c.selects, c.resets, c.keyWrites, c.macroWrites, c.lightingWrites, c.reads, c.failedReads, c.refused);
  return out;
}

}  // namespace qm::hid
