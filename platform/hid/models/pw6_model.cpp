/*
 * Implements the mouse model. A written report either stores a whole 264-byte page (settings,
 * lighting page 0 or 1, or a macro slot), counts a reset or open, or arms a one-shot pending read.
 * The next ReadReport answers that read from the stored page with a rebuilt header, passed through
 * the read-fault queue. A button press becomes an event-collection report only when the button's
 * settings entry equals the hand-to-host entry. PowerOn rebuilds the factory settings and clears
 * all other state, and Describe decodes the state for a person.
 */
#include "platform/hid/models/pw6_model.h"

#include <algorithm>
#include <cstdio>

#include "platform/hid/models/describe_util.h"

namespace qm::hid {
namespace {

constexpr uint8_t kReportId = 7;
constexpr uint8_t kReadBit = 0x80;
// Page data starts after the 8-byte header; macro stream byte n is page byte 8 + n.
constexpr size_t kData = 8;
constexpr size_t kElementBytes = 3;
constexpr size_t kFirstElement = kData + 2;
constexpr uint8_t kPressFlag = 0x80;
constexpr uint32_t kTickMs = 20;

// Indexed by button number 1..10 (index 0 unused). The value is the device code placing the
// button's entry at kEntries + 4 * code; the ten codes 0..9 are distinct, so the entries fill
// bytes 68..107 without overlap.
constexpr std::array<uint8_t, 11> kButtonCodes = {0, 0, 2, 1, 5, 4, 3, 6, 7, 8, 9};
// Rows are in button order (row n-1 for button n), not in code order.
constexpr std::array<std::array<uint8_t, 4>, 10> kFactoryEntries = {{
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
// The entry that makes PressButton queue a report and that Describe labels as reported to the
// agent.
constexpr std::array<uint8_t, 4> kHandToHost = {0x05, 0x00, 0x00, 0x23};

// Settings page offsets.
constexpr size_t kDpiX = 8;
constexpr size_t kDpiY = 14;
constexpr size_t kAngleSnapping = 43;
constexpr size_t kLiftHeight = 44;
constexpr size_t kPolling = 45;
constexpr size_t kLightingMode = 55;
constexpr size_t kBrightness = 56;
// Four colour-count bytes, 57..60.
constexpr size_t kColourCount = 57;
constexpr size_t kEntries = 68;

std::string Colour(uint8_t red, uint8_t green, uint8_t blue) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%02X%02X%02X", red, green, blue);
  return buf;
}


// Triplets of a page as colours, runs of one colour folded ("#FF0000 x7").
std::string ColourRuns(const Pw6Model::Page& page, size_t at, size_t count) {
  std::string out;
  size_t i = 0;
  // Runs are found by comparing formatted strings, so 20 red LEDs give " #FF0000 x20", and a run
  // of one has no suffix.
  while (i < count) {
    const std::string colour = Colour(page[at + 3 * i], page[at + 3 * i + 1], page[at + 3 * i + 2]);
    size_t j = i + 1;
    while (j < count && Colour(page[at + 3 * j], page[at + 3 * j + 1], page[at + 3 * j + 2]) == colour) ++j;
    out += " " + colour;
    if (j - i > 1) out += " x" + std::to_string(j - i);
    i = j;
  }
  return out;
}

}  // namespace

Pw6Macro DecodePw6MacroPage(std::span<const uint8_t> page) {
  Pw6Macro macro;
  // The kind is stream byte 1 (page byte 9), left 0 when the page is too short to hold it.
  if (page.size() > kData + 1) macro.kind = page[kData + 1];
  // Only whole triplets are read, so a truncated page never reads past its end.
  for (size_t at = kFirstElement; at + kElementBytes <= page.size(); at += kElementBytes) {
    const uint8_t head = page[at], low = page[at + 1], key = page[at + 2];
    if (head == 0 && low == 0 && key == 0) break;
    // The delay is 15 bits in ticks: head 0x81, low 0x02 gives a press after 0x102 = 258 ticks,
    // 5160 ms.
    const uint32_t ticks = (uint32_t{head & 0x7Fu} << 8) | low;
    macro.events.push_back({(head & kPressFlag) != 0, key, ticks * kTickMs});
  }
  return macro;
}

Pw6Model::Pw6Model() { PowerOn(); }

void Pw6Model::PowerOn() {
  settings_.fill(0);
  for (size_t i = 0; i < 3; ++i) {
    settings_[kDpiX + i] = static_cast<uint8_t>(8u << (2 * i));  // 8, 32, 128
    settings_[kDpiY + i] = settings_[kDpiX + i];
  }
  settings_[kLiftHeight] = 2;
  settings_[kPolling] = 1;
  settings_[kBrightness] = 4;
  // The four colour-count bytes all start at 6.
  std::fill_n(settings_.begin() + kColourCount, 4, 6);
  for (size_t n = 1; n <= kButtons; ++n) {
    // Each factory row lands at its button's code position: button 3 (code 1) goes to bytes
    // 72..75.
    std::copy(kFactoryEntries[n - 1].begin(), kFactoryEntries[n - 1].end(), settings_.begin() + kEntries + 4 * kButtonCodes[n]);
  }
  for (Page& page : lighting_) page.fill(0);
  macros_.clear();
  // An armed read, queued faults, counters and queued reports are all dropped, as on a fresh plug.
  pending_ = PendingRead::kNone;
  faults_.Clear();
  counters_ = Counters{};
  outbox_.clear();
}

uint8_t Pw6Model::ButtonCode(size_t number) { return number >= 1 && number <= kButtons ? kButtonCodes[number] : 0; }

std::array<uint8_t, 4> Pw6Model::FactoryEntry(size_t number) {
  return number >= 1 && number <= kButtons ? kFactoryEntries[number - 1] : std::array<uint8_t, 4>{};
}

std::array<uint8_t, 4> Pw6Model::EntryOf(size_t number) const {
  std::array<uint8_t, 4> entry{};
  // Out-of-range numbers give an all-zero entry, which Describe would call off.
  if (number < 1 || number > kButtons) return entry;
  std::copy_n(settings_.begin() + kEntries + 4 * kButtonCodes[number], 4, entry.begin());
  return entry;
}

uint8_t Pw6Model::PatternByte(size_t page, size_t offset) {
  // Never 0, and different for neighbouring bytes and for the three pages.
  return static_cast<uint8_t>(((offset * 37 + page * 101 + 11) % 255) + 1);
}

void Pw6Model::FillPattern() {
  // Bytes 0..3 (the headers) and the macro slots are left alone.
  for (size_t i = 4; i < kReportLength; ++i) {
    settings_[i] = PatternByte(0, i);
    lighting_[0][i] = PatternByte(1, i);
    lighting_[1][i] = PatternByte(2, i);
  }
}

bool Pw6Model::WriteReport(std::span<const uint8_t> bytes) {
  if (bytes.size() != kReportLength || bytes[0] != kReportId) {
    ++counters_.refused;
    return false;
  }
  // Byte 2 is not looked at; byte 3 is the lighting page or macro slot.
  const uint8_t command = bytes[1];
  const uint8_t page = bytes[3];
  // The whole report is stored, header included; ReadReport rewrites the header on the way out.
  auto store = [&](Page& into) { std::copy(bytes.begin(), bytes.end(), into.begin()); };
  switch (command) {
    // A read request only arms the pending read; a second request before a read replaces the
    // first.
    case kReadBit | 0x01: pending_ = PendingRead::kSettings; break;
    case kReadBit | 0x08:
      // The comma expression counts the refusal and then returns false.
      if (page > 1) return ++counters_.refused, false;
      pending_ = page == 0 ? PendingRead::kLighting0 : PendingRead::kLighting1;
      break;
    case 0x01:
      store(settings_);
      ++counters_.settingsWrites;
      break;
    case 0x08:
      if (page > 1) return ++counters_.refused, false;
      store(lighting_[page]);
      ++counters_.lightingWrites;
      break;
    case 0x05:
      if (page >= kMacroSlots) return ++counters_.refused, false;
      store(macros_[page]);
      ++counters_.macroWrites;
      break;
    // Resets and opens are only counted; no stored state changes.
    case 0x03: ++counters_.resets; break;
    case 0x07: ++counters_.opens; break;
    default: ++counters_.refused; return false;
  }
  return true;
}

std::optional<std::vector<uint8_t>> Pw6Model::ReadReport(size_t length) {
  const PendingRead pending = pending_;
  // The request is consumed before answering, so each request serves one read; with none armed,
  // the reply stays empty for Answer.
  pending_ = PendingRead::kNone;
  std::optional<std::vector<uint8_t>> reply;
  if (pending != PendingRead::kNone) {
    const Page& source =
        pending == PendingRead::kSettings ? settings_ : lighting_[pending == PendingRead::kLighting0 ? 0 : 1];
    // The reply's header is rebuilt rather than echoed from the last write: lighting page 1 reads
    // back as 07 88 01 01.
    reply.emplace(source.begin(), source.end());
    (*reply)[0] = kReportId;
    (*reply)[1] = static_cast<uint8_t>(kReadBit | (pending == PendingRead::kSettings ? 0x01 : 0x08));
    (*reply)[2] = 1;
    (*reply)[3] = pending == PendingRead::kLighting1 ? 1 : 0;
  }
  // Answer applies any queued fail or short read, cuts the reply to length, and keeps the read
  // counters.
  return faults_.Answer(std::move(reply), length, counters_.reads, counters_.failedReads);
}

void Pw6Model::FailReads(uint32_t count) { faults_.FailReads(count); }

void Pw6Model::ShortReads(uint32_t count, size_t length) { faults_.ShortReads(count, length); }

bool Pw6Model::PressButton(size_t number) {
  if (number < 1 || number > kButtons) return false;
  if (EntryOf(number) != kHandToHost) return false;
  // The last byte is the button's device code, not its number: button 3 sends 1.
  outbox_.push_back({0x00, 0x07, 0xA3, 0x2E, 0x97, 0x20, 0x02, kButtonCodes[number]});
  return true;
}

void Pw6Model::DeviceEvent() { outbox_.push_back({0x00, 0x02, 0x03, 0x7F, 0x01, 0x00, 0x00, 0x00}); }

std::vector<Pw6Model::InputReport> Pw6Model::TakeInputReports() {
  std::vector<InputReport> out;
  // Swapping empties the outbox, so each report is handed out once.
  out.swap(outbox_);
  return out;
}

std::string Pw6Model::Describe() const {
  std::string out;
  char line[200];
  auto add = [&](const char* format, auto... args) {
    // Lines longer than the 200-byte buffer are cut by snprintf.
    std::snprintf(line, sizeof line, format, args...);
    out += line;
  };
  const Page& s = settings_;
  add("DPI steps: X %u %u %u, Y %u %u %u\n", s[kDpiX], s[kDpiX + 1], s[kDpiX + 2], s[kDpiY], s[kDpiY + 1], s[kDpiY + 2]);
  const uint8_t polling = s[kPolling];
  add("angle snapping %u, lift height %u, polling code %u", s[kAngleSnapping], s[kLiftHeight], polling);
  // Polling codes 1, 2, 4 and 8 are shown as intervals in milliseconds: code 2 gives every 2 ms,
  // 500 Hz. Any other code is printed bare.
  if (polling == 1 || polling == 2 || polling == 4 || polling == 8) add(" (every %u ms, %u Hz)", polling, 1000u / polling);
  out += "\n";
  add("lighting: mode code %u, brightness %u, colour count %u %u %u %u\n", s[kLightingMode], s[kBrightness],
      s[kColourCount], s[kColourCount + 1], s[kColourCount + 2], s[kColourCount + 3]);

  for (size_t n = 1; n <= kButtons; ++n) {
    const std::array<uint8_t, 4> entry = EntryOf(n);
    add("button %zu (code %u): %s: ", n, kButtonCodes[n], HexBytes(entry).c_str());
    // The checks run in order and the first match wins, so a factory entry is always shown as
    // factory.
    if (entry == kFactoryEntries[n - 1]) {
      out += "factory\n";
    } else if (entry == kHandToHost) {
      out += "reported to the agent\n";
    } else if (entry == std::array<uint8_t, 4>{}) {
      out += "off\n";
    } else if (entry[0] == 0x53 && entry[1] == 0 && entry[2] == 0) {
      add("macro slot %u\n", entry[3]);
    } else if (entry[0] == 0x00 && entry[2] == 0 && entry[3] == 0) {
      add("key 0x%02X\n", entry[1]);
    } else if (entry[0] == 0x04 && entry[1] == 0 && entry[2] == 0) {
      add("%s (0x%02X)\n", ConsumerUsageName(entry[3]), entry[3]);
    } else {
      out += "device function\n";
    }
  }

  // The map iterates slots in ascending order; each event prints only its nonzero delay and
  // nonzero key.
  for (const auto& [slot, page] : macros_) {
    const Pw6Macro macro = DecodePw6MacroPage(page);
    add("macro slot %u (kind %u):", slot, macro.kind);
    if (macro.events.empty()) out += " empty";
    for (const Pw6MacroEvent& e : macro.events) {
      if (e.delayMs != 0) add(" wait %u ms,", static_cast<unsigned>(e.delayMs));
      if (e.key != 0) add(" %s %02X,", e.press ? "press" : "release", e.key);
    }
    // This drops the trailing comma of the last event; an empty macro ends in "empty" instead.
    if (out.back() == ',') out.pop_back();
    out += "\n";
  }

  const Page& p0 = lighting_[0];
  add("lighting page 0: speed period %u, direction flag %u, LEDs", p0[8], p0[13]);
  // Twenty LED triplets from byte 16 (16..75), then nine colours from byte 76 (76..102).
  out += ColourRuns(p0, 16, 20) + "; colours" + ColourRuns(p0, 76, 9) + "\n";
  const Page& p1 = lighting_[1];
  out += "lighting page 1: colours";
  // Page 1 keeps its colours as separate planes: reds at 68..76, greens at 77..85, blues at
  // 86..94, so colour 0 is bytes 68, 77 and 86.
  for (size_t k = 0; k < 9; ++k) out += " " + Colour(p1[68 + k], p1[77 + k], p1[86 + k]);
  add("; count %u\n", p1[96]);
  const Counters& c = counters_;
  add("requests: %u reset, %u open; writes: %u settings, %u lighting, %u macro; reads %u, failed %u; refused %u\n",
      c.resets, c.opens, c.settingsWrites, c.lightingWrites, c.macroWrites, c.reads, c.failedReads, c.refused);
  return out;
}

}  // namespace qm::hid
