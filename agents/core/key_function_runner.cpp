/*
 * Carries out, on the HID callback thread, the key functions of the current profile that the
 * device leaves to the host. ExecuteKeyFunction reads the profile name from the snapshot and lists
 * the model's Customize folder. It reads each file into one heap record and passes every record
 * whose KeyID maps through keyOrder_ to the pressed key to RunKeyFunction. That dispatches by kind
 * to the audio steps, the clipboard paste or the shell launch. The stored level, mute flag and
 * levelRead_ are shared by RunMediaFunction and SystemVolumeControl. Each holds volumeMutex_ for a
 * whole step, and VolumeControlLocked expects the caller to hold it already.
 */
#include "agents/core/key_function_runner.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>

#include "agents/core/key_function.h"
#include "agents/core/profile_store.h"
#include "platform/win/debug_log.h"
#include "platform/win/text.h"

namespace qm {
namespace {

// A level read back from the endpoint as a scalar may sit just below its hundredth (0.29 as
// 0.28999); the tolerance keeps truncation from losing a step.
constexpr float kLevelReadTolerance = 1e-3f;

// Clamps before converting because a float outside the int32_t range has no defined conversion;
// NaN never reaches here. Inside the range the cast truncates toward zero, so 99.7 gives 99 and
// -0.9 gives 0, a level rather than a mute command.
int32_t TruncateCommand(float value) {
  if (value >= static_cast<float>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  if (value <= static_cast<float>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

}  // namespace

// The copy happens under the mutex so the callback thread's Get never sees a half-assigned name.
void ProfileNameSnapshot::Set(std::u16string_view name) {
  std::lock_guard<std::mutex> guard(mutex_);
  name_.assign(name);
}

std::u16string ProfileNameSnapshot::Get() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return name_;
}

bool CopyTextToClipboard(win::Clipboard& clipboard, win::HWND owner, std::u16string_view text) {
  return clipboard.SetUnicodeText(owner, text);
}

CKeyFunctionRunner::CKeyFunctionRunner(SettingsRoot root, std::u16string_view model, std::span<const uint8_t> keyOrder,
                                       int32_t firstKeyId, const ProfileNameSnapshot& profileName,
                                       win::DesktopServices services)
    : root_(std::move(root)),
      model_(model),
      keyOrder_(keyOrder.begin(), keyOrder.end()),
      firstKeyId_(firstKeyId),
      profileName_(profileName),
      services_(services) {}

void CKeyFunctionRunner::SetOwnerWindow(win::HWND owner) { owner_.store(owner); }

// Example: firstKeyId_ 10 and keyOrder_ {5, 7, 9}. KeyID 11 gives index 1 and is bound to key 7;
// KeyID 9 gives index -1 and KeyID 13 gives index 3, and both are bound to nothing.
bool CKeyFunctionRunner::BoundTo(const KEY_FUNCTION_DATA& record, uint8_t key) const {
  // Widened: a KeyID from a file may be anything.
  const int64_t index = int64_t{record.KeyID} - firstKeyId_;
  if (index < 0 || static_cast<uint64_t>(index) >= keyOrder_.size()) return false;
  return keyOrder_[static_cast<size_t>(index)] == key;
}

void CKeyFunctionRunner::ExecuteKeyFunction(uint8_t key) {
  const std::u16string profile = profileName_.Get();
  const std::optional<std::u16string> folder = CustomizeFolder(profile, model_);
  if (!folder) {
    win::DebugPrintf("ExecuteKeyFunction: no usable profile \"%s\"\n", win::Utf16ToUtf8(profile).c_str());
    return;
  }
  std::vector<std::u16string> files;
  ListIniFiles(root_, files, *folder, u".ini", 0);
  // A record is some 20 KB: keep it off the HID library's thread stack.
  auto record = std::make_unique<KEY_FUNCTION_DATA>();
  // The one record is refilled by each file and run before the next file overwrites it. Every
  // matching file runs, not only the first.
  for (const std::u16string& file : files) {
    const std::u16string relative = FileInFolder(*folder, file);
    ReadKeyFunctionIni(root_, *record, relative);
    if (BoundTo(*record, key)) RunKeyFunction(*record, relative);
  }
}

void CKeyFunctionRunner::RunKeyFunction(const KEY_FUNCTION_DATA& record, std::u16string_view relativeFile) {
  switch (record.Menu) {
    case kKeyFunctionMedia:
      RunMediaFunction(record.SubMenu);
      break;
    case kKeyFunctionText:
      TypeText(relativeFile);
      break;
    case kKeyFunctionLaunch:
      Launch(record);
      break;
    default:
      break;  // the device carries the other kinds out itself
  }
}

// The lock spans every read-then-set pair below, so a concurrent SystemVolumeControl cannot change
// the stored level or mute between the two steps.
void CKeyFunctionRunner::RunMediaFunction(uint8_t subMenu) {
  std::lock_guard<std::mutex> guard(volumeMutex_);
  switch (subMenu) {
    case kMediaRecordingLevelUp:
      // From 100 the step asks for 101, which reads the real level instead: the first step after
      // start syncs with the endpoint, and the level never passes 100.
      VolumeControlLocked(static_cast<float>(storedLevel_ + 1), win::eCapture);
      break;
    case kMediaRecordingLevelDown:
      // Stepping down from the start value would set 99 whatever the real level is.
      if (!levelRead_ && VolumeControlLocked(kVolumeReadLevel, win::eCapture) < 0) return;
      // At 0 the level stays 0: -1 and below are mute commands.
      VolumeControlLocked(static_cast<float>(std::max(storedLevel_ - 1, 0)), win::eCapture);
      break;
    // The toggle reads the current mute into storedMute_ and then sets its opposite.
    case kMediaRecordingMuteToggle:
      VolumeControlLocked(kVolumeToggleMute, win::eCapture);
      break;
    // The playback mute is read first into storedMute_. If playback was muted, both endpoints get
    // -2 (unmute); otherwise both get -1 (mute). The recording endpoint goes first, and neither
    // result is checked.
    case kMediaMuteBoth: {
      if (VolumeControlLocked(kVolumeReadMute, win::eRender) < 0) {
        win::DebugPrintf("ExecuteKeyFunction: playback mute unknown, nothing changed\n");
        return;
      }
      const int32_t command = storedMute_ ? kVolumeUnmute : kVolumeMute;
      VolumeControlLocked(static_cast<float>(command), win::eCapture);
      VolumeControlLocked(static_cast<float>(command), win::eRender);
      break;
    }
    default:
      break;  // the mouse handles the other media functions itself
  }
}

void CKeyFunctionRunner::TypeText(std::u16string_view relativeFile) {
  const std::u16string text = ReadMacroTextIni(root_, relativeFile);
  // A paste after a failed copy would insert whatever another program left there.
  if (!CopyTextToClipboard(services_.clipboard, owner_.load(), text)) {
    win::DebugPrintf("ExecuteKeyFunction: clipboard not set, no paste\n");
    return;
  }
  // Four events go out in one SendInput batch: Ctrl down, V down, Ctrl up, V up.
  constexpr uint32_t kDown = win::KEYEVENTF_EXTENDEDKEY;
  constexpr uint32_t kUp = win::KEYEVENTF_EXTENDEDKEY | win::KEYEVENTF_KEYUP;
  const std::array<win::KEYBDINPUT, 4> paste = {{
      {win::VK_CONTROL, 0, kDown, 0},
      {win::VK_V, 0, kDown, 0},
      {win::VK_CONTROL, 0, kUp, 0},
      {win::VK_V, 0, kUp, 0},
  }};
  services_.keyInput.SendInput(paste);
}

// A nonzero Website picks the web address alone. An invalid address then opens nothing and the
// program path is never tried.
void CKeyFunctionRunner::Launch(const KEY_FUNCTION_DATA& record) {
  if (record.KeyID == kNoKey) return;
  if (record.Website != 0) {
    const std::u16string_view url = record.WebPath.view();
    if (!win::IsWebAddress(url)) {
      win::DebugPrintf("ExecuteKeyFunction: not a web address: \"%s\"\n", win::Utf16ToUtf8(url).c_str());
      return;
    }
    services_.shell.OpenUrl(url);
    return;
  }
  const std::u16string_view program = record.ProgramPath.view();
  if (program.empty()) return;
  services_.shell.OpenPath(program);
}

// This is the public entry, which takes the lock itself. Internal callers that already hold it use
// VolumeControlLocked directly.
int CKeyFunctionRunner::SystemVolumeControl(float value, int32_t flow) {
  std::lock_guard<std::mutex> guard(volumeMutex_);
  return VolumeControlLocked(value, flow);
}

// Checks run in order: an unknown flow or a missing default endpoint gives -1 before a NaN value
// can return 0 with nothing changed.
int CKeyFunctionRunner::VolumeControlLocked(float value, int32_t flow) {
  if (flow != win::eRender && flow != win::eCapture) return -1;
  const auto dataFlow = static_cast<win::EDataFlow>(flow);
  win::EndpointVolume& endpoint = services_.endpointVolume;
  if (!endpoint.HasDefaultEndpoint(dataFlow)) return -1;
  if (std::isnan(value)) return 0;

  const int32_t command = TruncateCommand(value);
  switch (command) {
    // Both commands read the mute first, so storedMute_ holds the state before a toggle even when
    // the following SetMute fails.
    case kVolumeReadMute:
    case kVolumeToggleMute: {
      const std::optional<bool> mute = endpoint.GetMute(dataFlow);
      if (!mute) return -1;
      storedMute_ = *mute ? 1 : 0;
      if (command == kVolumeToggleMute && !endpoint.SetMute(dataFlow, !*mute)) return -1;
      return 0;
    }
    case kVolumeUnmute:
    case kVolumeMute:
      return endpoint.SetMute(dataFlow, command == kVolumeMute) ? 0 : -1;
    case kVolumeReadLevel: {
      const std::optional<float> scalar = endpoint.GetMasterVolumeLevelScalar(dataFlow);
      if (!scalar || std::isnan(*scalar)) return -1;
      // Example: the scalar 0.29 read as 0.28999 gives 28.999 + 0.001 = 29.0, which truncates to
      // 29; without the tolerance it would be 28.
      const float percent = std::clamp(*scalar, 0.0f, 1.0f) * 100.0f + kLevelReadTolerance;
      storedLevel_ = std::min(static_cast<int32_t>(percent), kMaxStoredLevel);
      levelRead_ = true;
      return 0;
    }
    default:
      break;
  }
  // Negative values other than -4..-1, such as -5, reach here and change nothing.
  if (command < 0) return 0;
  // Values 102 and above are capped to 100 (scalar 1.0), while 101 was handled above as a read.
  // Example: 37 sets scalar 0.37. The stored level changes only after the endpoint accepted the
  // new level.
  const int32_t level = std::min(command, kMaxStoredLevel);
  if (!endpoint.SetMasterVolumeLevelScalar(dataFlow, static_cast<float>(level) / 100.0f)) return -1;
  storedLevel_ = level;
  levelRead_ = true;
  return 1;
}

int32_t CKeyFunctionRunner::StoredLevel() const {
  std::lock_guard<std::mutex> guard(volumeMutex_);
  return storedLevel_;
}

int32_t CKeyFunctionRunner::StoredMute() const {
  std::lock_guard<std::mutex> guard(volumeMutex_);
  return storedMute_;
}

}  // namespace qm
