// The keyboard's connection: CUSBDriver with the keyboard's encoders as thin senders over the pure
// builders of pl3_protocol.h and pl3_lighting.h, its input decoder and its own key-function runner.
//
// Every report addresses an on-board profile by its number (the request's 0-based index + 1). The
// key tables and the macro key list of the last key-assignment upload stay here for the macro
// upload that follows it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agents/core/profile_store.h"
#include "agents/core/usb_driver.h"
#include "agents/pl3/pl3_lighting.h"
#include "agents/pl3/pl3_protocol.h"

namespace qm::pl3 {

// The address a launch with Website set opens: WebPath as it stands when it starts with "http://"
// or "https://" (case-blind), else "http://" in front of it; nothing when nothing follows the scheme.
std::optional<std::u16string> KeyboardWebAddress(std::u16string_view webPath);

class CPl3USBDriver final : public CUSBDriver {
 public:
  CPl3USBDriver(DriverServices services, SettingsRoot root);
  ~CPl3USBDriver() override;

  // 7, 0x01, p + 1, then 100 ms. 1; 0 without writing when not ready or when p has no profile
  // number (0..253).
  int SelectProfile(int32_t p);
  // The reset report 7, 0x01, 0xFF, then the write pause.
  void SendCommand03();
  // Byte 5 of the settings page (the layout language): the request, 50 ms, the read, 50 ms. 0 when
  // not ready; nothing when the read failed or came back too short to hold the byte.
  std::optional<uint8_t> ReadSettings();
  // Byte 11 of profile p's page 2: the request and the read, each followed by the write pause.
  // Nothing when not ready, p has no profile number, or the read failed or came back short.
  std::optional<uint8_t> ReadLayout(int32_t p);
  // Reads the current profile's "PL3\Customize\" files and writes both layers' key assignments
  // (150 ms); keeps the key tables and the macro key list.
  void UploadKeyAssignments(int32_t p);
  // The macro of each key of the last key assignment's macro key list, one report each (300 ms).
  void UploadKeyMacros(int32_t p);
  // The profile's lighting: the first enabled file of "PL3\Lighting Profiles\" (none: the defaults,
  // dark), page 6, the three colour planes, the five per-key pages (150 ms each), the system
  // keyboard speed, the layout byte read back, page 2. `table` is a copy: the current profile's
  // name is reloaded into it.
  void UploadLighting(int32_t p, PROFILE_TABLE table);
  // The same from the shared "Link\Lighting Profiles\" folder in its synchronised form.
  void UploadSyncLighting(int32_t p, PROFILE_TABLE table);

  // Runs the key function of the key the keyboard reports by its report slot: the first record of
  // the current profile's "PL3\Customize\" folder on that key (text, media or launch; others do
  // nothing). Runs on the HID library's thread; reads the profile name for itself.
  void ExecuteKeyFunction(int32_t slot);

  // Decodes one input report (public for the tests; the library thread calls it).
  void OnInputReport(std::span<const uint8_t> report, uint32_t collectionId) override;

  // What the last key-assignment upload left.
  const KeyTable& NormalKeys() const { return layers_.normal; }
  const KeyTable& FnKeys() const { return layers_.fn; }
  const MacroKeyList& MacroKeys() const { return layers_.macroKeys; }

 private:
  void UploadLightingFrom(int32_t p, PROFILE_TABLE table, LightingSource source);
  void Launch(const KEY_FUNCTION_DATA& record);

  KeyAssignments layers_;
};

}  // namespace qm::pl3
