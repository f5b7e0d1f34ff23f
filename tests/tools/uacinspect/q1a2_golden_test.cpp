// Golden topology dumps of the Q1A2 chip: the driver's start path on the simulated chip (its vendor
// probes, register reports and fixed layout) as an unlisted product, as the product without
// headphone and S/PDIF outputs, and as the polling product. QM_UPDATE_GOLDEN=1 writes the files anew.
#include <gtest/gtest.h>

#include <string>

#include "platform/kernel/pool_check.h"
#include "platform/usb/simulated_chips.h"
#include "tests/platform/usb/bus_fixture.h"
#include "tests/tools/uacinspect/golden.h"
#include "tools/uacinspect/inspect.h"

namespace {

TEST(Q1A2GoldenTest, TheChipAsItStarts) {
  struct Case {
    const char* name;
    uint16_t vendor, product;
  };
  for (const Case& c : {Case{"q1a2_chip", 0x0D8C, 0x0102}, Case{"q1a2_chip_0d8c-0053", 0x0D8C, 0x0053},
                        Case{"q1a2_chip_1e7d-3750", 0x1E7D, 0x3750}}) {
    SCOPED_TRACE(c.name);
    qm::uacinspect::InspectOptions options;
    options.requests = false;
    options.prepare = [](qm::usb::SimulatedUacDevice& device) { qm::usb::InstallQ1A2Chip(device, 0x9F, 3); };
    const qm::usb::UsbDescriptorSet set = qm::usb::Q1A2ChipDescriptors(c.vendor, c.product);
    qm::usb::test::SaveBuildSeed(set);
    const std::string report = qm::uacinspect::Inspect(set, options);
    qm::kernel::ExpectNoLivePool();
    qm::uacinspect_test::ExpectGolden(c.name, report);
  }
}

}  // namespace
