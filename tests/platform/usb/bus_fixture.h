// Shared by the USB bus and device tests: a virtual kernel clock, a simulated bus, fixture and
// hand-made devices, and URBs built and submitted the way a client driver does.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "platform/kernel/irql.h"
#include "platform/kernel/pool_check.h"
#include "platform/usb/descriptor_set.h"
#include "platform/usb/simulated_bus.h"
#include "platform/usb/simulated_chips.h"
#include "platform/usb/usbd_lib.h"
#include "tests/support/test_support.h"

namespace qm::usb::test {

// One request with its own URB storage; records how and where it completed.
struct Call {
  explicit Call(size_t urbBytes = sizeof(URB)) : storage(urbBytes, 0) {
    request.ioControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    request.argument1 = urb();
    request.completion = &Call::Done;
    request.context = this;
  }
  PURB urb() { return reinterpret_cast<PURB>(storage.data()); }
  static void Done(UsbRequest& r, void* context) {
    auto* self = static_cast<Call*>(context);
    ++self->completions;
    self->irql = KeGetCurrentIrql();
    if (self->order) self->order->push_back(self->id);
  }

  std::vector<uint8_t> storage;
  UsbRequest request;
  int completions = 0;
  KIRQL irql = 0;
  int id = 0;
  std::vector<int>* order = nullptr;
};

// An isochronous transfer of n packets of the given sizes (IN: capacities), as soon as possible or at
// an explicit frame.
struct IsoCall : Call {
  IsoCall(USBD_PIPE_HANDLE pipe, bool in, const std::vector<ULONG>& sizes, std::optional<ULONG> startFrame = {})
      : Call(GET_ISO_URB_SIZE(static_cast<ULONG>(sizes.size()))) {
    ULONG total = 0;
    for (ULONG s : sizes) total += s;
    data.assign(total, 0);
    auto& t = urb()->UrbIsochronousTransfer;
    t.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
    t.Hdr.Length = static_cast<USHORT>(storage.size());
    t.PipeHandle = pipe;
    t.TransferFlags = (in ? USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK : 0) |
                      (startFrame ? 0 : USBD_START_ISO_TRANSFER_ASAP);
    t.TransferBuffer = data.data();
    t.TransferBufferLength = total;
    t.StartFrame = startFrame.value_or(0);
    t.NumberOfPackets = static_cast<ULONG>(sizes.size());
    ULONG offset = 0;
    for (size_t k = 0; k < sizes.size(); ++k) {
      Packets()[k].Offset = offset;
      Packets()[k].Length = in ? 0 : sizes[k];
      offset += sizes[k];
    }
  }
  PUSBD_ISO_PACKET_DESCRIPTOR Packets() { return urb()->UrbIsochronousTransfer.IsoPacket; }
  std::vector<uint8_t> data;
};

inline std::optional<UsbDescriptorSet> Fixture(const char* name) {
  auto dir = qm::test::FixturesDir();
  if (!dir) return std::nullopt;
  DescriptorLoadResult loaded = LoadDescriptorFile(*dir / "uac" / name, UsbSpeed::kFull);
  EXPECT_TRUE(loaded.ok) << name << ": " << loaded.error;
  if (!loaded.ok) return std::nullopt;
  return loaded.set;
}

// The device descriptor, then every configuration: the bytes of a device file.
inline std::vector<uint8_t> DeviceBytes(const UsbDescriptorSet& set) {
  std::vector<uint8_t> bytes = set.device;
  for (const std::vector<uint8_t>& c : set.configurations) bytes.insert(bytes.end(), c.begin(), c.end());
  return bytes;
}

// Keeps a device as a seed of uac_build_fuzz, in its input form: a flags byte (bit 0 high speed; bits
// 1-3 the identification string the device answers the chip probe with: none, a plain device's (any
// other string), or the Q1A2, Q1A1, Q1A3 or Q1B1 chip's; bit 4 the Q1A2 chip's probe bytes another
// chip's; bits 5-7 the format each engine runs in, 0 the first of its list, n the n-th from its end),
// then the device descriptor and the configurations. A chip's device is kept with its engines in
// their first, last and third-last formats: the chips add their S/PDIF and 96 kHz formats last.
inline void SaveBuildSeed(const UsbDescriptorSet& set, bool otherChipBytes = false) {
  constexpr uint8_t kPlain = 1, kFirstChip = 2;
  uint8_t identity = 0;
  if (const auto probe = set.strings.find(kChipProbeStringIndex); probe != set.strings.end()) {
    identity = kPlain;
    for (AudioChip chip : {AudioChip::kQ1A2, AudioChip::kQ1A1, AudioChip::kQ1A3, AudioChip::kQ1B1})
      if (probe->second == ChipProbeString(chip))
        identity = static_cast<uint8_t>(kFirstChip + static_cast<uint8_t>(chip));
  }
  std::vector<uint8_t> seed = {static_cast<uint8_t>((set.speed == UsbSpeed::kHigh ? 1 : 0) | identity << 1 |
                                                    (otherChipBytes ? 0x10 : 0))};
  const std::vector<uint8_t> bytes = DeviceBytes(set);
  seed.insert(seed.end(), bytes.begin(), bytes.end());
  qm::test::SaveFuzzSeed("uac_build_fuzz", seed);
  if (identity < kFirstChip) return;
  const uint8_t flags = seed[0];
  for (uint8_t fromTheEnd : {1, 3}) {
    seed[0] = static_cast<uint8_t>(flags | fromTheEnd << 5);
    qm::test::SaveFuzzSeed("uac_build_fuzz", seed);
  }
}

// Sets a configuration's wTotalLength and an audio control header's total from the bytes.
inline std::vector<uint8_t> WithTotals(std::vector<uint8_t> bytes, size_t configAt, size_t headerTotalAt, size_t headerAt,
                                       size_t headerEnd) {
  size_t total = bytes.size() - configAt;
  bytes[configAt + 2] = static_cast<uint8_t>(total);
  bytes[configAt + 3] = static_cast<uint8_t>(total >> 8);
  bytes[headerTotalAt] = static_cast<uint8_t>(headerEnd - headerAt);
  bytes[headerTotalAt + 1] = static_cast<uint8_t>((headerEnd - headerAt) >> 8);
  return bytes;
}

// A full-speed audio class 1.0 device: playback through a feature unit (mute on the master, volume
// per channel) on interface 1 (adaptive, 44.1 and 48 kHz, 16-bit stereo), a microphone through a
// selector on interface 2 (asynchronous, 48 kHz mono), and a 2-byte status interrupt endpoint.
inline UsbDescriptorSet SmallUac1Device() {
  std::vector<uint8_t> b = {
      0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, 0x8C, 0x0D, 0x14, 0x00, 0x00, 0x01, 0x01, 0x02, 0x00, 0x01,
      0x09, 0x02, 0x00, 0x00, 0x03, 0x01, 0x00, 0x80, 0x32,
      0x09, 0x04, 0x00, 0x00, 0x01, 0x01, 0x01, 0x00, 0x00,
      0x0A, 0x24, 0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x01, 0x02,
      0x0C, 0x24, 0x02, 0x01, 0x01, 0x01, 0x00, 0x02, 0x03, 0x00, 0x00, 0x00,
      0x0A, 0x24, 0x06, 0x02, 0x01, 0x01, 0x01, 0x02, 0x02, 0x00,
      0x09, 0x24, 0x03, 0x03, 0x01, 0x03, 0x00, 0x02, 0x00,
      0x0C, 0x24, 0x02, 0x04, 0x01, 0x02, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
      0x07, 0x24, 0x05, 0x05, 0x01, 0x04, 0x00,
      0x09, 0x24, 0x03, 0x06, 0x01, 0x01, 0x00, 0x05, 0x00,
      0x07, 0x05, 0x83, 0x03, 0x02, 0x00, 0x20,
      0x09, 0x04, 0x01, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00,
      0x09, 0x04, 0x01, 0x01, 0x01, 0x01, 0x02, 0x00, 0x00,
      0x07, 0x24, 0x01, 0x01, 0x01, 0x01, 0x00,
      0x0E, 0x24, 0x02, 0x01, 0x02, 0x02, 0x10, 0x02, 0x44, 0xAC, 0x00, 0x80, 0xBB, 0x00,
      0x09, 0x05, 0x01, 0x09, 0xC4, 0x00, 0x01, 0x00, 0x00,
      0x07, 0x25, 0x01, 0x01, 0x00, 0x00, 0x00,
      0x09, 0x04, 0x02, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00,
      0x09, 0x04, 0x02, 0x01, 0x01, 0x01, 0x02, 0x00, 0x00,
      0x07, 0x24, 0x01, 0x06, 0x01, 0x01, 0x00,
      0x0B, 0x24, 0x02, 0x01, 0x01, 0x02, 0x10, 0x01, 0x80, 0xBB, 0x00,
      0x09, 0x05, 0x82, 0x05, 0x62, 0x00, 0x01, 0x00, 0x00,
      0x07, 0x25, 0x01, 0x01, 0x00, 0x00, 0x00,
  };
  b = WithTotals(b, 18, 18 + 9 + 9 + 5, 18 + 9 + 9, 18 + 9 + 9 + 10 + 12 + 10 + 9 + 12 + 7 + 9);
  DescriptorLoadResult loaded = LoadDescriptorBytes(b, UsbSpeed::kFull);
  EXPECT_TRUE(loaded.ok) << loaded.error;
  loaded.set.strings[1] = u"Maker";
  loaded.set.strings[2] = u"Small Audio";
  return loaded.set;
}

// A high-speed audio class 2.0 device: clock source 10 (internal, programmable), playback of 24-bit
// stereo on interface 1 (asynchronous, every microframe) with a feedback endpoint every 1 ms.
inline UsbDescriptorSet SmallUac2Device() {
  std::vector<uint8_t> b = {
      0x12, 0x01, 0x00, 0x02, 0xEF, 0x02, 0x01, 0x40, 0x2A, 0x15, 0x50, 0x87, 0x00, 0x01, 0x01, 0x02, 0x00, 0x01,
      0x09, 0x02, 0x00, 0x00, 0x02, 0x01, 0x00, 0x80, 0xFA,
      0x08, 0x0B, 0x00, 0x02, 0x01, 0x00, 0x20, 0x00,
      0x09, 0x04, 0x00, 0x00, 0x00, 0x01, 0x01, 0x20, 0x00,
      0x09, 0x24, 0x01, 0x00, 0x02, 0x08, 0x00, 0x00, 0x00,
      0x08, 0x24, 0x0A, 0x0A, 0x03, 0x07, 0x00, 0x00,
      0x11, 0x24, 0x02, 0x01, 0x01, 0x01, 0x00, 0x0A, 0x02, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x12, 0x24, 0x06, 0x02, 0x01, 0x03, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x00,
      0x0C, 0x24, 0x03, 0x03, 0x02, 0x03, 0x00, 0x02, 0x0A, 0x0C, 0x00, 0x00,
      0x09, 0x04, 0x01, 0x00, 0x00, 0x01, 0x02, 0x20, 0x00,
      0x09, 0x04, 0x01, 0x01, 0x02, 0x01, 0x02, 0x20, 0x00,
      0x10, 0x24, 0x01, 0x01, 0x05, 0x01, 0x01, 0x00, 0x00, 0x00, 0x02, 0x03, 0x00, 0x00, 0x00, 0x00,
      0x06, 0x24, 0x02, 0x01, 0x03, 0x18,
      0x07, 0x05, 0x01, 0x05, 0x08, 0x03, 0x01,
      0x08, 0x25, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x07, 0x05, 0x81, 0x11, 0x04, 0x00, 0x04,
  };
  b = WithTotals(b, 18, 18 + 9 + 8 + 9 + 6, 18 + 9 + 8 + 9, 18 + 9 + 8 + 9 + 9 + 8 + 17 + 18 + 12);
  DescriptorLoadResult loaded = LoadDescriptorBytes(b, UsbSpeed::kHigh);
  EXPECT_TRUE(loaded.ok) << loaded.error;
  loaded.set.strings[1] = u"Maker";
  loaded.set.strings[2] = u"Small HS Audio";
  return loaded.set;
}

// The first configuration's bytes from where pattern starts, the byte at offset set to value; a
// test expectation fails when the pattern is not there.
inline void PatchConfiguration(UsbDescriptorSet& set, const std::vector<uint8_t>& pattern, size_t offset,
                               uint8_t value) {
  std::vector<uint8_t>& c = set.configurations.at(0);
  const auto at = std::search(c.begin(), c.end(), pattern.begin(), pattern.end());
  EXPECT_NE(at, c.end()) << "pattern not in the configuration";
  if (at != c.end()) at[static_cast<std::ptrdiff_t>(offset)] = value;
}

// The small device with its feedback endpoint (0x81) made an interrupt endpoint (bmAttributes 0x11 ->
// 0x13).
inline UsbDescriptorSet InterruptFeedbackUac2Device() {
  UsbDescriptorSet set = SmallUac2Device();
  PatchConfiguration(set, {0x07, 0x05, 0x81, 0x11}, 3, 0x13);
  return set;
}

// The USB-C headphone adapter at high speed, its playback terminal (input terminal 1, on clock 9)
// moved onto the recording terminal's clock (10): both streams run on one clock.
inline constexpr uint8_t kSharedAdapterClock = 10;
inline std::optional<UsbDescriptorSet> SharedClockAdapter() {
  std::optional<UsbDescriptorSet> set = Fixture("apple_usbc_3.5mm_adapter_05ac-110a_uac2+uac3.txt");
  if (!set) return set;
  set->speed = UsbSpeed::kHigh;
  PatchConfiguration(*set, {0x11, 0x24, 0x02, 0x01, 0x01, 0x01, 0x00, 0x09}, 7, kSharedAdapterClock);
  return set;
}

class BusTest : public qm::kernel::KernelCheckedTest {
 protected:
  void SetUp() override {
    KernelCheckedTest::SetUp();
    bus_ = std::make_unique<SimulatedBus>(clock_);
  }
  void TearDown() override {
    bus_.reset();
    device_.reset();
    KernelCheckedTest::TearDown();
  }

