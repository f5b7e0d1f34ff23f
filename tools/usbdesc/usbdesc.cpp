// usbdesc [--speed low|full|high|super] [--hex] FILE: loads a device's descriptors (raw-byte hex or
// `lsusb -v` text) as the simulated device would and prints them back as lsusb-style text, or as
// hex bytes (device descriptor, then each configuration, qualifier and object store) with --hex.
// Warnings go to standard error. Exit status: 0 loaded (or --help), 1 refused, 2 bad arguments.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/usb/descriptor_set.h"
#include "platform/win/usage.h"

namespace {

void PrintHex(const std::vector<uint8_t>& bytes) {
  for (size_t i = 0; i < bytes.size(); ++i) std::printf("%02X%c", bytes[i], (i % 16 == 15 || i + 1 == bytes.size()) ? '\n' : ' ');
}

constexpr char kUsage[] = "usage: usbdesc [--speed low|full|high|super] [--hex] FILE\n";

int Usage() { return qm::win::UsageError(kUsage); }

}  // namespace

int main(int argc, char** argv) {
  qm::usb::UsbSpeed speed = qm::usb::UsbSpeed::kFull;
  bool hex = false;
  const char* file = nullptr;
  if (qm::win::HelpAsked(argc, argv)) return qm::win::PrintHelp(kUsage);
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--hex") == 0) {
      hex = true;
    } else if (std::strcmp(argv[i], "--speed") == 0 && i + 1 < argc) {
      std::string s = argv[++i];
      if (s == "low") speed = qm::usb::UsbSpeed::kLow;
      else if (s == "full") speed = qm::usb::UsbSpeed::kFull;
      else if (s == "high") speed = qm::usb::UsbSpeed::kHigh;
      else if (s == "super") speed = qm::usb::UsbSpeed::kSuper;
      else return Usage();
    } else if (!file && argv[i][0] != '-') {
      file = argv[i];
    } else {
      return Usage();
    }
  }
  if (!file) return Usage();
  qm::usb::DescriptorLoadResult loaded = qm::usb::LoadDescriptorFile(file, speed);
  if (!loaded.ok) {
    if (loaded.line) std::fprintf(stderr, "%s:%zu: %s\n", file, loaded.line, loaded.error.c_str());
    else std::fprintf(stderr, "%s: %s\n", file, loaded.error.c_str());
    return 1;
  }
  for (const std::string& w : loaded.warnings) std::fprintf(stderr, "%s: warning: %s\n", file, w.c_str());
  if (!hex) {
    std::fputs(qm::usb::PrintLsusb(loaded.set).c_str(), stdout);
    return 0;
  }
  PrintHex(loaded.set.device);
  for (const auto& config : loaded.set.configurations) PrintHex(config);
  if (!loaded.set.qualifier.empty()) PrintHex(loaded.set.qualifier);
  if (!loaded.set.bos.empty()) PrintHex(loaded.set.bos);
  return 0;
}
