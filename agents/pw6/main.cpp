// PW6HID: the second mouse's agent (see agents/core/agent_main.h for what every agent's main does).
#include <memory>

#include "agents/core/agent_main.h"
#include "agents/pw6/pw6_wnd.h"

int main(int argc, char** argv) {
  return qm::RunAgentProgram(argc, argv, "PW6HID", "the second mouse", qm::Pw6AgentModel(),
                             [](const qm::DriverServices& services, const qm::SettingsRoot& root,
                                const std::u16string& programFolder) -> std::unique_ptr<qm::CHidWnd> {
                               return std::make_unique<qm::pw6::CPw6HidWnd>(services, root, programFolder);
                             });
}
