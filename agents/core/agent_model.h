// The per-model values of the agent core: what the four agents differ in apart from their device
// layer. The core reads nothing model-specific from anywhere else.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "agents/core/suite_messages.h"
#include "platform/hid/hid_device.h"
#include "platform/win/window_types.h"

namespace qm {

// The agents' own requests (the messages between the programs are in suite_messages.h).
inline constexpr win::UINT WM_AGENT_LOAD_PROFILE = 0x504;
inline constexpr win::UINT WM_AGENT_APPLY_BUTTONS = 0x505;
inline constexpr win::UINT WM_AGENT_APPLY_PERFORMANCE = 0x506;
inline constexpr win::UINT WM_AGENT_SELECT_PROFILE = 0x507;
inline constexpr win::UINT WM_AGENT_RESET_DEVICE = 0x50E;
inline constexpr win::UINT WM_AGENT_APPLY_PROFILE = 0x50F;
inline constexpr win::UINT WM_AGENT_READ_LAYOUT = 0x5502;

// Window titles the agents look for or take.
inline constexpr std::u16string_view kAgentCreationTitle = u"Quellmark_PW6_Software_Hid";
inline constexpr std::u16string_view kTorvelDlgTitle = u"BrontellTorvelDlg";
inline constexpr std::u16string_view kTorvelDlg2Title = u"BrontellTorvelDlg2";
inline constexpr std::u16string_view kSyncMessageName = u"ZULO_DEV_SYNC";
inline constexpr std::u16string_view kMouseRegistryKey = u"HKEY_CURRENT_USER\\Control Panel\\Mouse";
inline constexpr std::u16string_view kSettingsSubPath = u"\\Brontell\\";
inline constexpr std::u16string_view kStringsFile = u"Strings.xml";

// OnDevicePlug waits this long before it publishes a plug change.
inline constexpr uint32_t kPlugSettleMs = 3000;
// A plug state that could not be written (no descriptor left, its file's lock held too long) is
// written again on this timer of the agent window until it is stored.
inline constexpr win::UINT_PTR kSettingsRetryTimer = 0x5E77;
inline constexpr uint32_t kSettingsRetryMs = 1000;
// The reset request's wait after command 0x03.
inline constexpr uint32_t kResetWaitMs = 1000;
// wParam of WM_FRAME_PROFILE_CHANGED after a whole-profile apply.
inline constexpr win::WPARAM kProfileChangedAll = 255;

struct AgentModel {
  std::u16string_view title;       // single-instance mutex and final window title ("PX4_HID")
  int32_t deviceKind = 0;          // 3 PX4, 2 PW6, 1 PL3, 0 PB8
  std::u16string_view modelCode;   // profile folder of the model ("PX4")
  uint32_t stepPauseMs = 0;        // between the command groups of an apply sequence
  uint32_t writePauseMs = 0;       // after every device write or read; 0: none
  hid::HID_DEVICE_FILTER filter;   // device and collections to watch
  hid::HidUsage commandCollection; // where command reports go (GetCollectionId of any kind but 1)
  hid::HidUsage dataCollection;    // where data rows go (GetCollectionId(1))
  bool stopMonitorOnReopen = true; // OpenDevice stops a running monitor first
  bool openAlwaysSucceeds = false; // OpenDevice reports success whatever the monitor start gave
  // Ready when an arrival leaves an even, non-zero count; else on every new entry.
  bool readyOnEvenCount = true;
  // WM_DEVICE_PLUG (wParam, lParam) posted on arrival and on removal.
  win::WPARAM arrivalWParam = 0;
  win::LPARAM arrivalLParam = 1;
  win::WPARAM removalWParam = 0;
  win::LPARAM removalLParam = 0;
  // Posted (0, 0) to the notify window after the arrival notice; 0 for none.
  win::UINT arrivalFollowUp = 0;
  // The device key of a key-function record with KeyID j is keyOrder[j - firstKeyId]; a KeyID
  // outside the table is bound to no key.
  std::vector<uint8_t> keyOrder;
  int32_t firstKeyId = 1;
};

// The four models' tables.
const AgentModel& Px4AgentModel();
const AgentModel& Pw6AgentModel();
const AgentModel& Pl3AgentModel();
const AgentModel& Pb8AgentModel();

}  // namespace qm
