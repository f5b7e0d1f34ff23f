// PB8HID: the headset's agent (see agents/core/agent_main.h for what every agent's main does). The
// chip maker's configuration library is loaded from SDK/x86/vista/ (or xp/) of the program's folder.
#include <memory>

#include "agents/core/agent_main.h"
#include "agents/pb8/pb8_wnd.h"

int main(int argc, char** argv) {
  return qm::RunAgentProgram(argc, argv, "PB8HID", "the headset", qm::Pb8AgentModel(),
                             [](const qm::DriverServices& services, const qm::SettingsRoot& root,
                                const std::u16string& programFolder) -> std::unique_ptr<qm::CHidWnd> {
                               return std::make_unique<qm::pb8::CPb8HidWnd>(services, root, programFolder);
                             });
}
