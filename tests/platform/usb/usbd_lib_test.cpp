// The driver library's configuration walks and request builders.
#include <gtest/gtest.h>

#include <vector>

#include "platform/kernel/pool_check.h"
#include "platform/usb/usbd_lib.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A configuration with an audio control interface (no endpoints) and a streaming interface with
// alternate settings 0 (no endpoints) and 1 (two endpoints).
Bytes Configuration() {
  // Layout by offset: 0 configuration, 9 control interface, 18 class-specific header (0x24), 27
  // streaming alternate 0, 36 streaming alternate 1, 45 and 52 its two endpoints. That is 5 × 9 +
  // 2 × 7 = 59 bytes.
  Bytes c = {
      0x09, 0x02, 0x00, 0x00, 0x02, 0x01, 0x00, 0x80, 0x32,
      0x09, 0x04, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00,
      0x09, 0x24, 0x01, 0x00, 0x01, 0x09, 0x00, 0x01, 0x01,
      0x09, 0x04, 0x01, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00,
      0x09, 0x04, 0x01, 0x01, 0x02, 0x01, 0x02, 0x00, 0x00,
      0x07, 0x05, 0x01, 0x05, 0xC8, 0x00, 0x01,
      0x07, 0x05, 0x81, 0x11, 0x04, 0x00, 0x04,
  };
  // wTotalLength is patched from the real size. 59 fits the low byte, so the high byte stays zero.
  c[2] = static_cast<uint8_t>(c.size());
  return c;
}

// The pointer aliases the vector's storage, so the vector must outlive it and must not be resized.
PUSB_CONFIGURATION_DESCRIPTOR AsConfiguration(Bytes& bytes) {
  return reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(bytes.data());
}

// -1 is a wildcard in every field. Matching all takes the first interface at 9, class 1/subclass 2
// takes alternate 0 at 27, and number 1/alternate 1 takes 36. Protocol 0x20 and interface 2 match
// nothing.
TEST(UsbdParse, FindsInterfacesByEveryCriterion) {
  Bytes bytes = Configuration();
  auto* config = AsConfiguration(bytes);
  struct Case {
    LONG number, alternate, cls, subClass, protocol;
    ptrdiff_t offset;  // -1: none
  };
  const Case cases[] = {
      {-1, -1, -1, -1, -1, 9},
      {-1, -1, 1, 2, -1, 27},
      {1, 1, -1, -1, -1, 36},
      {-1, -1, 1, 2, 0x20, -1},
      {2, -1, -1, -1, -1, -1},
  };
  for (const Case& c : cases) {
    auto* found = USBD_ParseConfigurationDescriptorEx(config, config, c.number, c.alternate, c.cls, c.subClass,
                                                      c.protocol);
    if (c.offset < 0) {
      EXPECT_EQ(found, nullptr);
    } else {
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(reinterpret_cast<uint8_t*>(found) - bytes.data(), c.offset);
    }
  }
  // Starting after the first streaming interface finds the next one.
  auto* next = USBD_ParseConfigurationDescriptorEx(config, bytes.data() + 36, -1, -1, 1, 2, -1);
  ASSERT_NE(next, nullptr);
  // The match is the descriptor at the start address itself, so the start position is searched
  // inclusively.
  EXPECT_EQ(next->bAlternateSetting, 1);
  // The first endpoint at or after offset 36 is the one at 45.
  EXPECT_EQ(USBD_ParseDescriptors(bytes.data(), static_cast<ULONG>(bytes.size()), bytes.data() + 36,
                                  USB_ENDPOINT_DESCRIPTOR_TYPE),
            reinterpret_cast<PUSB_COMMON_DESCRIPTOR>(bytes.data() + 45));
}

// Each check corrupts one field and restores it before the next, so only one fault is present at a
// time.
TEST(UsbdParse, NeverWalksPastTheLengthOrOnAShortDescriptor) {
  Bytes bytes = Configuration();
  auto* config = AsConfiguration(bytes);
  // wTotalLength cut before the alternate setting: it is not found.
  config->wTotalLength = 36;
  EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(config, config, 1, 1, -1, -1, -1), nullptr);
  config->wTotalLength = static_cast<USHORT>(bytes.size());
  // A zero bLength stops the walk instead of looping on it.
  bytes[27] = 0;
  EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(config, config, 1, -1, -1, -1, -1), nullptr);
  bytes[27] = 9;
  // A descriptor that runs past the end is not returned.
  bytes[45] = 0x30;
  EXPECT_EQ(USBD_ParseDescriptors(bytes.data(), static_cast<ULONG>(bytes.size()), bytes.data(),
                                  USB_ENDPOINT_DESCRIPTOR_TYPE),
            nullptr);
  // A start outside the buffer finds nothing.
  EXPECT_EQ(USBD_ParseDescriptors(bytes.data(), 9, bytes.data() + 9, USB_INTERFACE_DESCRIPTOR_TYPE), nullptr);
}