  void PlugDevice(UsbDescriptorSet set) {
    device_ = std::make_unique<SimulatedUacDevice>(std::move(set));
    bus_->Plug(*device_);
  }

  NTSTATUS Submit(Call& call) { return bus_->Submit(call.request); }

  // A control request through the class or vendor URB functions; returns the IRP status.
  NTSTATUS ClassRequest(USHORT function, bool in, UCHAR request, USHORT value, USHORT index,
                        std::vector<uint8_t>& data, ULONG* moved = nullptr) {
    Call call;
    UsbBuildVendorRequest(call.urb(), function, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                          in ? USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK : 0, 0, request, value, index,
                          data.empty() ? nullptr : data.data(), nullptr, static_cast<ULONG>(data.size()), nullptr);
    NTSTATUS status = Submit(call);
    lastUsbd_ = call.urb()->UrbHeader.Status;
    if (moved) *moved = call.urb()->UrbControlVendorClassRequest.TransferBufferLength;
    return status;
  }

  NTSTATUS GetDescriptor(UCHAR type, UCHAR index, USHORT language, std::vector<uint8_t>& buffer) {
    Call call;
    UsbBuildGetDescriptorRequest(call.urb(), sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), type, index, language,
                                 buffer.data(), nullptr, static_cast<ULONG>(buffer.size()), nullptr);
    NTSTATUS status = Submit(call);
    lastUsbd_ = call.urb()->UrbHeader.Status;
    buffer.resize(call.urb()->UrbControlDescriptorRequest.TransferBufferLength);
    return status;
  }

