/*
 * Loads the headset chip's configuration library, binds its exports and drives the headset's audio
 * through it. A start loads the library once, initialises it, finds a preferred render device and
 * a capture device, and asks both for their feature lists. Every public setter first passes Ready,
 * which retries a failed start at most once per request. Each property call goes through Control,
 * with the name copied into a fixed buffer and the value in the shared value_/value2_ buffers,
 * zeroed before each set or get. Answers come back as text and are read with ParseAnswerInteger or
 * CountFeatures.
 */
#include "agents/pb8/audio_control.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "agents/pb8/audio_files.h"
#include "platform/win/debug_log.h"
#include "platform/win/message_box.h"
#include "platform/win/os_version.h"

namespace qm::pb8 {
namespace {

using zebrill::kZebrillCapture;
using zebrill::kZebrillGet;
using zebrill::kZebrillOk;
using zebrill::kZebrillRender;
using zebrill::kZebrillSet;
using zebrill::kZebrillValueBytes;

// Property names are passed in a buffer of this many units; Control keeps the last one zero, so at
// most 49 units of a name reach the library.
constexpr size_t kPropertyNameChars = 50;
// The feature list is asked for with a buffer twice the usual size.
constexpr size_t kFeatureBufferBytes = 2 * kZebrillValueBytes;
// The second buffer of the microphone volume set: every bit set, all channels.
constexpr uint32_t kAllChannels = 0xFFFFFFFF;

// The library's notices: nothing of the agent's state is reached from its threads.
void ZebrillCallback(uint32_t, uint32_t, uint32_t, uint32_t) {}

// Clamps to the int32_t range: 3000000000 gives 2147483647.
int32_t Saturate(int64_t value) {
  return static_cast<int32_t>(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

// A buffer's text as characters, cut at `chars` and terminated there.
std::vector<char16_t> TextOf(const uint8_t* bytes, size_t byteCount) {
  // An odd trailing byte is dropped: 7 bytes give 3 units.
  std::vector<char16_t> text(byteCount / sizeof(char16_t));
  std::memcpy(text.data(), bytes, text.size() * sizeof(char16_t));
  // Overwriting the last unit guarantees a terminator, so the readers stop inside the vector even
  // when the library filled the whole buffer.
  if (!text.empty()) text.back() = u'\0';
  return text;
}

// Logs each missing export by name; the function pointer is left null when the export is absent.
template <typename Fn>
bool Bind(win::HMODULE module, const char* name, Fn& out) {
  out = reinterpret_cast<Fn>(win::GetProcAddress(module, name));
  if (!out) win::DebugPrintf("Zebrill: no export %s\n", name);
  return out != nullptr;
}

}  // namespace

// A value-initialised result is the effect off with no echo change; indices past 5, and negatives,
// enable selection 0.
MagicVoiceAction MagicVoiceFor(int32_t index) {
  switch (index) {
    case 0:
      return {false, 0, false};
    case 1:
      return {true, 0, false};
    case 2:
      return {true, 1, false};
    case 3:
      return {true, 3, false};
    case 4:
      return {true, 2, false};
    case 5:
      return {false, 0, true};
    default:
      return {true, 0, false};
  }
}

// Index 0 gives 44100, 1 or 2 give 48000, and any other index sends 0.
int32_t SampleRateFor(int32_t index) {
  if (index == 0) return kSampleRate44100;
  if (index == 1 || index == 2) return kSampleRate48000;
  return 0;
}

int32_t SaturatedDifference(int64_t a, int64_t b) { return Saturate(a - b); }

// The value is capped at 2^32 while digits are read, so a long digit run cannot overflow int64_t;
// Saturate then brings it into 32 bits, and "-99999999999" gives INT32_MIN.
int32_t ParseAnswerInteger(const char16_t* text, size_t chars) {
  size_t i = 0;
  while (i < chars && (text[i] == u' ' || text[i] == u'\t' || text[i] == u'\r' || text[i] == u'\n')) ++i;
  bool negative = false;
  // A sign counts only after the leading blanks; " +12" gives 12, "x12" gives 0.
  if (i < chars && (text[i] == u'-' || text[i] == u'+')) negative = text[i++] == u'-';
  int64_t value = 0;
  for (; i < chars && text[i] >= u'0' && text[i] <= u'9'; ++i) {
    value = std::min<int64_t>(value * 10 + (text[i] - u'0'), int64_t{1} << 32);
  }
  return Saturate(negative ? -value : value);
}

// Only non-empty pieces count: "a,,b," gives 2, and an empty text gives 0.
size_t CountFeatures(const char16_t* text, size_t chars) {
  size_t pieces = 0;
  size_t length = 0;
  // The loop runs to i == chars so a piece that reaches the end without a terminator is still
  // counted.
  for (size_t i = 0; i <= chars; ++i) {
    const bool end = i == chars || text[i] == u'\0';
    if (end || text[i] == u',') {
      if (length != 0) ++pieces;
      length = 0;
      if (end) break;
    } else {
      ++length;
    }
  }
  return pieces;
}

std::u16string ZebrillPath(std::u16string_view programFolder) {
  win::OSVERSIONINFOW version;
  win::GetVersionExW(&version);
  // Major 5 with minor above 2, or any major above 5, takes the vista folder: 5.1 gives xp, 6.0
  // gives vista.
  const bool vistaOrLater =
      version.dwMajorVersion > 5 || (version.dwMajorVersion == 5 && version.dwMinorVersion > 2);
  return std::u16string(programFolder) + (vistaOrLater ? u"SDK/x86/vista/Zebrill.dll" : u"SDK/x86/xp/Zebrill.dll");
}

std::optional<ZebrillLibrary> LoadZebrill(std::u16string_view programFolder) {
  ZebrillLibrary library;
  library.module = win::LoadLibraryW(ZebrillPath(programFolder));
  if (library.module == 0) {
    win::DebugPrintf("Zebrill: %s\n", win::GetLoadLibraryError().c_str());
    return std::nullopt;
  }
  // Every export is bound, so that the debug output names each one missing; only the ones the
  // agent calls are needed.
  bool called = true;
  // Bind is on the left of && so it runs even after an earlier export is missing, and each missing
  // one is logged.
  called = Bind(library.module, "ZebrillInit", library.ZebrillInit) && called;
  called = Bind(library.module, "CreateDeviceList", library.CreateDeviceList) && called;
  called = Bind(library.module, "GetDeviceCount", library.GetDeviceCount) && called;
  called = Bind(library.module, "GetDeviceById", library.GetDeviceById) && called;
  called = Bind(library.module, "RegisterCallbackFunction", library.RegisterCallbackFunction) && called;
  called = Bind(library.module, "PropertyControl", library.PropertyControl) && called;
  Bind(library.module, "ZebrillUnInit", library.ZebrillUnInit);
  Bind(library.module, "ShowAsioPanel", library.ShowAsioPanel);
  Bind(library.module, "PlayTestSound", library.PlayTestSound);
  Bind(library.module, "StopTestSound", library.StopTestSound);
  Bind(library.module, "CloseTestSound", library.CloseTestSound);
  // The module is released here; on success it is kept inside the returned library, which frees
  // nothing itself.
  if (!called) {
    win::FreeLibrary(library.module);
    return std::nullopt;
  }
  return library;
}

CAudioControl::CAudioControl(std::u16string programFolder, SettingsRoot root,
                             std::function<std::u16string()> currentProfile)
    : programFolder_(std::move(programFolder)), root_(std::move(root)), currentProfile_(std::move(currentProfile)) {}

bool CAudioControl::StartAudioControl() {
  audioFound_ = Start();
  return audioFound_;
}

bool CAudioControl::Start() {
  // Once loaded, the library stays: a retry initialises it again but never loads it twice.
  if (!library_) library_ = LoadZebrill(programFolder_);
  if (!library_) return false;
  // Initialise and list the devices again on every start, including retries, before they are
  // counted.
  library_->ZebrillInit();
  library_->CreateDeviceList();
  uint32_t count = 0;
  if (library_->GetDeviceCount(kZebrillRender, &count) != kZebrillOk) count = 0;
  if (count == 0) {
    win::DebugPrintf("Zebrill: no render device\n");
    return false;
  }
  library_->RegisterCallbackFunction(&ZebrillCallback, 0);
  // The render count is capped at kMaxAudioDevices before the search indexes devices with it.
  FindAudioDevices(std::min(count, kMaxAudioDevices));
  return true;
}

// Once a start has succeeded it is never repeated; otherwise BeginRequest must reset
// retriedThisRequest_ for another try.
bool CAudioControl::Ready() {
  if (audioFound_) return true;
  if (retriedThisRequest_) return false;
  retriedThisRequest_ = true;
  audioFound_ = Start();
  return audioFound_;
}

void CAudioControl::FindAudioDevices(uint32_t renderCount) {
  bool found = false;
  // Each preferred type is tried over all devices before the next type, so type 1 with flag 1
  // anywhere beats type 12 at index 0; with no match render_ keeps its earlier value.
  for (uint32_t type : g_renderDeviceTypes) {
    for (uint32_t i = 0; i < renderCount && !found; ++i) {
      CONF_DEVICE_INFO info{};
      if (library_->GetDeviceById(kZebrillRender, i, &info) == kZebrillOk && info.DeviceType == type &&
          info.Flag == 1) {
        render_ = info;
        found = true;
      }
    }
    if (found) break;
  }
  uint32_t captureCount = 0;
  if (library_->GetDeviceCount(kZebrillCapture, &captureCount) != kZebrillOk) captureCount = 0;
  captureCount = std::min(captureCount, kMaxAudioDevices);
  for (uint32_t i = 0; i < captureCount; ++i) {
    CONF_DEVICE_INFO info{};
    if (library_->GetDeviceById(kZebrillCapture, i, &info) == kZebrillOk && info.DeviceType == kCaptureDeviceType) {
      capture_ = info;
      break;
    }
  }
  // The capture device is asked before the render device, so its message box comes first; a device
  // still value-initialised has DeviceType 0 and is skipped.
  QuerySupportFeature(capture_);
  QuerySupportFeature(render_);
}

void CAudioControl::QuerySupportFeature(const CONF_DEVICE_INFO& device) {
  if (device.DeviceType == 0) return;
  // Twice the usual value buffer, aligned for char16_t, and zeroed so that text the library leaves
  // short stays terminated.
  alignas(char16_t) std::array<uint8_t, kFeatureBufferBytes> buffer{};
  char16_t name[kPropertyNameChars] = u"GetSupportFeature";
  uint8_t* pointer = buffer.data();
  if (library_->PropertyControl(device, name, &pointer, nullptr, kZebrillGet) != kZebrillOk) return;
  const std::vector<char16_t> text = TextOf(buffer.data(), buffer.size());
  // Fewer than kMinFeatures non-empty pieces shows the message box, owned by owner_ as set by
  // SetOwner.
  if (CountFeatures(text.data(), text.size()) >= kMinFeatures) return;
  win::MessageBoxW(owner_, kFeatureFailedText, std::nullopt, win::MB_OK);
}

int32_t CAudioControl::Control(const CONF_DEVICE_INFO& device, std::u16string_view name, bool withSecond,
                               int32_t set) {
  char16_t property[kPropertyNameChars] = {};
  // The array starts zero-filled, so a truncated name still ends with a zero unit.
  std::copy_n(name.begin(), std::min(name.size(), kPropertyNameChars - 1), property);
  uint8_t* first = value_.data();
  uint8_t* second = value2_.data();
  // The second buffer is passed only for calls that prepared it; the library receives the
  // addresses of the two pointers.
  return library_->PropertyControl(device, property, &first, withSecond ? &second : nullptr, set);
}

int32_t CAudioControl::SetValue(const CONF_DEVICE_INFO& device, std::u16string_view name, int32_t value) {
  value_.fill(0);
  // The integer takes the first four bytes, in the machine's byte order; the rest stay zero.
  std::memcpy(value_.data(), &value, sizeof value);
  return Control(device, name, false, kZebrillSet);
}

std::optional<int32_t> CAudioControl::GetValue(const CONF_DEVICE_INFO& device, std::u16string_view name) {
  value_.fill(0);
  if (Control(device, name, false, kZebrillGet) != kZebrillOk) return std::nullopt;
  const std::vector<char16_t> text = TextOf(value_.data(), value_.size());
  // The answer is read as text: a buffer holding u"1" gives 1.
  return ParseAnswerInteger(text.data(), text.size());
}

void CAudioControl::SetEqEnable(int32_t on) {
  if (!Ready()) return;
  // The current value is read before the set; its answer is not used.
  GetValue(render_, u"Enable_EQ_GFX");
  SetValue(render_, u"Enable_EQ_GFX", on);
}

void CAudioControl::SendSlider(size_t slider, int32_t value) { SetValue(render_, g_eqSliderNames[slider], value); }

void CAudioControl::ApplyEqualizer(int32_t value, int32_t slider) {
  if (!Ready()) return;
  const bool all = slider == kAllSliders;
  // Checked before any profile is read, so 0, 11 or 19 only log.
  if (!all && (slider < 1 || slider > static_cast<int32_t>(kEqSliders))) {
    win::DebugPrintf("PB8: no equaliser slider %d\n", slider);
    return;
  }
  // With value at or above 0 and all sliders, the record stays zero, EQFunction 0 selects preset
  // row 0 and value is not used.
  EQ_PROFILE_DATA record;  // all zero: preset row 0 for the ten sliders
  int32_t sliderValue = 0;
  if (value >= 0) {
    // Sliders are sent as 20 minus the position: value 5 sends 15, value 20 sends 0.
    sliderValue = SaturatedDifference(kEqFlat, value);
  } else {
    const std::optional<EQ_PROFILE_DATA> active = FindActiveEqProfile(root_, currentProfile_());
    if (!active) {
      // No active profile turns the equaliser off rather than leaving old slider values.
      SetEqEnable(0);
      return;
    }
    record = *active;
    if (!all) sliderValue = SaturatedDifference(kEqFlat, record.EQValue[slider - 1]);
  }
  if (!all) {
    SendSlider(static_cast<size_t>(slider), sliderValue);
    return;
  }
  // kEqOwnValues is the highest accepted function; that one takes the profile's own EQValue
  // entries and not a preset row.
  if (record.EQFunction < 0 || record.EQFunction > kEqOwnValues) {
    win::DebugPrintf("PB8: no equaliser function %d\n", record.EQFunction);
    return;
  }
  for (size_t n = 1; n <= kEqSliders; ++n) {
    const int32_t position =
        record.EQFunction == kEqOwnValues ? record.EQValue[n - 1] : g_eqPresets[record.EQFunction][n - 1];
    // Preset row 0 sends 0, 0, 4, 0, 4, 2, 4, 6, 8, 10 to sliders 1 to 10.
    SendSlider(n, SaturatedDifference(kEqFlat, position));
  }
}

void CAudioControl::UnmuteMicrophone() {
  if (!Ready()) return;
  // Only an answer of exactly 1 triggers the set; a failed get gives nothing, which never equals
  // 1.
  if (GetValue(capture_, u"MuteControl") == 1) SetValue(capture_, u"MuteControl", 0);
}

void CAudioControl::SetMicVolume(int32_t percent) {
  if (!Ready()) return;
  // Unmuting first means a level set never leaves the microphone muted.
  UnmuteMicrophone();
  value_.fill(0);
  value2_.fill(0);
  // The level goes to the library as a float fraction: 75 gives 0.75.
  const float level = static_cast<float>(percent / 100.0);
  std::memcpy(value_.data(), &level, sizeof level);
  std::memcpy(value2_.data(), &kAllChannels, sizeof kAllChannels);
  Control(capture_, u"VolumeScalarControl", true, kZebrillSet);
}

void CAudioControl::SetMicEchoEnable(int32_t on) {
  if (!Ready()) return;
  SetValue(capture_, u"Enable_MICECHO", on);
}

void CAudioControl::SetMicEchoLevel(int32_t level) {
  if (!Ready()) return;
  SetMicEchoEnable(1);
  // The echo is switched on before its level is sent as level - 12: 12 sends 0, 20 sends 8.
  SetValue(capture_, u"MICECHO_Level", SaturatedDifference(level, 12));
}

void CAudioControl::SetMicSampleRate(int32_t index) {
  if (!Ready()) return;
  SetValue(capture_, u"DevSampleRateControl", SampleRateFor(index));
}

void CAudioControl::SetMagicVoiceEnable(int32_t on) {
  if (!Ready()) return;
  SetValue(capture_, u"Enable_MAGICVOICE", on);
}

void CAudioControl::SetMagicVoice(int32_t index) {
  if (!Ready()) return;
  const MagicVoiceAction action = MagicVoiceFor(index);
  // The enable flag is sent first; the selection follows only when enabled, and index 5 also turns
  // the echo off.
  SetMagicVoiceEnable(action.enable ? 1 : 0);
  if (action.enable) SetValue(capture_, u"MagicVoice_Selection", action.selection);
  if (action.echoOff) SetMicEchoEnable(0);
}

void CAudioControl::ApplyMicrophoneIni() {
  if (!Ready()) return;
  // The profile name is taken once, so all four settings come from the same profile's file.
  const MICROPHONE_DATA microphone = LoadMicrophoneSettings(root_, currentProfile_());
  SetMicVolume(microphone.MicValue);
  SetMicEchoLevel(microphone.MicEcho);
  SetMicSampleRate(microphone.MicSampling);
  SetMagicVoice(microphone.MicSpecial);
}

}  // namespace qm::pb8
