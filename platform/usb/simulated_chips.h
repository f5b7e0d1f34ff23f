// The chip maker's audio chips as the simulated device presents them: each chip's identification
// string (the product-string probe the driver reads), the chip bytes it answers to the vendor probes,
// its HID report path on interface 3 (output reports that write a chip register, an input report with
// the chip's status byte), and the Q1A2 chip's fixed configuration layout. Pure descriptor builders
// plus knobs applied to a SimulatedUacDevice.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/usb/descriptor_set.h"
#include "platform/usb/simulated_device.h"

namespace qm::usb {

enum class AudioChip : uint8_t { kQ1A2, kQ1A1, kQ1A3, kQ1B1 };
inline constexpr uint8_t kAudioChipCount = static_cast<uint8_t>(AudioChip::kQ1B1) + 1;

// The string descriptor the driver probes for the chip (index 0x50).
inline constexpr uint8_t kChipProbeStringIndex = 0x50;
std::u16string ChipProbeString(AudioChip chip);

// --- The Q1A2 chip ---

// The HID interface that carries the chip's register writes and status reads.
inline constexpr uint8_t kQ1A2HidInterface = 3;
// Output report: {0x20, value low, value high, register}.
inline constexpr uint8_t kQ1A2RegisterReportId = 0x20;
inline constexpr size_t kQ1A2RegisterCount = 6;
// Bit 4 of the input report's first byte: set while the chip reports its normal state.
inline constexpr uint8_t kQ1A2StatusBit = 0x10;
// The fixed layout's length (configuration descriptor up to the recording interface's end).
inline constexpr size_t kQ1A2LayoutBytes = 509;
// The master unit and the lowest value of its volume register (1/256 dB).
inline constexpr uint8_t kQ1A2MasterUnit = 13;
inline constexpr int16_t kQ1A2MasterMinimum = -9728;

// The chip's full-speed device: the fixed layout (playback input terminal 1, mic-in, line-in and
// S/PDIF-in terminals 4, 5, 6 with their recording units 8, 15, 16 and analogue-mix units 9, 11, the
// playback mixer 10, master unit 13, output terminal 3, the stereo mix 12 and 2, the recording
// selector 14 and terminal 7; playback interface 1 with 8, 2, 4 and 6 channels at 44.1 and 48 kHz
// and a last 2-channel setting, recording interface 2), then the HID interface 3.
UsbDescriptorSet Q1A2ChipDescriptors(uint16_t vendorId, uint16_t productId);

// The chip bytes read by the vendor probes (IN to "other", bRequest 0x81, wIndex 9 and 8), the
// HID output report's register and the input report (status byte first), and the master unit's
// volume range (answered on the master and on channel 1).
void InstallQ1A2Chip(SimulatedUacDevice& device, uint8_t chipByteT, uint8_t chipByteU, uint8_t status = kQ1A2StatusBit);
// The probe bytes of the Q1A2 chip itself (other bytes name other chips of the family).
inline constexpr uint8_t kQ1A2ChipByteT = 0x9F, kQ1A2ChipByteU = 3;
// The first byte of the input report the chip answers from now on.
void SetQ1A2Status(SimulatedUacDevice& device, uint8_t status);
// The chip's registers as the output reports in the log wrote them (unwritten ones: nullopt-like -1).
std::array<int32_t, kQ1A2RegisterCount> Q1A2RegistersWritten(const std::vector<ControlRequestRecord>& log);
// How many input reports the log holds.
size_t Q1A2StatusReads(const std::vector<ControlRequestRecord>& log);

// --- The Q1A1, Q1A3 and Q1B1 chips ---

// The identification string of the chip in a device (set before the device is built).
void SetChipIdentity(UsbDescriptorSet& set, AudioChip chip);

// The Q1B1 headset: full speed; playback of 16-bit stereo at 48 kHz on interface 1 (adaptive)
// through feature unit 2 (mute on the master, volume per channel) to headphones (terminal 3); a
// microphone through selector 5 on interface 2 (48 kHz mono); a 2-byte status endpoint.
inline constexpr uint8_t kQ1B1HeadsetUnit = 2;
UsbDescriptorSet Q1B1HeadsetDescriptors(uint16_t vendorId, uint16_t productId);
// Its feature unit's controls: mute off, volume 0 dB in -60..0 dB, and the vendor control block
// that marks the headphone (0x8B) and virtual-surround (0x8C) controls, both off.
void InstallQ1B1Chip(SimulatedUacDevice& device);

}  // namespace qm::usb