  // Selects configuration index 0 with every interface at alternate setting 0; keeps the handle.
  NTSTATUS SelectFirstConfiguration() {
    config_ = device_->descriptors().configurations[0];
    auto* cd = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config_.data());
    std::vector<USBD_INTERFACE_LIST_ENTRY> list;
    for (PVOID at = cd;;) {
      auto* i = USBD_ParseConfigurationDescriptorEx(cd, at, -1, 0, -1, -1, -1);
      if (!i) break;
      list.push_back({i, nullptr});
      at = reinterpret_cast<uint8_t*>(i) + i->bLength;
    }
    list.push_back({nullptr, nullptr});
    PURB urb = USBD_CreateConfigurationRequestEx(cd, list.data());
    EXPECT_NE(urb, nullptr);
    Call call;
    call.request.argument1 = urb;
    NTSTATUS status = Submit(call);
    configurationHandle_ = urb->UrbSelectConfiguration.ConfigurationHandle;
    ExFreePool(urb);
    return status;
  }

  // Selects an alternate setting; returns the pipe handles by endpoint address.
  std::map<UCHAR, USBD_PIPE_HANDLE> SelectInterface(UCHAR number, UCHAR alternate, NTSTATUS* status = nullptr) {
    auto* cd = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config_.data());
    auto* i = USBD_ParseConfigurationDescriptorEx(cd, cd, number, alternate, -1, -1, -1);
    std::map<UCHAR, USBD_PIPE_HANDLE> pipes;
    if (!i) return pipes;
    Call call(GET_SELECT_INTERFACE_REQUEST_SIZE(i->bNumEndpoints));
    UsbBuildSelectInterfaceRequest(call.urb(), static_cast<USHORT>(call.storage.size()), configurationHandle_, number,
                                   alternate);
    NTSTATUS s = Submit(call);
    if (status) *status = s;
    auto& info = call.urb()->UrbSelectInterface.Interface;
    PUSBD_PIPE_INFORMATION records = info.Pipes;
    for (ULONG p = 0; NT_SUCCESS(s) && p < info.NumberOfPipes; ++p) pipes[records[p].EndpointAddress] = records[p].PipeHandle;
    return pipes;
  }

  // Moves the virtual clock one frame at a time.
  void RunFrames(int frames) {
    for (int i = 0; i < frames; ++i) clock_.Advance(std::chrono::milliseconds(1));
  }

  std::unique_ptr<SimulatedBus> bus_;
  std::unique_ptr<SimulatedUacDevice> device_;
  std::vector<uint8_t> config_;
  USBD_CONFIGURATION_HANDLE configurationHandle_ = nullptr;
  USBD_STATUS lastUsbd_ = 0;
};

}  // namespace qm::usb::test
