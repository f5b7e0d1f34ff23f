// The private window messages that pass between the suite's programs and the titles they find each
// other's windows by: one protocol, shared by the agents, the main frame and the updater.
#pragma once

#include <string_view>

#include "platform/win/window_types.h"

namespace qm {

// The updater asks an agent (0, 0); the agent answers (firmware version, device kind).
inline constexpr win::UINT WM_FIRMWARE_VERSION = 0x518;
// A device plugged or removed: from an agent's connection to its window and on to the configuration
// window; from the main frame to its agent after a close.
inline constexpr win::UINT WM_DEVICE_PLUG = 0x5401;
// An agent to the main frame.
inline constexpr win::UINT WM_FRAME_PROFILE_CHANGED = 0x5408;
inline constexpr win::UINT WM_FRAME_DEVICE_EVENT = 0x40A;
// The main frame to its agent.
inline constexpr win::UINT WM_FRAME_VISIBLE = 0x4FA;
inline constexpr win::UINT WM_FRAME_CLOSING = 0x500;

inline constexpr std::u16string_view kMainFrameTitle = u"Quellmark_Software_MainFrame";
inline constexpr std::u16string_view kUpdaterTitle = u"Software Update";

}  // namespace qm
