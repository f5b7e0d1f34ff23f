/*
 * Builds simulated descriptor sets for the chip maker's audio devices and loads a
 * SimulatedUacDevice with the registers and controls those chips answer. The descriptor builders
 * append raw descriptors to one byte vector. ChipDevice then patches the configuration's total
 * length, wraps it in a full-speed device with its strings and adds the chip's probe string. The
 * Install functions register the vendor probe replies, the HID report registers and the feature
 * unit controls through the device's knobs. The two log readers recover register writes and status
 * reads from the device's control request log, so tests can check what the driver did.
 */
#include "platform/usb/simulated_chips.h"

#include "platform/usb/usb_descriptors.h"

namespace qm::usb {
namespace {

constexpr uint8_t kChipProbeIn = 0xC3;  // vendor, "other", device to host
constexpr uint8_t kChipProbeRequest = 0x81;
constexpr uint8_t kHidSetReportType = 0x21;
constexpr uint8_t kHidGetReportType = 0xA1;
constexpr uint8_t kHidSetReport = 0x09;
constexpr uint8_t kHidGetReport = 0x01;
constexpr uint16_t kOutputReport = 0x0200;
constexpr uint16_t kInputReport = 0x0100;

using Bytes = std::vector<uint8_t>;

// Bytes are appended in list order, so each call lays its descriptor directly after the previous
// one.
void Append(Bytes& out, std::initializer_list<uint8_t> bytes) { out.insert(out.end(), bytes); }
// Lo keeps bits 0-7 and Hi bits 8-15 only, so a rate's third byte must be shifted out separately.
// A negative int16 converts to uint32 first and keeps its two's-complement low bytes.
uint8_t Lo(uint32_t v) { return static_cast<uint8_t>(v); }
uint8_t Hi(uint32_t v) { return static_cast<uint8_t>(v >> 8); }

// One 16-bit PCM playback alternate setting: 46 bytes with two rates, 43 with one.
void PlaybackSetting(Bytes& out, uint8_t alternate, uint8_t channels, std::initializer_list<uint32_t> rates) {
  // The endpoint's packet size is channels × 2 bytes × 49 with two rates, or × 97 with one. Eight
  // channels at two rates give 784 (0x0310); two channels at one rate give 388.
  const uint32_t maxPacket = channels * 2u * (rates.size() == 1 ? 97u : 49u);
  Append(out, {0x09, 0x04, 0x01, alternate, 0x01, 0x01, 0x02, 0x00, 0x00});
  Append(out, {0x07, 0x24, 0x01, 0x01, 0x01, 0x01, 0x00});
  // The length byte grows by three per listed rate: 14 for two rates, 11 for one. The last byte
  // holds the rate count, so a reader knows how many 3-byte rates follow.
  Append(out, {static_cast<uint8_t>(8 + 3 * rates.size()), 0x24, 0x02, 0x01, channels, 0x02, 0x10,
               static_cast<uint8_t>(rates.size())});
  // Each rate is written as three little-endian bytes; 48000 becomes 0x80, 0xBB, 0x00.
  for (uint32_t rate : rates) Append(out, {Lo(rate), Hi(rate), static_cast<uint8_t>(rate >> 16)});
  Append(out, {0x09, 0x05, 0x01, 0x09, Lo(maxPacket), Hi(maxPacket), 0x01, 0x00, 0x00});
  Append(out, {0x07, 0x25, 0x01, 0x01, 0x00, 0x00, 0x00});
}

// A feature unit with mute and volume on the master of two channels.
void StereoFeatureUnit(Bytes& out, uint8_t id, uint8_t source) {
  Append(out, {0x0A, 0x24, 0x06, id, source, 0x01, 0x03, 0x00, 0x00, 0x00});
}

// Only the vendor and product identifiers vary between chip devices; every other byte is fixed.
Bytes DeviceDescriptor(uint16_t vendorId, uint16_t productId) {
  return {0x12, 0x01, 0x10, 0x01, 0x00, 0x00, 0x00, 0x40, Lo(vendorId), Hi(vendorId), Lo(productId), Hi(productId),
          0x00, 0x01, 0x01, 0x02, 0x00, 0x01};
}

// A full-speed chip device with the configuration (its wTotalLength set here), its strings and the
// chip's identification.
UsbDescriptorSet ChipDevice(uint16_t vendorId, uint16_t productId, Bytes c, std::u16string product, AudioChip chip) {
  // The builders leave zeros at bytes 2 and 3, and the finished vector's length is written there,
  // low byte first, so appending descriptors needs no recounting. For the Q1A2 layout, 509 + 9 + 9
  // + 7 = 534 bytes, stored as 0x16, 0x02.
  c[2] = Lo(static_cast<uint32_t>(c.size()));
  c[3] = Hi(static_cast<uint32_t>(c.size()));
  UsbDescriptorSet set;
  set.speed = UsbSpeed::kFull;
  set.device = DeviceDescriptor(vendorId, productId);
  set.configurations.push_back(std::move(c));
  // Strings 1 and 2 are set before SetChipIdentity, which writes only kChipProbeStringIndex, so
  // the identity never replaces them.
  set.strings[1] = u"Quellmark";
  set.strings[2] = std::move(product);
  SetChipIdentity(set, chip);
  return set;
}

}  // namespace

std::u16string ChipProbeString(AudioChip chip) {
  // Each enumerator returns from inside the switch; the empty string after it is reached only for
  // a value outside the enum.
  switch (chip) {
    // The Q1A2 chip's string starts with two control characters before its name.
    case AudioChip::kQ1A2: return std::u16string(u"\u000B\u0005P-Q1A2 Audio");
    case AudioChip::kQ1A1: return u"Q1A1 USB Audio";
    case AudioChip::kQ1A3: return u"Q1A3 USB Audio";
    case AudioChip::kQ1B1: return u"QZA132 Headset";
  }
  return {};
}

// Replaces any earlier probe string, so a test can give one descriptor set another chip's
// identity.
void SetChipIdentity(UsbDescriptorSet& set, AudioChip chip) { set.strings[kChipProbeStringIndex] = ChipProbeString(chip); }

UsbDescriptorSet Q1A2ChipDescriptors(uint16_t vendorId, uint16_t productId) {
  Bytes c;
  // Bytes 2 and 3 stay zero here and are filled in by ChipDevice. The running offsets noted on the
  // right must stay true: kQ1A2LayoutBytes names 509 as the HID interface's start, so inserting or
  // resizing a descriptor before it shifts everything after it.
  Append(c, {0x09, 0x02, 0x00, 0x00, 0x04, 0x01, 0x00, 0x80, 0x32});
  Append(c, {0x09, 0x04, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00});
  Append(c, {0x0A, 0x24, 0x01, 0x00, 0x01, 200, 0x00, 0x02, 0x01, 0x02});
  Append(c, {0x0C, 0x24, 0x02, 0x01, 0x01, 0x01, 0x00, 0x08, 0x3F, 0x06, 0x00, 0x00});  // 28: playback in
  Append(c, {0x0C, 0x24, 0x02, 0x04, 0x01, 0x02, 0x00, 0x02, 0x03, 0x00, 0x00, 0x00});  // 40: mic-in
  StereoFeatureUnit(c, 8, 4);                                                           // 52: mic-in recording
  StereoFeatureUnit(c, 9, 4);                                                           // 62: mic-in analogue mix
  // 72: playback mixer of the stream (8 channels) and both analogue-mix paths (2 each) into 8 channels.
  Append(c, {0x19, 0x24, 0x04, 0x0A, 0x03, 0x01, 0x09, 0x0B, 0x08, 0x3F, 0x06, 0x00});
  Append(c, {0x80, 0x40, 0x20, 0x10, 0x08, 0x04, 0x02, 0x01, 0x80, 0x40, 0x80, 0x40, 0x00});
  // 97: master unit, mute and volume on the master, 8 channels.
  Append(c, {0x10, 0x24, 0x06, 0x0D, 0x0A, 0x01, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
  Append(c, {0x09, 0x24, 0x03, 0x03, 0x01, 0x03, 0x00, 0x0D, 0x00});                    // 113: output 3
  Append(c, {0x0D, 0x24, 0x04, 0x0C, 0x02, 0x09, 0x0B, 0x02, 0x03, 0x00, 0x00, 0x99, 0x00});  // 122: stereo mix
  Append(c, {0x09, 0x24, 0x03, 0x07, 0x01, 0x01, 0x00, 0x0E, 0x00});                    // 135: recording out
  Append(c, {0x0A, 0x24, 0x05, 0x0E, 0x04, 0x08, 0x0F, 0x10, 0x02, 0x00});              // 144: selector
  Append(c, {0x0C, 0x24, 0x02, 0x05, 0x03, 0x06, 0x00, 0x02, 0x03, 0x00, 0x00, 0x00});  // 154: line-in
  StereoFeatureUnit(c, 15, 5);                                                          // 166
  StereoFeatureUnit(c, 11, 5);                                                          // 176
  Append(c, {0x0C, 0x24, 0x02, 0x06, 0x05, 0x06, 0x00, 0x02, 0x03, 0x00, 0x00, 0x00});  // 186: S/PDIF-in
  StereoFeatureUnit(c, 2, 12);                                                          // 198: stereo-mix recording
  StereoFeatureUnit(c, 16, 6);                                                          // 208: S/PDIF-in unit
  Append(c, {0x09, 0x04, 0x01, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00});                    // 218
  PlaybackSetting(c, 1, 8, {44100, 48000});                                             // 227
  PlaybackSetting(c, 2, 2, {44100, 48000});                                             // 273
  PlaybackSetting(c, 3, 4, {44100, 48000});                                             // 319
  PlaybackSetting(c, 4, 6, {44100, 48000});                                             // 365
  PlaybackSetting(c, 5, 2, {48000});                                                    // 411
  Append(c, {0x09, 0x04, 0x02, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00});                    // 454: recording
  Append(c, {0x09, 0x04, 0x02, 0x01, 0x01, 0x01, 0x02, 0x00, 0x00});
  Append(c, {0x07, 0x24, 0x01, 0x07, 0x01, 0x01, 0x00});
  Append(c, {0x0E, 0x24, 0x02, 0x01, 0x02, 0x02, 0x10, 0x02, 0x44, 0xAC, 0x00, 0x80, 0xBB, 0x00});
  Append(c, {0x09, 0x05, 0x82, 0x05, 0xC4, 0x00, 0x01, 0x00, 0x00});
  Append(c, {0x07, 0x25, 0x01, 0x01, 0x00, 0x00, 0x00});
  // 509: the HID interface of the chip's registers and status.
  Append(c, {0x09, 0x04, kQ1A2HidInterface, 0x00, 0x01, 0x03, 0x00, 0x00, 0x00});
  Append(c, {0x09, 0x21, 0x11, 0x01, 0x00, 0x01, 0x22, 0x22, 0x00});
  Append(c, {0x07, 0x05, 0x83, 0x03, 0x04, 0x00, 0x20});
  return ChipDevice(vendorId, productId, std::move(c), u"USB Audio Device", AudioChip::kQ1A2);
}

void InstallQ1A2Chip(SimulatedUacDevice& device, uint8_t chipByteT, uint8_t chipByteU, uint8_t status) {
  // The two vendor probes differ only in wIndex (9 and 8) and are registered read-only, so an OUT
  // request with the same key stalls instead of changing the chip bytes.
  device.SetRegister(kChipProbeIn, kChipProbeRequest, 0, 9, {chipByteT}, false);
  device.SetRegister(kChipProbeIn, kChipProbeRequest, 0, 8, {chipByteU}, false);
  // This output report register is the only one of the three not passed false, so each SET_REPORT
  // replaces its bytes. Q1A2RegistersWritten reads the writes from the request log, not from this
  // register.
  device.SetRegister(kHidSetReportType, kHidSetReport, kOutputReport, kQ1A2HidInterface, {0, 0, 0, 0});
  // The status register is read-only; tests change it later through SetQ1A2Status.
  SetQ1A2Status(device, status);
  // The master unit's volume register runs from 0 to -38 dB in 1 dB steps, and the chip answers its
  // limits on channel 1 as well as on the master.
  ControlValue master;
  // Values are little-endian. kQ1A2MasterMinimum is -9728 = -38 × 256, giving bytes 0x00, 0xDA.
  // res 0x00, 0x01 is 256, one dB in 1/256 dB units.
  master.cur = {0x00, 0x00};
  master.max = {0x00, 0x00};
  master.min = {Lo(kQ1A2MasterMinimum), Hi(kQ1A2MasterMinimum)};
  master.res = {0x00, 0x01};
  // SetControl also records a knob, so these values are restored when a device Reset rebuilds its
  // controls.
  for (uint8_t channel : {0, 1})
    device.SetControl(ControlTarget{ControlTarget::Kind::kInterface, 0, kQ1A2MasterUnit}, 2, channel, master);
}

void SetQ1A2Status(SimulatedUacDevice& device, uint8_t status) {
  // Replaces the previous report bytes. The two trailing bytes stay zero, and the register is
  // read-only like the probes.
  device.SetRegister(kHidGetReportType, kHidGetReport, kInputReport, kQ1A2HidInterface, {status, 0, 0}, false);
}

std::array<int32_t, kQ1A2RegisterCount> Q1A2RegistersWritten(const std::vector<ControlRequestRecord>& log) {
  // -1 marks a register that no accepted output report wrote.
  std::array<int32_t, kQ1A2RegisterCount> registers;
  registers.fill(-1);
  // Records are in request order, so a later write to the same register replaces an earlier one.
  // Stalled requests are skipped, as are reports of another length or report id and register
  // numbers of kQ1A2RegisterCount or more.
  for (const ControlRequestRecord& r : log) {
    if (r.stalled || r.setup.bmRequestType != kHidSetReportType || r.setup.bRequest != kHidSetReport ||
        r.setup.wValue != kOutputReport || r.setup.wIndex != kQ1A2HidInterface || r.data.size() != 4 ||
        r.data[0] != kQ1A2RegisterReportId || r.data[3] >= kQ1A2RegisterCount)
      continue;
    // The value bytes are little-endian: a report {0x20, 0x34, 0x12, 2} sets register 2 to 0x1234
    // (4660).
    registers[r.data[3]] = r.data[1] | (r.data[2] << 8);
  }
  return registers;
}

size_t Q1A2StatusReads(const std::vector<ControlRequestRecord>& log) {
  size_t n = 0;
  for (const ControlRequestRecord& r : log)
    n += r.setup.bmRequestType == kHidGetReportType && r.setup.bRequest == kHidGetReport &&
         r.setup.wIndex == kQ1A2HidInterface;
  return n;
}

UsbDescriptorSet Q1B1HeadsetDescriptors(uint16_t vendorId, uint16_t productId) {
  Bytes c;
  Append(c, {0x09, 0x02, 0x00, 0x00, 0x03, 0x01, 0x00, 0x80, 0x32});
  Append(c, {0x09, 0x04, 0x00, 0x00, 0x01, 0x01, 0x01, 0x00, 0x00});
  // Keeps the offset of the class-specific header appended next, so its length bytes can be
  // patched once everything after it is known.
  const size_t header = c.size();
  Append(c, {0x0A, 0x24, 0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x01, 0x02});
  Append(c, {0x0C, 0x24, 0x02, 0x01, 0x01, 0x01, 0x00, 0x02, 0x03, 0x00, 0x00, 0x00});  // USB streaming in
  Append(c, {0x0A, 0x24, 0x06, kQ1B1HeadsetUnit, 0x01, 0x01, 0x01, 0x02, 0x02, 0x00});
  Append(c, {0x09, 0x24, 0x03, 0x03, 0x02, 0x03, 0x00, kQ1B1HeadsetUnit, 0x00});        // headphones
  Append(c, {0x0C, 0x24, 0x02, 0x04, 0x01, 0x02, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00});  // microphone
  Append(c, {0x07, 0x24, 0x05, 0x05, 0x01, 0x04, 0x00});
  Append(c, {0x09, 0x24, 0x03, 0x06, 0x01, 0x01, 0x00, 0x05, 0x00});  // USB streaming out
  const size_t classBytes = c.size() - header;
  // Bytes 5 and 6 of that header get the byte count from the header through the streaming-out
  // terminal: 10 + 12 + 10 + 9 + 12 + 7 + 9 = 69, stored as 0x45, 0x00.
  c[header + 5] = Lo(static_cast<uint32_t>(classBytes));
  c[header + 6] = Hi(static_cast<uint32_t>(classBytes));
  Append(c, {0x07, 0x05, 0x83, 0x03, 0x02, 0x00, 0x20});
  Append(c, {0x09, 0x04, 0x01, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00});
  Append(c, {0x09, 0x04, 0x01, 0x01, 0x01, 0x01, 0x02, 0x00, 0x00});
  Append(c, {0x07, 0x24, 0x01, 0x01, 0x01, 0x01, 0x00});
  Append(c, {0x0B, 0x24, 0x02, 0x01, 0x02, 0x02, 0x10, 0x01, 0x80, 0xBB, 0x00});
  Append(c, {0x09, 0x05, 0x01, 0x09, 0xC4, 0x00, 0x01, 0x00, 0x00});
  Append(c, {0x07, 0x25, 0x01, 0x01, 0x00, 0x00, 0x00});
  Append(c, {0x09, 0x04, 0x02, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00});
  Append(c, {0x09, 0x04, 0x02, 0x01, 0x01, 0x01, 0x02, 0x00, 0x00});
  Append(c, {0x07, 0x24, 0x01, 0x06, 0x01, 0x01, 0x00});
  Append(c, {0x0B, 0x24, 0x02, 0x01, 0x01, 0x02, 0x10, 0x01, 0x80, 0xBB, 0x00});
  Append(c, {0x09, 0x05, 0x82, 0x05, 0x62, 0x00, 0x01, 0x00, 0x00});
  Append(c, {0x07, 0x25, 0x01, 0x01, 0x00, 0x00, 0x00});
  return ChipDevice(vendorId, productId, std::move(c), u"PB8 Headset", AudioChip::kQ1B1);
}

void InstallQ1B1Chip(SimulatedUacDevice& device) {
  constexpr uint8_t kMute = 1, kVolume = 2;
  const ControlTarget unit{ControlTarget::Kind::kInterface, 0, kQ1B1HeadsetUnit};
  ControlValue mute;
  // Mute exists on channel 0 only and volume on channels 1 and 2, so a mute request on channel 1
  // or a volume request on channel 0 stalls.
  mute.cur = {0};
  device.SetControl(unit, kMute, 0, mute);
  ControlValue volume;
  // min {0, 0xC4} is 0xC400, i.e. -15360 = -60 × 256; res {0, 1} is 256.
  volume.cur = {0, 0}, volume.min = {0, 0xC4}, volume.max = {0, 0}, volume.res = {0, 1};
  for (uint8_t channel : {1, 2}) device.SetControl(unit, kVolume, channel, volume);
  // % binds tighter than <<, so the shifts are (0x8B-1) % 32 = 10 and (0x8C-1) % 32 = 11, giving
  // bits 0x400 and 0x800. SetVendorControls turns bit b of a channel word into selector 0x81 + b,
  // which maps these bits back to 0x8B and 0x8C.
  constexpr uint16_t kHeadphoneBit = 1u << (0x8B - 1) % 32, kSurroundBit = 1u << (0x8C - 1) % 32;
  // A single channel word, 0x0C00, so both controls exist on channel 0 only.
  device.SetVendorControls(0, kQ1B1HeadsetUnit, {kHeadphoneBit | kSurroundBit});
}

}  // namespace qm::usb

