// The key-function runner: carries out the functions a device cannot do itself when it reports a
// pressed button (type a text, start a program or open a web page, change the recording level or the
// endpoints' mute). It runs on the HID library's callback thread; its owner (the agent's connection)
// hands it the desktop services, the settings root and the current profile's name.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agents/core/profile_records.h"
#include "agents/core/settings.h"
#include "platform/win/desktop_services.h"
#include "platform/win/window_types.h"

namespace qm {

// The current profile's name as the window thread last loaded it; read and written from any thread.
class ProfileNameSnapshot {
 public:
  void Set(std::u16string_view name);
  std::u16string Get() const;

 private:
  mutable std::mutex mutex_;
  std::u16string name_;
};

// CopyTextToClipboard: puts the text on the clipboard as Unicode text for the owner window. True
// when it is there; false when the clipboard could not be opened or the text not placed.
bool CopyTextToClipboard(win::Clipboard& clipboard, win::HWND owner, std::u16string_view text);

// SubMenu values of the media and volume kind (4) that the runner carries out.
enum MediaFunction : uint8_t {
  kMediaRecordingLevelUp = 3,
  kMediaRecordingLevelDown = 4,
  kMediaRecordingMuteToggle = 5,
  kMediaMuteBoth = 6,  // both endpoints take the opposite of the playback endpoint's mute
};

// Command values of SystemVolumeControl besides a level 0..100.
inline constexpr int32_t kVolumeReadMute = -4;
inline constexpr int32_t kVolumeToggleMute = -3;
inline constexpr int32_t kVolumeUnmute = -2;
inline constexpr int32_t kVolumeMute = -1;
inline constexpr int32_t kVolumeReadLevel = 101;
inline constexpr int32_t kMaxStoredLevel = 100;

class CKeyFunctionRunner {
 public:
  // model: the model folder ("PX4"). keyOrder: the device key of a record with KeyID j is
  // keyOrder[j - firstKeyId]; other KeyIDs are bound to no key. The snapshot and services are borrowed.
  CKeyFunctionRunner(SettingsRoot root, std::u16string_view model, std::span<const uint8_t> keyOrder,
                     int32_t firstKeyId, const ProfileNameSnapshot& profileName, win::DesktopServices services);

  // The window that owns what the runner puts on the clipboard (the connection's own window).
  void SetOwnerWindow(win::HWND owner);

  // Runs, in listing order, every record of the current profile's "<model>\Customize\" folder that
  // is bound to the device key (all of them, not only the first).
  void ExecuteKeyFunction(uint8_t key);
  // Carries out one record read from relativeFile (below the settings root): kind 1 types its text,
  // kind 4 its media function, kind 6 starts its program or web page; other kinds do nothing.
  void RunKeyFunction(const KEY_FUNCTION_DATA& record, std::u16string_view relativeFile);
  // Kind 4: the recording level up (3) or down (4), the recording mute toggled (5), both endpoints
  // muted or unmuted after the playback endpoint (6); other SubMenu values do nothing.
  void RunMediaFunction(uint8_t subMenu);
  // Kind 1: the file's raw TextStr on the clipboard, then Ctrl+V (no paste when the copy failed).
  void TypeText(std::u16string_view relativeFile);

  // Level or mute of the default endpoint of flow (0 playback, 1 recording). value, truncated:
  // -4 reads the mute flag into the stored mute state, -3 toggles it, -2 unmutes, -1 mutes, other
  // negative values do nothing (0); 101 reads the level into the stored level (0); 0..100 sets that
  // level, above 100 sets 100 (1). -1 when the endpoint is missing or an audio step failed.
  int SystemVolumeControl(float value, int32_t flow);

  // The recording level the runner steps from, 0..100 (100 at start).
  int32_t StoredLevel() const;
  // The mute flag last read (0 at start).
  int32_t StoredMute() const;

 private:
  bool BoundTo(const KEY_FUNCTION_DATA& record, uint8_t key) const;
  void Launch(const KEY_FUNCTION_DATA& record);
  int VolumeControlLocked(float value, int32_t flow);

  const SettingsRoot root_;
  const std::u16string model_;
  const std::vector<uint8_t> keyOrder_;
  const int32_t firstKeyId_;
  const ProfileNameSnapshot& profileName_;
  const win::DesktopServices services_;
  std::atomic<win::HWND> owner_{0};

  // Guards the stored state across a whole audio step, so steps never interleave.
  mutable std::mutex volumeMutex_;
  int32_t storedLevel_ = kMaxStoredLevel;
  int32_t storedMute_ = 0;
  bool levelRead_ = false;  // the stored level has been read from or set on the endpoint
};

}  // namespace qm
