// The agents' part of the demonstration: hidsim, PX4HID, PW6HID, PL3HID, PB8HID and qmsg listeners
// run against the sample settings, with requests, plugs and button presses, each line timed.
#pragma once

#include <string>
#include <string_view>

#include "agents/core/settings.h"

namespace qm::demo {

// Where the programs the demonstration starts live (next to it in the build tree).
struct AgentDemoPrograms {
  std::string hidsim;
  std::string qmsg;
  std::string px4hid;
  std::string pw6hid;
  std::string pl3hid;
  std::string pb8hid;  // empty: no headset scenario
};

// Runs the scenario on the sample profile; scratch: a private folder for the runtime and registry.
// 0 when it ran to its end.
int RunAgentDemo(const SettingsRoot& root, std::u16string_view profile, const AgentDemoPrograms& programs,
                 const std::string& scratch);

}  // namespace qm::demo
