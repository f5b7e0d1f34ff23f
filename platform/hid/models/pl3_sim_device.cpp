/*
 * Gives the simulator host the keyboard's six HID collections and routes host-side actions into
 * the model. A key press goes to PressKey through Act. The profile and language commands are
 * parsed and range-checked here, and every other command word falls through to the shared
 * read-fault commands.
 */
#include "platform/hid/models/pl3_sim_device.h"

namespace qm::hid {
namespace {

constexpr uint16_t kKeyboardInputLength = 9;  // report id, modifiers, reserved, six keys
constexpr uint16_t kSmallInputLength = 5;

}  // namespace

std::vector<SimCollection> Pl3SimDevice::Collections() const {
  const uint16_t page = static_cast<uint16_t>(Pl3Model::kReportLength);
  const uint16_t event = static_cast<uint16_t>(Pl3Model::kEventLength);
  // The list order fixes the collection indices the header names (0 keyboard, 1 event, 2 command),
  // and the constructor hands indices 2 and 1 to the base class, so reordering these rows breaks
  // that wiring.
  return {
      {{0x06, 0x01}, kKeyboardInputLength, 1, 0},
      {{Pl3Model::kEventUsage, Pl3Model::kEventUsagePage}, event, 0, 0},
      {{Pl3Model::kCommandUsage, Pl3Model::kCommandUsagePage}, page, page, 0},
      {{0x02, 0x01}, kSmallInputLength, 0, 0},
      {{0x80, 0x01}, kSmallInputLength, 0, 0},
      {{0x01, 0x0C}, kSmallInputLength, 0, 0},
  };
}

bool Pl3SimDevice::PressButton(size_t number) {
  return Act([&](Pl3Model& model) { return model.PressKey(number); });
}

std::optional<std::string> Pl3SimDevice::RunModelCommand(std::string_view word, std::string_view rest, bool plugged) {
  if (word == "profile") {
    const std::optional<uint32_t> number = NumberArgument(rest, 1, 254);
    if (!number) return "error: profile takes a profile number 1..254\n";
    // The plugged check comes after the number is parsed, so a bad number reports the argument
    // error even when unplugged; language has no plugged check and uses WithModel instead of Act.
    if (!plugged) return "error: not plugged\n";
    Act([&](Pl3Model& model) { model.ChooseProfile(static_cast<uint8_t>(*number)); });
    return "ok\n";
  }
  if (word == "language") {
    const std::optional<uint32_t> value = NumberArgument(rest, 0, 255);
    if (!value) return "error: language takes a settings byte 0..255 (1 Spanish)\n";
    WithModel([&](Pl3Model& model) { model.SetLanguageByte(static_cast<uint8_t>(*value)); });
    return "ok\n";
  }
  return RunReadFaultCommand(word, rest);
}

std::string Pl3SimDevice::ModelCommandHelp() const {
  return "profile <1..254> | language <byte> | fail-read [n] | short-read [n]";
}

}  // namespace qm::hid
