#include "agents/pl3/pl3_protocol.h"

#include <algorithm>
#include <utility>

#include "agents/core/input_dump.h"

namespace qm::pl3 {
namespace {

constexpr size_t kFnLayer = kDataOffset + kSlots;  // the Fn layer's codes follow the normal layer's
constexpr size_t kMacroWords = kMacroDataBytes / 4;
constexpr uint8_t kReleaseEvent = 1;  // MacroData event type without the key-down flag
constexpr size_t kFirstElement = 2;
constexpr size_t kElementBytes = 3;

enum RepeatType : uint8_t { kRepeatTimes = 2, kRepeatNone = 3, kRepeatForever = 4 };

// Input reports: no report id (byte 0 is 0), a kind, then the kind's bytes.
constexpr size_t kKeyReportBytes = 6;      // 00 02 02 0A slot 01
constexpr size_t kProfileReportBytes = 8;  // 00 02 03 2E x x 01 n

uint32_t Word(std::span<const uint8_t, kMacroDataBytes> data, size_t index) {
  if (index >= kMacroWords) return 0;
  const size_t at = 4 * index;
  return data[at] | (uint32_t{data[at + 1]} << 8) | (uint32_t{data[at + 2]} << 16) | (uint32_t{data[at + 3]} << 24);
}

uint8_t Flags(const MacroEvent& event) { return event.type == kReleaseEvent ? 0 : kMacroKeyDown; }

// Fills one layer's codes from its table: every key position with a slot takes its record's code.
void FillLayer(const KeyTable& table, std::span<uint8_t, kSlots> codes, std::span<const uint8_t, kSlots> defaults,
               MacroKeyList& macroKeys, const KeyCodeMapper& map) {
  for (size_t position = 0; position < kKeyPositions; ++position) {
    const std::optional<uint8_t> slot = KeySlot(position);
    if (!slot) continue;
    if (const std::optional<uint8_t> code = KeyAssignmentCode(table[position], defaults[*slot], map)) {
      codes[*slot] = *code;
    }
    if (table[position].Menu == kKeyFunctionMacro) macroKeys[position] = {true, *slot, static_cast<uint32_t>(position)};
  }
}

KeyRecord RecordOf(const KeyFile& file) { return {file.Menu, file.SubMenu, file.RepeatType, file.RepeatTime}; }

// The file that stands on each key position of each layer: files with Fn 1 go to the Fn layer, the
// others to the normal layer, and a later file on the same key of a layer replaces an earlier one.
struct StandingFiles {
  std::array<std::optional<size_t>, kKeyPositions> normal{};
  std::array<std::optional<size_t>, kKeyPositions> fn{};
};

StandingFiles Standing(std::span<const KeyFile> files) {
  StandingFiles standing;
  for (size_t i = 0; i < files.size(); ++i) {
    // A KeyID outside the key positions (200 among them) names no key.
    if (const std::optional<size_t> position = files[i].Position()) {
      (files[i].Fn == 1 ? standing.fn : standing.normal)[*position] = i;
    }
  }
  return standing;
}

}  // namespace

std::optional<uint8_t> ProfileNumber(int64_t p) {
  if (p < 0 || p + 1 >= kResetProfile) return std::nullopt;
  return static_cast<uint8_t>(p + 1);
}

Page SelectProfile(uint8_t profileNumber) { return Command(kCmdSelectProfile, profileNumber, 0); }

Page SendCommand03() { return Command(kCmdSelectProfile, kResetProfile, 0); }

Page ReadSettingsRequest() { return Command(kCmdReadSettings, 0, 0); }

Page ReadLayoutRequest(uint8_t profileNumber) { return Command(kCmdReadZones, profileNumber, 0); }

KeyFile KeyFile::Of(const KEY_FUNCTION_DATA& record) {
  KeyFile file;
  file.KeyID = record.KeyID;
  file.Fn = record.Fn;
  file.Menu = record.Menu;
  file.SubMenu = record.SubMenu;
  file.RepeatType = record.RepeatType;
  file.RepeatTime = record.RepeatTime;
  file.MacroData = record.MacroData;
  return file;
}

std::optional<size_t> KeyFile::Position() const {
  if (KeyID < 1 || KeyID > static_cast<int32_t>(kKeyPositions)) return std::nullopt;
  return static_cast<size_t>(KeyID - 1);
}

std::optional<uint8_t> KeyAssignmentCode(const KeyRecord& record, uint8_t layerDefault, const KeyCodeMapper& map) {
  const uint8_t sub = record.SubMenu;
  switch (record.Menu) {
    case kKeyFunctionMacro:
      return kCodePlayMacro;
    case kKeyFunctionText:
    case kKeyFunctionLaunch:
      return kCodeReportToAgent;
    case kKeyFunctionKey:
      return static_cast<uint8_t>(map(sub));
    case kKeyFunctionKeyCode:
      if (sub < g_fixedKeyCodes.size()) return g_fixedKeyCodes[sub];
      return std::nullopt;
    case kKeyFunctionMedia:
      if (sub < g_multimediaCodes.size()) return g_multimediaCodes[sub];
      return std::nullopt;
    case kKeyFunctionShortcut:
      if (sub < kPresetShortcuts) return static_cast<uint8_t>(kCodeShortcutBase + sub);
      return std::nullopt;
    case kKeyFunctionOff:
      return kCodeOff;
    case kNoFunction:
      return layerDefault;
    default:
      return std::nullopt;
  }
}

KeyAssignments BuildKeyAssignments(uint8_t profileNumber, std::span<const KeyFile> files, const KeyCodeMapper& map) {
  KeyAssignments out;
  const StandingFiles standing = Standing(files);
  for (size_t position = 0; position < kKeyPositions; ++position) {
    if (standing.normal[position]) out.normal[position] = RecordOf(files[*standing.normal[position]]);
    if (standing.fn[position]) out.fn[position] = RecordOf(files[*standing.fn[position]]);
  }
  std::array<uint8_t, kSlots> defaults{};
  for (size_t slot = 0; slot < kSlots; ++slot) defaults[slot] = static_cast<uint8_t>(g_keySlotCodes[slot].code);

  out.page = Command(kCmdKeys, profileNumber, 0);
  const std::span<uint8_t> page(out.page);
  std::copy(defaults.begin(), defaults.end(), page.begin() + kDataOffset);
  std::copy(g_fnSlotCodes.begin(), g_fnSlotCodes.end(), page.begin() + kFnLayer);
  FillLayer(out.normal, page.subspan<kDataOffset, kSlots>(), defaults, out.macroKeys, map);
  FillLayer(out.fn, page.subspan<kFnLayer, kSlots>(), g_fnSlotCodes, out.macroKeys, map);
  return out;
}

uint16_t MacroRepeatCount(uint8_t repeatType, int32_t repeatTime) {
  switch (repeatType) {
    case kRepeatTimes: return static_cast<uint16_t>(repeatTime);
    case kRepeatNone: return 0;
    case kRepeatForever: return 0xFFFF;
    default: return 1;
  }
}

MacroStream PackKeyboardMacro(std::span<const uint8_t, kMacroDataBytes> macroData, uint16_t repeat) {
  MacroStream m{};
  m[0] = static_cast<uint8_t>(repeat >> 8);
  m[1] = static_cast<uint8_t>(repeat);
  size_t at = kFirstElement;
  size_t w = 0;
  for (size_t element = 0; element < kMacroElements && w < kMacroWords; ++element, at += kElementBytes) {
    const uint32_t word = Word(macroData, w);
    const uint32_t nextWord = Word(macroData, w + 1);
    if (word == 0 && nextWord == 0) break;
    const MacroEvent event = MacroEvent::FromWord(word);
    if (event.key == 0 && event.type == 0) {
      // A delay word: its delay goes with the event of the word after it.
      const MacroEvent next = MacroEvent::FromWord(nextWord);
      m[at] = Flags(next);
      m[at + 1] = static_cast<uint8_t>(std::min<uint32_t>(event.delay, kMaxMacroDelayMs) / kMacroTickMs);
      m[at + 2] = next.key;
      w += 2;
    } else {
      m[at] = Flags(event);
      m[at + 2] = event.key;
      w += 1;
    }
  }
  return m;
}

std::vector<MacroUpload> BuildKeyMacros(uint8_t profileNumber, const MacroKeyList& macroKeys,
                                        std::span<const KeyFile> files) {
  const StandingFiles standing = Standing(files);
  // For each listed key, the file whose macro its slot is to hold: of the records that stand on the
  // key and play a macro, the later in list order. A replaced record's macro never goes out, and a
  // slot that both layers play holds one macro, the one the device got last when every file on the
  // key went out in list order.
  std::vector<std::pair<size_t, uint8_t>> chosen;  // file index, slot
  for (const MacroKey& entry : macroKeys) {
    if (!entry.inUse || entry.position >= kKeyPositions || entry.slot >= kSlots) continue;
    std::optional<size_t> file;
    for (const std::optional<size_t>& layer : {standing.normal[entry.position], standing.fn[entry.position]}) {
      if (layer && files[*layer].Menu == kKeyFunctionMacro && (!file || *layer > *file)) file = layer;
    }
    if (file) chosen.emplace_back(*file, static_cast<uint8_t>(entry.slot));
  }
  std::sort(chosen.begin(), chosen.end());  // in list order of the files

  std::vector<MacroUpload> uploads;
  for (const auto& [index, slot] : chosen) {
    const KeyFile& file = files[index];
    // The repeat count belongs to the macro's own record.
    const MacroStream stream = PackKeyboardMacro(file.MacroData, MacroRepeatCount(file.RepeatType, file.RepeatTime));
    MacroUpload upload{slot, Command(kCmdMacro, profileNumber, slot)};
    std::copy_n(stream.begin(), kMacroSentBytes, upload.page.begin() + kDataOffset);
    uploads.push_back(upload);
  }
  return uploads;
}

InputReportAction DecodeInputReport(std::span<const uint8_t> report, uint32_t collectionId) {
  DumpInputReport(report, collectionId);
  InputReportAction action;
  if (report.size() < kKeyReportBytes || report[0] != 0 || report[1] != 2) return action;
  if (report[2] == 2 && report[3] == 0x0A && report[5] == 1) {
    if (report[4] < kSlots) action.slot = report[4];
  } else if (report.size() >= kProfileReportBytes && report[2] == 3 && report[3] == 0x2E && report[6] == 1) {
    // Profile numbers count from 1: a 0 names no profile.
    if (report[7] != 0) action.profile = report[7] - 1;
  }
  return action;
}

}  // namespace qm::pl3
