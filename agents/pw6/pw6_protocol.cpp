/*
 * Builds the second mouse's report pages from profile records. Macro pages pack key presses and
 * delays into three-byte elements, and button records become four-byte entries at a slot chosen by
 * the button's device code. The settings and lighting pages are patched in place over a page
 * already read from the device. ModeRow gives every lighting function one guarded view of the
 * record's current mode, so a Mode outside the table reads as zeros instead of indexing out of
 * range. Macros a button needs are returned alongside its entry so the caller can write them
 * before the settings page, and input reports are matched against two fixed byte patterns.
 */
#include "agents/pw6/pw6_protocol.h"

#include <algorithm>

#include "agents/core/input_dump.h"

namespace qm::pw6 {
namespace {

// Entries of the settings page.
constexpr uint8_t kEntryMacro = 0x53;                       // 0x53, 0, 0, n: plays macro slot n
// An all-zero entry, written for a button whose function is Off.
constexpr Entry kEntryOff = {0, 0, 0, 0};
constexpr uint8_t kEntryKey = 0x00;                          // 0, usage, 0, 0

// Macro stream layout.
constexpr size_t kStreamKind = 1;      // M[1]: 1, or 2 for table macro 8
constexpr size_t kFirstElement = 2;
constexpr size_t kElementBytes = 3;
constexpr uint8_t kMacroEventRelease = 1;  // MacroData event type without the key-down flag

// Settings page values.
constexpr uint8_t kNoLightingFoundCode = 5;
// Mode 7 is sent as its own code, while Mode 8 sends the record's SubMode instead of a code of its
// own.
constexpr uint8_t kModeSeven = 7;
constexpr uint8_t kModeBySubMode = 8;
constexpr std::array<uint8_t, 4> kPollingCodes = {8, 4, 2, 1};

// Lighting page offsets.
constexpr size_t kSpeedPeriod = 8;        // five bytes
constexpr size_t kSpeedPeriodBytes = 5;
constexpr size_t kDirection = 13;         // three bytes
constexpr size_t kLedColours = 16;        // 20 triplets
constexpr size_t kColourTables = 76;      // the nine colours, four times
constexpr size_t kColourTableCopies = 4;
// Starts right after the fourth colour table: 76 + 4 × 27 = 184, and 20 triplets end at 243, where
// the first-colour run begins.
constexpr size_t kRecordWords = 184;      // 20 triplets of the record's words
constexpr size_t kRecordWordCount = 20;
// Six triplets fill 244..261; the colour's red and green then go to the page's last two bytes, 262
// and 263.
constexpr size_t kFirstColourRun = 244;   // the first colour six times, then its red and green
constexpr size_t kFirstColourCopies = 6;
constexpr size_t kPage1Blue = 8;
// Thirteen triplets from byte 9 end at 47, just before the cleared run 48..67.
constexpr size_t kPage1FirstColours = 9;  // 13 triplets
constexpr size_t kPage1FirstColourCopies = 13;
constexpr size_t kPage1Cleared = 48;      // 48..67
constexpr size_t kPage1ClearedBytes = 20;
// Reds at 68..76, greens at 77..85 and blues at 86..94, one byte per colour for the nine colours,
// then the marker at 95.
constexpr size_t kPage1Reds = 68;
constexpr size_t kPage1Greens = 77;
constexpr size_t kPage1Blues = 86;
constexpr size_t kPage1Marker = 95;
constexpr uint8_t kPage1MarkerValue = 12;
constexpr size_t kPage1Count = 96;
// g_pw6SpeedPeriods has rows only for mode rows 0..4; any later row reads as period 0.
constexpr size_t kSpeedPeriodRows = 5;

// The record's fields in stored order, counted in 32-bit words from ColorAdded[0][0].
constexpr size_t kColourWords = kDeviceModes * kDeviceColours;
// Each mode's ControlData is read as whole 32-bit words, so its byte count must divide by four, as
// the assert checks.
constexpr size_t kControlWordsPerMode = kDeviceControlBytes / 4;
static_assert(kDeviceControlBytes % 4 == 0);

// The mode's row of a lighting record, or an empty row for a Mode outside 1..7.
class ModeRow {
 public:
  // Holds a reference to the record, so a ModeRow must not outlive the lighting data it was built
  // from.
  explicit ModeRow(const DEVICE_LIGHTING_DATA& lighting) : lighting_(lighting), m_(ModeOf(lighting)) {}
  bool exists() const { return m_.has_value(); }
  size_t index() const { return *m_; }
  // Colour indexes past the stored colours also read 0, so LED maps and loops may ask for any
  // index.
  uint32_t Colour(size_t k) const { return m_ && k < kDeviceColours ? lighting_.ColorAdded[*m_][k] : 0; }
  int32_t Count() const { return m_ ? lighting_.ColorCount[*m_] : 0; }
  uint8_t Brightness() const { return m_ ? lighting_.Brightness[*m_] : 0; }
  uint8_t Direction() const { return m_ ? lighting_.Direction[*m_] : 0; }
  uint8_t Speed() const { return m_ ? lighting_.Speed[*m_] : 0; }