class UsbdRequest : public qm::kernel::PoolCheckedTest {};

TEST_F(UsbdRequest, ConfigurationRequestHasARecordPerInterface) {
  Bytes bytes = Configuration();
  auto* config = AsConfiguration(bytes);
  // The null entry ends the list; the builder fills in each Interface pointer.
  USBD_INTERFACE_LIST_ENTRY list[3] = {
      {reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(bytes.data() + 9), nullptr},
      {reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(bytes.data() + 36), nullptr},
      {nullptr, nullptr},
  };
  PURB urb = USBD_CreateConfigurationRequestEx(config, list);
  ASSERT_NE(urb, nullptr);
  EXPECT_EQ(urb->UrbHeader.Function, URB_FUNCTION_SELECT_CONFIGURATION);
  // The URB is a 40-byte fixed part plus one record per interface. The control interface has no
  // pipes and takes 24 bytes; the two-endpoint setting takes 24 + 2 × 24 = 72.
  EXPECT_EQ(urb->UrbHeader.Length, 40 + 24 + (24 + 2 * 24));
  EXPECT_EQ(urb->UrbSelectConfiguration.ConfigurationDescriptor, config);
  // Each list entry is pointed into the URB itself, and the records lie back to back.
  ASSERT_EQ(list[0].Interface, &urb->UrbSelectConfiguration.Interface);
  EXPECT_EQ(list[0].Interface->Length, 24);
  EXPECT_EQ(list[0].Interface->NumberOfPipes, 0u);
  ASSERT_EQ(reinterpret_cast<uint8_t*>(list[1].Interface) - reinterpret_cast<uint8_t*>(list[0].Interface), 24);
  EXPECT_EQ(list[1].Interface->InterfaceNumber, 1);
  EXPECT_EQ(list[1].Interface->AlternateSetting, 1);
  EXPECT_EQ(list[1].Interface->Length, 72);
  PUSBD_PIPE_INFORMATION pipes = list[1].Interface->Pipes;
  EXPECT_EQ(pipes[1].MaximumTransferSize, USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE);
  // The caller owns the returned URB and frees it.
  ExFreePool(urb);

  // An interface descriptor outside the configuration is refused.
  Bytes other = Configuration();
  // The bytes are identical, but the descriptor lies in another buffer, so the request is refused.
  USBD_INTERFACE_LIST_ENTRY foreign[2] = {{reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(other.data() + 9), nullptr},
                                          {nullptr, nullptr}};
  EXPECT_EQ(USBD_CreateConfigurationRequestEx(config, foreign), nullptr);
  // Out of memory gives null.
  qm::kernel::PoolFailNthAllocation(1);
  EXPECT_EQ(USBD_CreateConfigurationRequestEx(config, list), nullptr);
}

// Stalls and bad start frames both collapse to STATUS_UNSUCCESSFUL, and canceled requests map to
// the NT spelling STATUS_CANCELLED.
TEST(UsbdStatus, MapsToTheIoStatusTheStackReports) {
  EXPECT_EQ(UsbdStatusToNtStatus(USBD_STATUS_SUCCESS), STATUS_SUCCESS);
  EXPECT_EQ(UsbdStatusToNtStatus(USBD_STATUS_CANCELED), STATUS_CANCELLED);
  EXPECT_EQ(UsbdStatusToNtStatus(USBD_STATUS_DEVICE_GONE), STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(UsbdStatusToNtStatus(USBD_STATUS_STALL_PID), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(UsbdStatusToNtStatus(USBD_STATUS_INVALID_PIPE_HANDLE), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(UsbdStatusToNtStatus(USBD_STATUS_BAD_START_FRAME), STATUS_UNSUCCESSFUL);
}

}  // namespace
