// PL3HID: the keyboard's agent (see agents/core/agent_main.h for what every agent's main does).
#include <memory>

#include "agents/core/agent_main.h"
#include "agents/pl3/pl3_wnd.h"

int main(int argc, char** argv) {
  return qm::RunAgentProgram(argc, argv, "PL3HID", "the keyboard", qm::Pl3AgentModel(),
                             [](const qm::DriverServices& services, const qm::SettingsRoot& root,
                                const std::u16string& programFolder) -> std::unique_ptr<qm::CHidWnd> {
                               return std::make_unique<qm::pl3::CPl3HidWnd>(services, root, programFolder);
                             });
}
