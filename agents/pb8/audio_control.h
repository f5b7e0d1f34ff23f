// The headset's audio control through Zebrill, the chip maker's configuration library: loading and
// binding it, finding the headset's render and capture devices, and every property the agent gets
// or sets (equaliser, microphone level and mute, echo, sample rate, voice effect).
//
// The library is loaded once and kept for the life of the process. Until a start has succeeded,
// each request retries it at most once (BeginRequest marks a new request); a request whose start
// fails does nothing. The start that finds the devices asks the capture device, then the render
// device, for its features: "UpdateAPOAvailable failed!" is shown for each whose list is short.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agents/core/settings.h"
#include "platform/win/dynamic_library.h"
#include "platform/win/window_types.h"
#include "platform/zebrill/zebrill.h"

namespace qm::pb8 {

// The slider property names, indexed 1 to 10 (entry 0 is unused).
inline constexpr std::array<std::u16string_view, 11> g_eqSliderNames = {
    u"",           u"EQ_Slider1", u"EQ_Slider2", u"EQ_Slider3", u"EQ_Slider4", u"EQ_Slider5",
    u"EQ_Slider6", u"EQ_Slider7", u"EQ_Slider8", u"EQ_Slider9", u"EQ_Slider10"};
// ApplyEqualizer's slider number for all ten sliders.
inline constexpr int32_t kAllSliders = 20;
// The equaliser presets, EQFunction 0 to 6, ten sliders each, on the EQValue scale (20 flat).
inline constexpr std::array<std::array<int32_t, 10>, 7> g_eqPresets = {{
    {20, 20, 16, 20, 16, 18, 16, 14, 12, 10},
    {12, 7, 9, 12, 15, 17, 19, 20, 20, 23},
    {16, 14, 15, 16, 19, 22, 17, 14, 11, 9},
    {10, 12, 14, 20, 17, 20, 17, 12, 10, 7},
    {14, 12, 9, 18, 22, 23, 18, 12, 16, 20},
    {20, 17, 14, 12, 15, 18, 20, 20, 20, 20},
    {20, 18, 16, 10, 14, 10, 12, 16, 18, 20},
}};
// The render device types looked for, in order of preference (each with flag 1).
inline constexpr std::array<uint32_t, 4> g_renderDeviceTypes = {1, 12, 7, 4};
inline constexpr uint32_t kCaptureDeviceType = 2;
// Sample-rate index 0; 1 and 2; any other index.
inline constexpr int32_t kSampleRate44100 = 44100;
inline constexpr int32_t kSampleRate48000 = 48000;
// A feature list of fewer items than this is reported to the user.
inline constexpr size_t kMinFeatures = 7;
inline constexpr std::u16string_view kFeatureFailedText = u"UpdateAPOAvailable failed!";
// Device counts above this are taken as this many (the library's answer is outside input).
inline constexpr uint32_t kMaxAudioDevices = 64;

// What a voice-effect index does: the voice effect off (and the echo too), or on with a selection.
struct MagicVoiceAction {
  bool enable = false;
  int32_t selection = 0;     // "MagicVoice_Selection" when enabled
  bool echoOff = false;      // also "Enable_MICECHO" 0
  friend bool operator==(const MagicVoiceAction&, const MagicVoiceAction&) = default;
};
// 0 off; 1 → 0, 2 → 1, 3 → 3, 4 → 2; 5 off with the echo; any other index → selection 0.
MagicVoiceAction MagicVoiceFor(int32_t index);
// "DevSampleRateControl" for a sample-rate index: 0 → 44100, 1 and 2 → 48000, any other → 0.
int32_t SampleRateFor(int32_t index);
// a - b within 32 bits: saturated at the type's ends.
int32_t SaturatedDifference(int64_t a, int64_t b);
// The leading decimal integer of a library answer (blanks and a sign first), read only within
// `chars` characters and up to a terminator; 0 when there is none, saturated when too large.
int32_t ParseAnswerInteger(const char16_t* text, size_t chars);
// The non-empty pieces of a comma-separated answer, read within `chars` characters.
size_t CountFeatures(const char16_t* text, size_t chars);

// The bound exports of the library. ZebrillUnInit, ShowAsioPanel and the three test-sound exports
// are never called: they stay null when the library lacks them.
struct ZebrillLibrary {
  win::HMODULE module = 0;
  PFN_ZebrillInit ZebrillInit = nullptr;
  PFN_ZebrillUnInit ZebrillUnInit = nullptr;
  PFN_CreateDeviceList CreateDeviceList = nullptr;
  PFN_GetDeviceCount GetDeviceCount = nullptr;
  PFN_GetDeviceById GetDeviceById = nullptr;
  PFN_RegisterCallbackFunction RegisterCallbackFunction = nullptr;
  PFN_PropertyControl PropertyControl = nullptr;
  PFN_ShowAsioPanel ShowAsioPanel = nullptr;
  PFN_PlayTestSound PlayTestSound = nullptr;
  PFN_StopTestSound StopTestSound = nullptr;
  PFN_CloseTestSound CloseTestSound = nullptr;
};

// Where the library is: programFolder + "SDK/x86/vista/Zebrill.dll" on systems above 5.2, else
// + "SDK/x86/xp/Zebrill.dll".
std::u16string ZebrillPath(std::u16string_view programFolder);
// Loads the library and binds all eleven exports; nothing (and the library released) when it cannot
// be loaded or one of the six exports the agent calls is missing.
std::optional<ZebrillLibrary> LoadZebrill(std::u16string_view programFolder);

class CAudioControl {
 public:
  // programFolder ends with a separator. currentProfile refreshes and returns the current profile's
  // name.
  CAudioControl(std::u16string programFolder, SettingsRoot root, std::function<std::u16string()> currentProfile);

