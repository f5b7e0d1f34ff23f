/*
 * Checks HID_DEVICE_FILTER's reading of stored word lists and its device and collection matching,
 * the fields and 16-byte form of HidDeviceStateRecord, the choice of backend from a spec string or
 * the environment, and that the hidraw backend, with no matching device, fails each transfer and
 * reports nothing.
 */
#include "platform/hid/hid_device.h"

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace qm::hid {
namespace {

// The agents' filters, as 32-bit words.
const std::vector<uint32_t> kPx4Words = {0x2E97, 0x2003, 2, 1, 0xFF01, 0xFF00, 0xFF03};
// Layout, as the assertions show: vendor, product, a count, then that many (usage, page) pairs; 5
// pairs make 3 + 10 = 13 words.
const std::vector<uint32_t> kPl3Words = {0x2E97, 0x2001, 5, 0xFF00, 0xFF00, 1, 0xFF01, 2, 1, 0x80, 1, 1, 0x0C};

TEST(HidDeviceFilter, ReadsTheStoredWords) {
  const std::optional<HID_DEVICE_FILTER> px4 = HID_DEVICE_FILTER::FromWords(kPx4Words);
  ASSERT_TRUE(px4);
  EXPECT_EQ(px4->VendorId, 0x2E97u);
  EXPECT_EQ(px4->ProductId, 0x2003u);
  EXPECT_EQ(px4->Collections, (std::vector<HidUsage>{{1, 0xFF01}, {0xFF00, 0xFF03}}));
  const std::optional<HID_DEVICE_FILTER> pl3 = HID_DEVICE_FILTER::FromWords(kPl3Words);
  ASSERT_TRUE(pl3);
  EXPECT_EQ(pl3->Collections.size(), 5u);
  EXPECT_EQ(pl3->Collections[4], (HidUsage{1, 0x0C}));
}

TEST(HidDeviceFilter, RefusesWordsThatDoNotHoldWhatTheyCount) {
  // Each entry breaks the layout in one way; the two-word one has no count at all.
  const std::vector<std::vector<uint32_t>> bad = {
      {},
      {0x2E97, 0x2003},
      {0x2E97, 0x2003, 2, 1, 0xFF01},             // one pair short
      {0x2E97, 0x2003, 0xFFFFFFFF, 1, 0xFF01},    // a count that would overrun
      {0x2E97, 0x2003, 65},                       // past the limit
      {0x2E97, 0x2003, 1, 0x10000, 0xFF01},       // usage past 16 bits
      {0x2E97, 0x2003, 1, 1, 0x1FF01},            // page past 16 bits
  };
  for (const auto& words : bad) EXPECT_FALSE(HID_DEVICE_FILTER::FromWords(words)) << words.size();
}

TEST(HidDeviceFilter, MatchesDeviceAndCollections) {
  const HID_DEVICE_FILTER px4 = *HID_DEVICE_FILTER::FromWords(kPx4Words);
  struct Case {
    uint32_t vendor, product;
    bool device;
  } devices[] = {{0x2E97, 0x2003, true}, {0x2E97, 0x2002, false}, {0x046D, 0x2003, false}};
  // A device matches only when vendor and product both agree.
  for (const Case& c : devices) EXPECT_EQ(px4.MatchesDevice(c.vendor, c.product), c.device) << c.product;

  struct Collection {
    HidUsage usage;
    bool wanted;
  } collections[] = {
      {{1, 0xFF01}, true}, {{0xFF00, 0xFF03}, true}, {{2, 1}, false}, {{0xFF01, 1}, false}, {{1, 0xFF03}, false}};
  // A collection is wanted only when both its usage and page match one listed pair: {0xFF01, 1}
  // swaps a pair and {1, 0xFF03} mixes two.
  for (const Collection& c : collections) {
    EXPECT_EQ(px4.WantsCollection(c.usage), c.wanted) << c.usage.usage << "/" << c.usage.usagePage;
  }
  // With no collections listed, every collection is wanted.
  HID_DEVICE_FILTER any{0x2E97, 0x2003, {}};
  EXPECT_TRUE(any.WantsCollection({2, 1}));
}

TEST(HidDeviceStateRecord, HasTheDeviceStateShapeAndStoredForm) {
  const HidDeviceStateRecord record = HidDeviceStateRecord::Make(kCollectionOpened, 0x1234, {0xFF00, 0xFF03});
  EXPECT_EQ(record.State, 1u);
  EXPECT_EQ(record.DeviceId, 0x1234u);
  EXPECT_EQ(record.Usage >> 16, 0xFF00u);
  // Usage keeps the usage in its high 16 bits; UsagePage keeps the page in its low 16.
  EXPECT_EQ(record.UsagePage & 0xFFFF, 0xFF03u);
  EXPECT_EQ(record.UsagePair(), (HidUsage{0xFF00, 0xFF03}));
  EXPECT_EQ(record.CollectionId(), 0x1234);

  const auto bytes = record.ToBytes();
  // Four 32-bit fields, least significant byte first, in the order State, DeviceId, Usage,
  // UsagePage; Usage here is 0xFF00FF03, usage above page.
  const std::array<uint8_t, 16> expected = {1, 0, 0, 0, 0x34, 0x12, 0, 0, 0x03, 0xFF, 0x00, 0xFF, 0x03, 0xFF, 0, 0};
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(HidDeviceStateRecord::FromBytes(bytes), record);
}

TEST(CreateHidDevice, ChoosesTheBackendQuellmarkHidNames) {
  // The runtime variable points at a fresh temporary directory for this test.
  test::TempDir runtime;
  test::ScopedEnv env("QUELLMARK_RUNTIME", runtime.path().c_str());
  std::string error;
  // An empty spec and "hidraw" are accepted, as is sim: with a bare socket name or an absolute
  // path; a bare sim: and an unknown name fail and leave their message in error.
  EXPECT_TRUE(CreateHidDeviceFor("", &error));
  EXPECT_TRUE(CreateHidDeviceFor("hidraw", &error));
  EXPECT_TRUE(CreateHidDeviceFor("sim:hidsim.sock", &error));
  EXPECT_TRUE(CreateHidDeviceFor("sim:/tmp/x.sock", &error));
  EXPECT_FALSE(CreateHidDeviceFor("sim:", &error));
  EXPECT_EQ(error, "sim: needs a socket name or path");
  EXPECT_FALSE(CreateHidDeviceFor("usb", &error));
  EXPECT_EQ(error, "unknown backend \"usb\" (hidraw or sim:<socket>)");
  {
    // Each value is set in its own scope around a single call; a value the spec parser refuses
    // gives no device.
    test::ScopedEnv hid("QUELLMARK_HID", "libusb");
    EXPECT_FALSE(CreateHidDeviceFromEnvironment());
  }
  {
    test::ScopedEnv hid("QUELLMARK_HID", "sim:agent.sock");
    EXPECT_TRUE(CreateHidDeviceFromEnvironment());
  }
}

TEST(HidrawBackend, StartsAndFailsCleanlyWithoutTheDevice) {
  // No device of this vendor exists here; nothing may be opened, written or reported.
  std::unique_ptr<HidDevice> device = CreateHidrawDevice();
  // The same vendor, product and collections as kPx4Words.
  HidDevice_SetDeviceFilter(*device, {0x2E97, 0x2003, {{1, 0xFF01}, {0xFF00, 0xFF03}}});
  int notices = 0;
  HidDevice_SetInputCallback(*device, [](uint32_t, std::span<const uint8_t>) {});
  const uint32_t handle = HidDevice_StartMonitor(*device, 7, WM_HID_NOTIFY,
                                                 [&](HidNotifyWindow, uint32_t, uint64_t, const HidDeviceStateRecord&) {
                                                   ++notices;
                                                 });
  const uint8_t report[8] = {7, 7, 1};
  uint8_t buffer[8] = {7};
  // With nothing opened, every transfer returns -1 and the firmware version reads 0.
  EXPECT_EQ(HidDevice_WriteReport(*device, 1, report), -1);
  EXPECT_EQ(HidDevice_WriteData(*device, 2, report), -1);
  EXPECT_EQ(HidDevice_SendReport(*device, 1, report), -1);
  EXPECT_EQ(HidDevice_ReadReport(*device, 1, buffer), -1);
  EXPECT_EQ(HidDevice_GetFirmwareVersion(*device), 0u);
  HidDevice_StopMonitor(*device);
  HidDevice_StopMonitor(*device);  // twice is harmless, as is a stop without start below
  EXPECT_EQ(notices, 0);
  (void)handle;  // 0 only where udev itself is missing
  std::unique_ptr<HidDevice> never = CreateHidrawDevice();
  HidDevice_StopMonitor(*never);
}

}  // namespace
}  // namespace qm::hid
