/*
 * Presents the PW6 model to the simulator host as three collections and passes button presses,
 * device events and the text commands "event" and "pattern" into the model through Act and
 * WithModel; any other command word goes to RunReadFaultCommand.
 */
#include "platform/hid/models/pw6_sim_device.h"

namespace qm::hid {
namespace {

constexpr uint16_t kMouseInputLength = 5;  // report id, buttons, x, y, wheel

}  // namespace

std::vector<SimCollection> Pw6SimDevice::Collections() const {
  const uint16_t page = static_cast<uint16_t>(Pw6Model::kReportLength);
  const uint16_t event = static_cast<uint16_t>(Pw6Model::kEventLength);
  // The order of this list is the collection index, so it must stay in step with kMouseCollection,
  // kCommandCollection and kEventCollection in the header.
  return {
      {{0x02, 0x01}, kMouseInputLength, 0, 0},
      {{Pw6Model::kCommandUsage, Pw6Model::kCommandUsagePage}, page, page, 0},
      {{Pw6Model::kEventUsage, Pw6Model::kEventUsagePage}, event, 0, 0},
  };
}

bool Pw6SimDevice::PressButton(size_t number) {
  return Act([&](Pw6Model& model) { return model.PressButton(number); });
}

void Pw6SimDevice::DeviceEvent() {
  Act([](Pw6Model& model) { model.DeviceEvent(); });
}

std::optional<std::string> Pw6SimDevice::RunModelCommand(std::string_view word, std::string_view rest, bool plugged) {
  if (word == "event") {
    // Only "event" needs the device plugged; "pattern" changes the model in either state.
    if (!plugged) return "error: not plugged\n";
    DeviceEvent();
    return "ok\n";
  }
  if (word == "pattern") {
    WithModel([](Pw6Model& model) { model.FillPattern(); });
    return "ok\n";
  }
  return RunReadFaultCommand(word, rest);
}

std::string Pw6SimDevice::ModelCommandHelp() const { return "event | fail-read [n] | short-read [n] | pattern"; }

}  // namespace qm::hid
