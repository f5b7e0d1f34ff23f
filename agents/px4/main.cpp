// PX4HID: the first mouse's agent (see agents/core/agent_main.h for what every agent's main does).
#include <memory>

#include "agents/core/agent_main.h"
#include "agents/px4/px4_wnd.h"

int main(int argc, char** argv) {
  return qm::RunAgentProgram(argc, argv, "PX4HID", "the first mouse", qm::Px4AgentModel(),
                             [](const qm::DriverServices& services, const qm::SettingsRoot& root,
                                const std::u16string& programFolder) -> std::unique_ptr<qm::CHidWnd> {
                               return std::make_unique<qm::px4::CPx4HidWnd>(services, root, programFolder);
                             });
}
