// Any bytes as a device's descriptors (device descriptor and configurations), or as `lsusb -v` text.
// A set that loads must print to text that loads back to the same set. The driver's own walk and
// length table of audio-class descriptors read the bytes as they are, loaded or not.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "driver/usb/uac_descriptor_check.h"
#include "driver/usb/usb_device.h"
#include "platform/usb/descriptor_layout.h"
#include "platform/usb/descriptor_set.h"
#include "platform/usb/usbd_lib.h"

namespace {

// Walks a configuration the way a client driver does: every interface, every descriptor type.
void WalkConfiguration(std::vector<uint8_t> config) {
  if (config.size() < sizeof(USB_CONFIGURATION_DESCRIPTOR)) return;
  auto* descriptor = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config.data());
  descriptor->wTotalLength = static_cast<USHORT>(config.size());  // what the driver trusts: the bytes received
  for (PVOID at = descriptor;;) {
    PUSB_INTERFACE_DESCRIPTOR i = USBD_ParseConfigurationDescriptorEx(descriptor, at, -1, -1, -1, -1, -1);
    if (!i) break;
    at = reinterpret_cast<UCHAR*>(i) + i->bLength;
    if (at >= config.data() + config.size()) break;
  }
  for (LONG type = 0; type < 0x30; ++type)
    (void)USBD_ParseDescriptors(config.data(), static_cast<ULONG>(config.size()), config.data(), type);
  // The adapter's own walks: the first settings to select, and a string descriptor as it arrived.
  USBD_INTERFACE_LIST_ENTRY list[33];
  const ULONG found = CollectFirstSettings(descriptor, list, 33);
  for (ULONG i = 0; i < found; ++i)
    if (list[i].InterfaceDescriptor->bAlternateSetting != 0) std::abort();
  const char16_t* chars = nullptr;
  const ULONG count = StringDescriptorChars(config.data(), static_cast<ULONG>(config.size()), 104, &chars);
  if (count > 51) std::abort();
  (void)ClassifyProbeString(chars, count);
}

// The driver's walk over the bytes, each class-specific descriptor checked against the length table
// as the interface before it says (class version, control or streaming): the walk hands out only
// whole descriptors within the bytes, and the table accepts only what holds its row's length.
void CheckAudioDescriptors(std::span<const uint8_t> bytes) {
  UacDescriptorWalk walk(bytes.data(), static_cast<ULONG>(bytes.size()));
  UacVersion version = UacVersion::Uac1;
  UacScope scope = UacScope::Control;
  while (const UCHAR* d = walk.Next()) {
    if (d[0] < 2 || walk.Offset() + d[0] > bytes.size() || walk.Remaining() != bytes.size() - walk.Offset())
      std::abort();
    if (d[1] == USB_INTERFACE_DESCRIPTOR_TYPE && d[0] >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
      version = d[7] == USB_AUDIO_PROTOCOL_2_0 ? UacVersion::Uac2 : UacVersion::Uac1;
      scope = d[6] == USB_AUDIO_SUBCLASS_AUDIOSTREAMING ? UacScope::Streaming : UacScope::Control;
      continue;
    }
    if (d[1] != USB_AUDIO_CS_INTERFACE && d[1] != USB_AUDIO_CS_ENDPOINT) continue;
    const UacCheckResult checked =
        UacCheckDescriptor(version, d[1] == USB_AUDIO_CS_ENDPOINT ? UacScope::Endpoint : scope, d, walk.Remaining());
    if (NT_SUCCESS(checked.status) && (!checked.rule || checked.needed > d[0] || checked.length != d[0])) std::abort();
  }
}

void CheckRoundTrip(const qm::usb::UsbDescriptorSet& set) {
  qm::usb::DescriptorLoadResult again = qm::usb::LoadLsusbText(qm::usb::PrintLsusb(set), qm::usb::UsbSpeed::kLow);
  if (!again.ok || !(again.set == set)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> rest(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto loaded = qm::usb::LoadDescriptorBytes(rest, qm::usb::UsbSpeed::kHigh);
      if (loaded.ok) CheckRoundTrip(loaded.set);
      CheckAudioDescriptors(rest);
      break;
    }
    case 1: {
      auto loaded = qm::usb::LoadLsusbText(
          std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size()), qm::usb::UsbSpeed::kFull);
      if (loaded.ok) (void)qm::usb::PrintLsusb(loaded.set);
      break;
    }
    default: {
      qm::usb::DescriptorWalker walker(rest);
      qm::usb::DescriptorView d;
      qm::usb::DescriptorContext context{true, 1, static_cast<uint8_t>(1 + (data[0] >> 7)), 0};
      while (walker.Next(d))
        if (const auto* layout = qm::usb::FindLayout(context, d.bytes)) (void)qm::usb::ReadLayout(*layout, d.bytes);
      WalkConfiguration(std::vector<uint8_t>(rest.begin(), rest.end()));
      CheckAudioDescriptors(rest);
      break;
    }
  }
  return 0;
}
