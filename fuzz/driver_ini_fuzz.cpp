// Any bytes as the driver's INI file, imported the way the adapter imports it at its start: the file
// "KWOT_PB8V2.INI" under the system root (a private folder), for a device whose hardware id the
// tests' files name in [RAVONIX], with no version stored yet. The whole import runs: the path, the
// version check, the device's section, every matching section's value lines into the registry.
// Nothing may be left behind: no pool block, no open handle.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "driver/ini_file.h"
#include "fuzz/fuzz_files.h"
#include "platform/kernel/files.h"
#include "platform/kernel/objects.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/registry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const qm::fuzz::ScratchFolder systemRoot;
  if (systemRoot.path().empty()) return 0;
  qm::fuzz::WriteFile(systemRoot.path() / "KWOT_PB8V2.INI", std::span(data, size));
  qm::kernel::SetSystemRoot(systemRoot.path());
  qm::kernel::RegistryReset();

  qm::kernel::DeviceNode node;
  node.hardwareIds = {u"usb\\vid_2e97&pid_2004&rev_0100", u"USB\\VID_2E97&PID_2004"};
  node.driverKey =
      u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\{4d36e96c-e325-11ce-bfc1-08002be10318}\\0003";
  DEVICE_OBJECT device{};
  device.DeviceNode = &node;
  // Nothing here runs out of memory, so every file imports or is found to have nothing to import.
  if (ImportDriverIniFile(&device) != STATUS_SUCCESS) std::abort();

  qm::kernel::SetSystemRoot({});
  qm::kernel::RegistryReset();
  if (qm::kernel::PoolLiveCount() != 0 || qm::kernel::OpenHandleCount() != 0) std::abort();
  return 0;
}