  // Load, initialise, find the devices. True when a render device was found (the audio-found flag).
  bool StartAudioControl();
  // A new request: a failed start may be retried once more.
  void BeginRequest() { retriedThisRequest_ = false; }
  // The window the feature message box belongs to.
  void SetOwner(win::HWND owner) { owner_ = owner; }

  void SetEqEnable(int32_t on);
  // value 0 or above: the slider(s) get 20 - value (all ten sliders: preset row 0); below 0: the
  // active equaliser profile's values, or the equaliser off without one. slider 1..10, or 20 for all;
  // any other slider, or a profile's EQFunction outside 0..7, is ignored.
  void ApplyEqualizer(int32_t value, int32_t slider);
  void UnmuteMicrophone();
  void SetMicVolume(int32_t percent);
  void SetMicEchoEnable(int32_t on);
  void SetMicEchoLevel(int32_t level);
  void SetMicSampleRate(int32_t index);
  void SetMagicVoiceEnable(int32_t on);
  void SetMagicVoice(int32_t index);
  // The profile's "Microphone.ini" (created with defaults when missing): level, echo, sample rate,
  // voice effect, in that order.
  void ApplyMicrophoneIni();

  bool AudioFound() const { return audioFound_; }
  bool LibraryLoaded() const { return library_.has_value(); }
  const CONF_DEVICE_INFO& RenderDevice() const { return render_; }
  const CONF_DEVICE_INFO& CaptureDevice() const { return capture_; }

 private:
  // The start's steps 1 to 4; true when a render device was counted.
  bool Start();
  // Every operation first: true when the library can be used for this request.
  bool Ready();
  void FindAudioDevices(uint32_t renderCount);
  void QuerySupportFeature(const CONF_DEVICE_INFO& device);
  // Sets a property to a 32-bit integer (or the first buffer as prepared) on a device.
  int32_t SetValue(const CONF_DEVICE_INFO& device, std::u16string_view name, int32_t value);
  // Gets a property's answer as an integer; nothing when the get fails.
  std::optional<int32_t> GetValue(const CONF_DEVICE_INFO& device, std::u16string_view name);
  int32_t Control(const CONF_DEVICE_INFO& device, std::u16string_view name, bool withSecond, int32_t set);
  void SendSlider(size_t slider, int32_t value);

  std::u16string programFolder_;
  SettingsRoot root_;
  std::function<std::u16string()> currentProfile_;
  win::HWND owner_ = 0;
  std::optional<ZebrillLibrary> library_;
  bool audioFound_ = false;
  bool retriedThisRequest_ = false;
  CONF_DEVICE_INFO render_{};
  CONF_DEVICE_INFO capture_{};
  // The value buffers every call passes (each zeroed before use).
  std::array<uint8_t, zebrill::kZebrillValueBytes> value_{};
  std::array<uint8_t, zebrill::kZebrillValueBytes> value2_{};
};

}  // namespace qm::pb8
