/*
 * Keyboard connection that handles profile selection, settings and layout reads, uploads of key
 * assignments, macros and lighting, and the actions that follow keyboard input. Uploads build
 * pages from the profile's files and write each page with a pause. UploadKeyMacros relies on the
 * macro keys that the last UploadKeyAssignments kept in layers_. Input reports are decoded on the
 * library thread, which runs key functions there and posts profile changes to the main frame.
 */
#include "agents/pl3/pl3_driver.h"

#include <algorithm>
#include <memory>

#include "agents/core/key_function.h"
#include "agents/core/lighting.h"
#include "agents/pl3/pl3_files.h"
#include "platform/win/debug_log.h"
#include "platform/win/text.h"
#include "platform/win/window.h"

namespace qm::pl3 {
namespace {

constexpr std::u16string_view kHttp = u"http://";
constexpr std::u16string_view kHttps = u"https://";

// Case-insensitive prefix test; a text shorter than the prefix never matches.
bool StartsWithNoCase(std::u16string_view text, std::u16string_view prefix) {
  return text.size() >= prefix.size() && win::EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

std::u16string Name(const PROFILE_TABLE& table) { return table.Current().Name.str(); }

}  // namespace

std::optional<std::u16string> KeyboardWebAddress(std::u16string_view webPath) {
  for (std::u16string_view scheme : {kHttp, kHttps}) {
    if (StartsWithNoCase(webPath, scheme)) {
      // A scheme with nothing after it, in any case, is not an address.
      if (webPath.size() == scheme.size()) return std::nullopt;
      return std::u16string(webPath);
    }
  }
  if (webPath.empty()) return std::nullopt;
  return std::u16string(kHttp) + std::u16string(webPath);
}

CPl3USBDriver::CPl3USBDriver(DriverServices services, SettingsRoot root)
    : CUSBDriver(Pl3AgentModel(), services, std::move(root)) {}

CPl3USBDriver::~CPl3USBDriver() { CloseDevice(); }

int CPl3USBDriver::SelectProfile(int32_t p) {
  const std::optional<uint8_t> number = ProfileNumber(p);
  // Returns 0 when p has no profile number or the select command is not written, and 1 otherwise.
  if (!number || !WriteCommand(pl3::SelectProfile(*number), kSelectPauseMs)) return 0;
  return 1;
}

void CPl3USBDriver::SendCommand03() { WriteCommand(pl3::SendCommand03()); }

std::optional<uint8_t> CPl3USBDriver::ReadSettings() {
  if (!IsReady()) return 0;
  Page page = ReadSettingsRequest();
  // The request page is reused as the buffer for the answer.
  if (!WriteCommand(page, kReadSettingsPauseMs)) return 0;
  const std::optional<size_t> length = ReadCommandReport(page);
  // The answer must reach past the language byte; otherwise that byte would still hold the
  // request's contents.
  if (!length || *length <= kSettingsLanguageByte) {
    win::DebugPrintf("PL3: settings page %s\n", length ? "short" : "not read");
    return std::nullopt;
  }
  return page[kSettingsLanguageByte];
}

std::optional<uint8_t> CPl3USBDriver::ReadLayout(int32_t p) {
  const std::optional<uint8_t> number = ProfileNumber(p);
  if (!number || !IsReady()) return std::nullopt;
  Page page = ReadLayoutRequest(*number);
  if (!WriteCommand(page)) return std::nullopt;
  const std::optional<size_t> length = ReadCommandReport(page);
  if (!length || *length <= kZonesLayoutByte) {
    win::DebugPrintf("PL3: page 2 of profile %u %s\n", *number, length ? "short" : "not read");
    return std::nullopt;
  }
  return page[kZonesLayoutByte];
}

void CPl3USBDriver::UploadKeyAssignments(int32_t p) {
  const std::optional<uint8_t> number = ProfileNumber(p);
  if (!number || !IsReady()) return;
  // Kept in layers_ because UploadKeyMacros reads its macroKeys; without an earlier upload, the
  // macros use whatever layers_ holds.
  layers_ = BuildKeyAssignments(*number, ReadKeyFiles(KeyFunctionRoot()),
                                [](uint32_t virtualKey) -> uint32_t { return VirtualKeyToDeviceCode(virtualKey); });
  WriteCommand(layers_.page, kKeysPauseMs);
}

void CPl3USBDriver::UploadKeyMacros(int32_t p) {
  const std::optional<uint8_t> number = ProfileNumber(p);
  if (!number || !IsReady()) return;
  for (const MacroUpload& upload : BuildKeyMacros(*number, layers_.macroKeys, ReadKeyFiles(KeyFunctionRoot()))) {
    WriteCommand(upload.page, kMacroPauseMs);
  }
}

void CPl3USBDriver::UploadLighting(int32_t p, PROFILE_TABLE table) {
  UploadLightingFrom(p, std::move(table), LightingSource::kOwn);
}

void CPl3USBDriver::UploadSyncLighting(int32_t p, PROFILE_TABLE table) {
  UploadLightingFrom(p, std::move(table), LightingSource::kSynchronised);
}

void CPl3USBDriver::UploadLightingFrom(int32_t p, PROFILE_TABLE table, LightingSource source) {
  const std::optional<uint8_t> number = ProfileNumber(p);
  if (!number || !IsReady()) return;
  ReloadCurrentProfileName(KeyFunctionRoot(), table);
  const std::u16string profile = Name(table);
  // Own lighting reads the keyboard's folder, while synchronised lighting reads the linked model's
  // folder.
  const std::u16string_view folderModel = source == LightingSource::kOwn ? kModel : g_modelCodes[kLinkModel];

  std::optional<LIGHTING_EFFECT_DATA> record;
  if (const std::optional<std::u16string> folder = LightingFolder(profile, folderModel)) {
    record = FindLightingEffect(KeyFunctionRoot(), *folder,
                                [](const LIGHTING_EFFECT_DATA& effect) { return effect.IsEnble == 1; });
  }
  // When no file has IsEnble equal to 1, the dark defaults are uploaded.
  if (!record) record = DarkLightingDefaults();

  KEYBOARD_PERFORMANCE_DATA settings;
  const std::optional<std::u16string> performance = PerformanceFile(profile, kModel);
  ReadKeyboardPerformanceIni(performance ? KeyFunctionRoot() : SettingsRoot(), settings, performance.value_or(u""));

  LightingPages pages = BuildLightingPages(*number, *record, settings, source);
  // Pages go out strip first, then the planes, then the per-key blocks, each followed by the
  // lighting pause.
  WriteCommand(pages.strip, kLightingPauseMs);
  for (const Page& plane : pages.planes) WriteCommand(plane, kLightingPauseMs);
  for (const Page& block : pages.perKey) WriteCommand(block, kLightingPauseMs);

  // RepeatDelay is clamped to the system's range: a negative value sets 0 and a larger one sets
  // kMaxKeyboardSpeed. The change is then announced with WM_SETTINGCHANGE.
  const uint32_t speed = static_cast<uint32_t>(std::clamp<int32_t>(settings.RepeatDelay, 0, static_cast<int32_t>(win::kMaxKeyboardSpeed)));
  win::SystemParametersInfoW(Services().desktop.keyboardSpeed, win::SPI_SETKEYBOARDSPEED, speed, nullptr, 0);
  SendMessageW(win::WM_SETTINGCHANGE, win::SPI_SETKEYBOARDSPEED, 0);

  // Page 2 carries back the byte the keyboard holds there; without it the page is not written.
  const std::optional<uint8_t> layout = ReadLayout(p);
  if (!layout) return;
  SetZonesLayoutByte(pages.zones, *layout);
  WriteCommand(pages.zones, kLightingPauseMs);
}

void CPl3USBDriver::ExecuteKeyFunction(int32_t slot) {
  if (slot < 0) return;
  // Slots map to key positions; a slot with no key does nothing.
  const std::optional<size_t> position = SlotKeyPosition(static_cast<size_t>(slot));
  if (!position) return;
  // A copy of its own: the window thread keeps its profile table to itself.
  const std::u16string profile = ReadCurrentProfileName(KeyFunctionRoot());
  const std::optional<std::u16string> folder = CustomizeFolder(profile, kModel);
  if (!folder) return;
  std::vector<std::u16string> files;
  ListIniFiles(KeyFunctionRoot(), files, *folder, u".ini", 0);
  auto record = std::make_unique<KEY_FUNCTION_DATA>();  // off the library thread's stack
  for (const std::u16string& file : files) {
    const std::u16string relative = FileInFolder(*folder, file);
    ReadKeyFunctionIni(KeyFunctionRoot(), *record, relative);
    // KeyID counts from 1 while positions count from 0, so KeyID 5 matches position 4. The 64-bit
    // difference turns KeyID 0 into -1, which matches no position.
    if (int64_t{record->KeyID} - 1 != static_cast<int64_t>(*position)) continue;
    // The first record on the key is its function; later ones never act.
    switch (record->Menu) {
      case kKeyFunctionMedia:
        KeyFunctions().RunMediaFunction(record->SubMenu);
        break;
      case kKeyFunctionLaunch:
        Launch(*record);
        break;
      case kKeyFunctionText:
        // Typing gets the file's path, not the record.
        KeyFunctions().TypeText(relative);
        break;
      default:
        break;
    }
    return;
  }
}

void CPl3USBDriver::Launch(const KEY_FUNCTION_DATA& record) {
  win::ShellLauncher& shell = Services().desktop.shell;
  // With Website 0 the program path is opened if there is one; otherwise the web path is turned
  // into an address.
  if (record.Website == 0) {
    if (!record.ProgramPath.empty()) shell.OpenPath(record.ProgramPath.view());
    return;
  }
  const std::optional<std::u16string> address = KeyboardWebAddress(record.WebPath.view());
  if (!address) {
    win::DebugPrintf("PL3: no web address in \"%s\"\n", win::Utf16ToUtf8(record.WebPath.view()).c_str());
    return;
  }
  shell.OpenUrl(*address);
}

void CPl3USBDriver::OnInputReport(std::span<const uint8_t> report, uint32_t collectionId) {
  const InputReportAction action = DecodeInputReport(report, collectionId);
  // The key function runs on the calling thread before any profile change is posted.
  if (action.slot) ExecuteKeyFunction(*action.slot);
  if (action.profile) {
    if (const win::HWND frame = win::FindWindowW(kMainFrameTitle)) {
      // Posted rather than sent, so this thread does not wait on the frame. The profile goes in
      // lParam, and nothing is posted when no frame window is found.
      win::PostMessageW(frame, WM_FRAME_PROFILE_CHANGED, 0, *action.profile);
    }
  }
}

}  // namespace qm::pl3
