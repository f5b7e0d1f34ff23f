// uacinspect [--speed low|full|high|super] [--string INDEX=TEXT]... [--identify TEXT] [--q1a2-chip]
//            [--no-requests] FILE
// Starts the headset driver on a simulated device built from FILE (lsusb -v text or hex bytes) and
// prints the identified class, the entities, the nodes (id, kind, sources, channels, ranges), the
// engines (direction, type, subdevice name, formats) and the device's request log, or why the start
// was refused. --string gives the device a string descriptor it lacks; --identify TEXT is
// --string 0x50=TEXT, the string the driver identifies the chip by. --speed sets the bus speed (a
// text's own "Negotiated speed" otherwise, else full speed). --q1a2-chip has the device answer the Q1A2
// chip's vendor probes (chip bytes 0x9F and 3), register reports and status as the chip does.
// Exit status: 0 started (or --help), 1 refused, 2 bad arguments or an unreadable file.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "platform/usb/simulated_chips.h"
#include "platform/win/text.h"
#include "platform/win/usage.h"
#include "tools/uacinspect/inspect.h"

namespace {

constexpr char kUsage[] =
    "usage: uacinspect [--speed low|full|high|super] [--string INDEX=TEXT]... [--identify TEXT] [--q1a2-chip] "
    "[--no-requests] FILE\n";

int Usage() { return qm::win::UsageError(kUsage); }

std::optional<qm::usb::UsbSpeed> ParseSpeed(const std::string& s) {
  if (s == "low") return qm::usb::UsbSpeed::kLow;
  if (s == "full") return qm::usb::UsbSpeed::kFull;
  if (s == "high") return qm::usb::UsbSpeed::kHigh;
  if (s == "super") return qm::usb::UsbSpeed::kSuper;
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<qm::usb::UsbSpeed> speed;
  qm::uacinspect::InspectOptions options;
  const char* file = nullptr;
  if (qm::win::HelpAsked(argc, argv)) return qm::win::PrintHelp(kUsage);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--speed" && i + 1 < argc) {
      speed = ParseSpeed(argv[++i]);
      if (!speed) return Usage();
    } else if (arg == "--string" && i + 1 < argc) {
      const std::string value = argv[++i];
      const size_t equals = value.find('=');
      if (equals == std::string::npos) return Usage();
      // The number is parsed from a string that outlives the end pointer.
      const std::string number = value.substr(0, equals);
      char* end = nullptr;
      const unsigned long index = std::strtoul(number.c_str(), &end, 0);
      if (index < 1 || index > 255 || !end || *end) return Usage();
      options.strings[static_cast<uint8_t>(index)] = qm::win::Utf8ToUtf16(value.substr(equals + 1));
    } else if (arg == "--identify" && i + 1 < argc) {
      options.strings[0x50] = qm::win::Utf8ToUtf16(argv[++i]);
    } else if (arg == "--q1a2-chip") {
      options.prepare = [](qm::usb::SimulatedUacDevice& device) { qm::usb::InstallQ1A2Chip(device, 0x9F, 3); };
    } else if (arg == "--no-requests") {
      options.requests = false;
    } else if (!file && !arg.empty() && arg[0] != '-') {
      file = argv[i];
    } else {
      return Usage();
    }
  }
  if (!file) return Usage();
  qm::usb::DescriptorLoadResult loaded = qm::usb::LoadDescriptorFile(file, speed.value_or(qm::usb::UsbSpeed::kFull));
  if (!loaded.ok) {
    std::fprintf(stderr, "%s: %s\n", file, loaded.error.c_str());
    return 2;
  }
  if (speed) loaded.set.speed = *speed;
  const std::string report = qm::uacinspect::Inspect(loaded.set, options);
  std::fputs(report.c_str(), stdout);
  return report.find("\nstarted\n") != std::string::npos ? 0 : 1;
}