 private:
  static std::optional<size_t> ModeOf(const DEVICE_LIGHTING_DATA& lighting) {
    if (lighting.Mode < 1 || lighting.Mode > kDeviceModes) return std::nullopt;
    // Mode counts from 1 in the record but rows count from 0: Mode 3 reads row 2.
    return size_t{lighting.Mode} - 1;
  }
  const DEVICE_LIGHTING_DATA& lighting_;
  std::optional<size_t> m_;
};

// Low, middle and high byte of a colour (red, green, blue).
void PutTriplet(Page& page, size_t at, uint32_t colour) {
  // The word's top byte is not written, so any bits above the low 24 are lost.
  page[at] = static_cast<uint8_t>(colour);
  page[at + 1] = static_cast<uint8_t>(colour >> 8);
  page[at + 2] = static_cast<uint8_t>(colour >> 16);
}

// Writes only bytes 0..2; byte 3 stays as read unless the caller sets it, as the lighting pages
// do.
void SetHeader(Page& page, uint8_t command, uint8_t arg2) {
  page[0] = kReportId;
  page[1] = command;
  page[2] = arg2;
}

// The count the device knows (0..10), or nothing.
std::optional<uint8_t> DeviceColourCount(const ModeRow& row) {
  // A negative or above-ten count gives nothing, so the page keeps the count it was read with; an
  // empty row gives 0, which is written.
  const int32_t count = row.Count();
  if (count < 0 || count > kMaxLedColours) return std::nullopt;
  return static_cast<uint8_t>(count);
}

// A macro page: usages pressed in order, then released in the same order.
std::optional<Page> MacroPage(int64_t button, uint8_t kind, std::span<const uint8_t> usages) {
  // A button outside 1..10 gives no page at all, before anything is built.
  const std::optional<uint8_t> slot = MacroSlot(button);
  if (!slot) return std::nullopt;
  Page page = Command(kCmdMacro, 1, *slot);
  page[kDataOffset + kStreamKind] = kind;
  size_t at = kDataOffset + kFirstElement;
  // Two passes over the same usages: first every key down with bit 7 set, then every key released
  // in the same order, with the delay bytes left 0. For usages a and b the elements from M[2] are
  // 0x80,0,a; 0x80,0,b; 0,0,a; 0,0,b.
  for (uint8_t flag : {kMacroKeyDown, uint8_t{0}}) {
    for (uint8_t usage : usages) {
      page[at] = flag;
      page[at + 2] = usage;
      at += kElementBytes;
    }
  }
  return page;
}

// Slot restoreId - 1 is the slot MacroSlot gives the same button, so the entry plays the macro
// uploaded for it.
Entry MacroEntry(int32_t restoreId) { return {kEntryMacro, 0, 0, static_cast<uint8_t>(restoreId - 1)}; }

}  // namespace

const std::array<Entry, kButtons> g_pw6DefaultButtons = {{
    {0x02, 0xF0, 0x00, 0x00},
    {0x02, 0xF2, 0x00, 0x02},
    {0x02, 0xF1, 0x00, 0x01},
    {0x71, 0xF0, 0x00, 0x00},
    {0x02, 0xF9, 0x00, 0x04},
    {0x02, 0xF8, 0x00, 0x03},
    {0x02, 0x00, 0x00, 0x00},
    {0x02, 0x00, 0x00, 0x00},
    {0x02, 0xF4, 0x00, 0x00},
    {0x02, 0xF3, 0x00, 0x00},
}};

const std::array<std::array<uint8_t, 9>, 5> g_pw6SpeedPeriods = {{
    {240, 150, 90, 60, 30, 20, 10, 5, 2},
    {240, 150, 90, 60, 30, 20, 10, 5, 2},
    {60, 30, 15, 5, 2, 0, 0, 0, 0},
    {30, 15, 8, 5, 2, 0, 0, 0, 0},
    {60, 40, 20, 10, 5, 0, 0, 0, 0},
}};

const std::array<std::array<uint8_t, 10>, 9> g_pw6LedColourMap = {{
    {10, 10},
    {7, 7, 6},
    {5, 5, 5, 5},
    {4, 4, 4, 4, 4},
    {4, 4, 3, 3, 3, 3},
    {3, 3, 3, 3, 3, 3, 2},
    {3, 3, 3, 3, 2, 2, 2, 2},
    {3, 3, 2, 2, 2, 2, 2, 2, 2},
    {20},
}};

std::optional<std::array<uint8_t, kLeds>> LedColours(int32_t colourCount) {
  if (colourCount < kMinLedColours || colourCount > kMaxLedColours) return std::nullopt;
  std::array<uint8_t, kLeds> leds{};
  size_t led = 0;
  // Row colourCount - 2 lists, per colour index, how many LEDs that colour covers; zero entries
  // add none. For count 3 the row 7, 7, 6 gives LEDs 0..6 colour 0, 7..13 colour 1 and 14..19
  // colour 2. For count 10 the row is just 20, so every LED takes colour 0.
  const auto& row = g_pw6LedColourMap[static_cast<size_t>(colourCount - kMinLedColours)];
  for (size_t colour = 0; colour < row.size(); ++colour) {
    // The led < kLeds bound keeps a row summing past 20 from writing out of range.
    for (uint8_t n = 0; n < row[colour] && led < kLeds; ++n) leds[led++] = static_cast<uint8_t>(colour);
  }
  return leds;
}

Page ReadRequest(uint8_t command, uint8_t arg2, uint8_t arg3) {
  return Command(static_cast<uint8_t>(command | kReadRequest), arg2, arg3);
}

Page SendCommand03() { return Command(kCmdReset, 0, 0); }

Page SendCommand07() { return Command(kCmdOpened, 1, 0); }

std::optional<uint8_t> MacroSlot(int64_t buttonNumber) {
  if (buttonNumber < 1 || buttonNumber > static_cast<int64_t>(kButtons)) return std::nullopt;
  return static_cast<uint8_t>(buttonNumber - 1);
}

MacroStream PackMacroStream(const KEY_FUNCTION_DATA& record) {
  MacroStream m{};
  m[kStreamKind] = 1;
  size_t c = 0;  // the next element starts at m[c + 2]
  bool pending = false;
  // All entries' words are read as one flat run, entry by entry and word by word within each
  // entry.
  for (size_t i = 0; i < kMacroEntries * kMacroWordsPerEntry; ++i) {
    const MacroEvent event = MacroEvent::FromWord(MacroWord(record, i / kMacroWordsPerEntry, i % kMacroWordsPerEntry));
    if (event.delay != 0) {
      // The delay opens an element: the whole element must fit.
      if (c + 4 >= m.size()) break;
      const uint32_t ticks = event.delay / kMacroTickMs;  // at most 3276: the key-down bit stays clear
      m[c + 2] = static_cast<uint8_t>(ticks >> 8);
      m[c + 3] = static_cast<uint8_t>(ticks);
      c += 2;
      pending = true;
    }
    if (event.key != 0) {
      // A word with a delay and a key packs as the delay word followed by the key word.
      const uint8_t flag = event.type == kMacroEventRelease ? 0 : kMacroKeyDown;
      // After a delay, c already sits two past the element's start. So m[c] is the delay's high
      // byte, which takes the flag, and m[c + 2] is the element's key byte. Trace: 100 ms then key
      // 4 down from c = 0 writes m[2] = 0, m[3] = 5, c = 2, then m[2] = 0x80, m[4] = 4, c = 3. The
      // element is 0x80, 5, 4, and the next starts at m[5].
      if (pending) {
        if (c + 2 >= m.size()) break;
        m[c] = static_cast<uint8_t>(m[c] | flag);
        m[c + 2] = event.key;
        c += 1;
      } else {
        // With no delay before it, the key makes a whole element of its own: flag at m[c + 2],
        // zero delay bytes, key at m[c + 4].
        if (c + 4 >= m.size()) break;
        m[c + 2] = static_cast<uint8_t>(m[c + 2] | flag);
        m[c + 4] = event.key;
        c += 3;
      }
      pending = false;
    } else if (event.delay == 0 && pending) {
      c += 2;  // nothing written; the cursor only moves
    }
  }
  return m;
}

std::optional<Page> UploadMacros(const KEY_FUNCTION_DATA& record) {
  const std::optional<uint8_t> slot = MacroSlot(record.RestoreID);
  if (!slot) return std::nullopt;
  Page page = Command(kCmdMacro, 1, *slot);
  const MacroStream m = PackMacroStream(record);
  // Only the first 256 bytes of the 512-byte area fit in the page from the data offset on;
  // elements packed past them are dropped.
  std::copy_n(m.begin(), kMacroSentBytes, page.begin() + kDataOffset);
  return page;
}

std::optional<Page> SendTableMacro(int32_t index, int32_t button) {
  if (index < 0 || static_cast<size_t>(index) >= g_pw6TableMacros.size()) return std::nullopt;
  const uint8_t usage = g_pw6TableMacros[static_cast<size_t>(index)];
  // Index kFixedKeyCodeDouble gets stream kind 2 and every other index kind 1; the single usage is
  // pressed, then released.
  return MacroPage(button, static_cast<size_t>(index) == kFixedKeyCodeDouble ? 2 : 1, std::span(&usage, 1));
}

std::optional<Page> SendPredefinedMacro(int32_t index, int32_t button) {
  if (index < 0 || static_cast<size_t>(index) >= g_pw6PredefinedMacros.size()) return std::nullopt;
  const PresetShortcut& macro = g_pw6PredefinedMacros[static_cast<size_t>(index)];
  // Only the first macro.count usages are sent, so unused tail entries of the preset's array never
  // reach the page.
  return MacroPage(button, 1, std::span(macro.usages.data(), macro.count));
}

std::optional<uint8_t> PollingCode(uint8_t pollingRate) {
  if (pollingRate >= kPollingCodes.size()) return std::nullopt;
  return kPollingCodes[pollingRate];
}

void PatchSettingsPage(Page& page, const MOUSE_PERFORMANCE_DATA& performance, const DEVICE_LIGHTING_DATA& lighting,
                       int32_t found, int32_t wParam, int32_t lightingFiles) {
  SetHeader(page, kCmdSettings, 1);
  // Without separate X and Y sensitivity, the Y bytes repeat the X DPI.
  const auto& y = performance.bEnableXYSentisivity != 0 ? performance.DPI_Y : performance.DPI_X;
  for (size_t i = 0; i < 3; ++i) {
    page[kDpiX + i] = performance.DPI_X[i];
    page[kDpiY + i] = y[i];
  }
  page[kAngleSnapping] = static_cast<uint8_t>(performance.bAngleSnapping);
  page[kLiftHeight] = performance.mLiftHeight;
  // A polling rate without a code leaves the device's own.
  if (const std::optional<uint8_t> code = PollingCode(performance.mPollingRate)) page[kPollingCode] = *code;
  // Bytes 50..54 are cleared on every patch, whatever the lighting arguments.
  std::fill_n(page.begin() + kClearedFrom, kClearedBytes, 0);
  // With no lighting files, bytes 55..60 keep the device's values.
  if (lightingFiles == 0) return;

  const ModeRow row(lighting);
  // Modes 1..6 send Mode - 1 (Mode 3 sends 2), Mode 7 sends 7 and Mode 8 sends SubMode; with
  // nothing found, 5 is sent whatever the Mode. A wParam of 0 leaves byte 55 as read, while
  // brightness and count are still written.
  if (wParam != 0) {
    if (found == 0) {
      page[kLightingMode] = kNoLightingFoundCode;
    } else if (lighting.Mode == kModeSeven) {
      page[kLightingMode] = kModeSeven;
    } else if (lighting.Mode == kModeBySubMode) {
      page[kLightingMode] = lighting.SubMode;
    } else if (lighting.Mode >= 1 && lighting.Mode < kModeSeven) {
      page[kLightingMode] = static_cast<uint8_t>(lighting.Mode - 1);
    }  // Mode 0 or above 8 has no code: the device keeps its own
  }
  // Mode 8 has no row, so it writes brightness 0 and colour count 0 even when lighting was found.
  page[kLightingBrightness] = found != 0 ? row.Brightness() : 0;
  if (const std::optional<uint8_t> count = DeviceColourCount(row)) {
    // The same count fills all four bytes, 57..60.
    std::fill_n(page.begin() + kLightingCount, 4, *count);
  }
}

ButtonEncoding EncodeButton(const KEY_FUNCTION_DATA& record, const KeyCodeMapper& map) {
  ButtonEncoding encoding;
  const int32_t r = record.RestoreID;
  // A RestoreID outside 1..10 returns with no offset, so PatchButtonEntry writes nothing.
  if (r < 1 || r > static_cast<int32_t>(kButtons)) return encoding;
  // Example: RestoreID 4 has device code 5, so its entry sits at 68 + 4 × 5 = 88.
  encoding.offset = kButtonEntries + 4 * size_t{g_pw6ButtonCodes[static_cast<size_t>(r)]};
  // A Menu past Off keeps the offset but sets no entry, so the slot keeps the value read.
  if (record.Menu > kKeyFunctionOff) return encoding;
  // A KeyID that differs from RestoreID restores the factory entry of the button at RestoreID.
  if (record.KeyID != r) {
    encoding.entry = g_pw6DefaultButtons[static_cast<size_t>(r - 1)];
    return encoding;
  }
  const uint8_t s = record.SubMenu;
  switch (record.Menu) {
    case kKeyFunctionMacro:
      encoding.entry = MacroEntry(r);
      break;
    case kKeyFunctionText:
    case kKeyFunctionLaunch:
      encoding.entry = kEntryReportToAgent;
      break;
    case kKeyFunctionKey: {
      // An empty mapper gives usage 0, and a mapped value is cut to its low byte.
      const uint8_t usage = static_cast<uint8_t>(map ? map(s) : 0);
      // Buttons 9 and 10 take no key entry: the key goes out as a macro of their own.
      if (r >= 9) {
        // r is 9 or 10 here, already checked against 1..10, so MacroSlot succeeds and the optional
        // always holds a page.
        encoding.macros.push_back(*MacroPage(r, 1, std::span(&usage, 1)));
        encoding.entry = MacroEntry(r);
      } else {
        encoding.entry = Entry{kEntryKey, usage, 0, 0};
      }
      break;
    }
    case kKeyFunctionKeyCode:
      // An index outside the table leaves both the entry and the macros empty.
      if (std::optional<Page> macro = SendTableMacro(s, r)) {
        encoding.macros.push_back(*macro);
        encoding.entry = MacroEntry(r);
      }
      break;
    case kKeyFunctionMedia:
      // A SubMenu of 10 or more sets no entry.
      if (s < g_pw6MultimediaEntries.size()) encoding.entry = g_pw6MultimediaEntries[s];
      break;
    case kKeyFunctionShortcut:
      if (std::optional<Page> macro = SendPredefinedMacro(s, r)) {
        encoding.macros.push_back(*macro);
        encoding.entry = MacroEntry(r);
      }
      break;
    case kKeyFunctionOff:
      encoding.entry = kEntryOff;
      break;
    default:
      break;
  }
  return encoding;
}

void PatchButtonEntry(Page& page, const ButtonEncoding& encoding) {
  // An encoding without an offset (RestoreID out of range) or without an entry (unknown Menu,
  // index outside its table) leaves the page untouched.
  if (!encoding.offset || !encoding.entry) return;
  std::copy(encoding.entry->begin(), encoding.entry->end(), page.begin() + *encoding.offset);
}

uint32_t DeviceLightingWord(const DEVICE_LIGHTING_DATA& lighting, size_t index) {
  // Example with nine colours to a row: index 22 is ColorAdded[2][4].
  if (index < kColourWords) return lighting.ColorAdded[index / kDeviceColours][index % kDeviceColours];
  index -= kColourWords;
  if (index < kDeviceModes) return static_cast<uint32_t>(lighting.ColorCount[index]);
  index -= kDeviceModes;
  if (index < kDeviceModes) return static_cast<uint32_t>(lighting.BasicAdvanceSwitch[index]);
  index -= kDeviceModes;
  if (index < kDeviceModes * kControlWordsPerMode) {
    const auto& control = lighting.ControlData[index / kControlWordsPerMode];
    // The four ControlData bytes of a word are joined low byte first.
    const size_t at = (index % kControlWordsPerMode) * 4;
    return control[at] | (uint32_t{control[at + 1]} << 8) | (uint32_t{control[at + 2]} << 16) |
           (uint32_t{control[at + 3]} << 24);
  }
  index -= kDeviceModes * kControlWordsPerMode;
  if (index < kDeviceModes) return static_cast<uint32_t>(lighting.NodsCount[index]);
  // Indexes past NodsCount read 0, so a 20-word run from any mode stays inside the record.
  return 0;
}

uint8_t SpeedPeriod(const DEVICE_LIGHTING_DATA& lighting) {
  const ModeRow row(lighting);
  // Mode rows 5 and 6 and an empty row have no period and send 0. Example: Mode 3 with Speed 2
  // reads row 2, entry 2, which is 15.
  if (!row.exists() || row.index() >= kSpeedPeriodRows) return 0;
  const uint8_t speed = row.Speed();
  // A speed of 9 or more also gives 0 instead of reading past the row.
  if (speed >= g_pw6SpeedPeriods[row.index()].size()) return 0;
  return g_pw6SpeedPeriods[row.index()][speed];
}

void PatchLightingPage0(Page& page, const DEVICE_LIGHTING_DATA& lighting, int32_t enabled) {
  SetHeader(page, kCmdLighting, 1);
  // Byte 3 selects page 0; PatchLightingPage1 writes 1 here.
  page[3] = 0;
  const ModeRow row(lighting);
  std::fill_n(page.begin() + kSpeedPeriod, kSpeedPeriodBytes, SpeedPeriod(lighting));
  // A Direction of 0 writes 1 into all three bytes 13..15; any other value writes 0.
  std::fill_n(page.begin() + kDirection, 3, row.Direction() == 0 ? 1 : 0);
  if (enabled == 0) {
    // Disabled lighting clears byte 76 to the end but returns before the LED colours, so 16..75
    // keep what was read.
    std::fill(page.begin() + kColourTables, page.end(), 0);
    return;
  }
  if (const auto leds = LedColours(row.Count())) {
    // Each LED gets the triplet of the colour index the map assigns it, and the 20 LEDs fill bytes
    // 16..75.
    for (size_t i = 0; i < kLeds; ++i) PutTriplet(page, kLedColours + 3 * i, row.Colour((*leds)[i]));
  }
  for (size_t copy = 0; copy < kColourTableCopies; ++copy) {
    for (size_t k = 0; k < kDeviceColours; ++k) {
      // Each copy is 27 bytes: copy 1, colour 2 lands at 76 + 27 + 6 = 109.
      PutTriplet(page, kColourTables + copy * 3 * kDeviceColours + 3 * k, row.Colour(k));
    }
  }
  // Twenty words from the mode's first colour on, in the record's order: for modes 6 and 7 they run
  // on past the mode's row into the rows and fields after it, as the device has always received them.
  for (size_t k = 0; k < kRecordWordCount; ++k) {
    // Example: Mode 2 reads words 9..28, which are ColorAdded[1][0..8], ColorAdded[2][0..8] and
    // ColorAdded[3][0..1].
    const uint32_t word = row.exists() ? DeviceLightingWord(lighting, row.index() * kDeviceColours + k) : 0;
    PutTriplet(page, kRecordWords + 3 * k, word);
  }
  const uint32_t first = row.Colour(0);
  for (size_t copy = 0; copy < kFirstColourCopies; ++copy) PutTriplet(page, kFirstColourRun + 3 * copy, first);
  // Bytes 262 and 263 take only the first colour's red and green; its blue is written at byte 8 of
  // page 1.
  page[kReportBytes - 2] = static_cast<uint8_t>(first);
  page[kReportBytes - 1] = static_cast<uint8_t>(first >> 8);
}

void PatchLightingPage1(Page& page, const DEVICE_LIGHTING_DATA& lighting, int32_t enabled) {
  SetHeader(page, kCmdLighting, 1);
  // Byte 3 selects page 1.
  page[3] = 1;
  const ModeRow row(lighting);
  const uint32_t first = row.Colour(0);
  page[kPage1Blue] = static_cast<uint8_t>(first >> 16);
  for (size_t copy = 0; copy < kPage1FirstColourCopies; ++copy) {
    // When disabled, the 13 triplets at 9..47 are zero, but byte 8 and the colour bytes below
    // still carry the colours.
    PutTriplet(page, kPage1FirstColours + 3 * copy, enabled != 0 ? first : 0);
  }
  std::fill_n(page.begin() + kPage1Cleared, kPage1ClearedBytes, 0);
  for (size_t k = 0; k < kDeviceColours; ++k) {
    const uint32_t colour = row.Colour(k);
    // Colour k's red, green and blue go to 68 + k, 77 + k and 86 + k, so colour 2's green lands at
    // 79.
    page[kPage1Reds + k] = static_cast<uint8_t>(colour);
    page[kPage1Greens + k] = static_cast<uint8_t>(colour >> 8);
    page[kPage1Blues + k] = static_cast<uint8_t>(colour >> 16);
  }
  page[kPage1Marker] = kPage1MarkerValue;
  if (const std::optional<uint8_t> count = DeviceColourCount(row)) page[kPage1Count] = *count;
}

InputReportAction DecodeInputReport(std::span<const uint8_t> report, uint32_t collectionId) {
  // Every report is dumped before any check, short ones included.
  DumpInputReport(report, collectionId);
  InputReportAction action;
  // Key and device-event reports come from a collection without report ids: byte 0 is 0.
  if (report.size() < 8 || report[0] != 0) return action;
  constexpr std::array<uint8_t, 6> kKeyReport = {0x07, 0xA3, 0x2E, 0x97, 0x20, 0x02};
  // Bytes 1..6 must match the pattern exactly; byte 7 is then passed on as the button code.
  if (std::equal(kKeyReport.begin(), kKeyReport.end(), report.begin() + 1)) {
    action.key = report[7];
  } else if (report[1] == 0x02 && report[2] == 0x03 && report[4] == 0x01 && report[5] == 0 && report[6] == 0 &&
             report[7] == 0) {
    // Byte 3 is not checked, so any value there, with the rest of the pattern matching, counts as
    // a device event.
    action.deviceEvent = true;
  }
  return action;
}

}  // namespace qm::pw6
