/*
 * Parses the HID filter from 32-bit words, packs the notice record's usage pair into two words
 * with a 16-byte little-endian form that Make, ToBytes and FromBytes round-trip, and picks the
 * HidDevice backend from a selection string, logging each refusal.
 */
#include "platform/hid/hid_device.h"

#include <algorithm>

#include "platform/win/debug_log.h"
#include "platform/win/shell_folders.h"

namespace qm::hid {

std::optional<HID_DEVICE_FILTER> HID_DEVICE_FILTER::FromWords(std::span<const uint32_t> words) {
  if (words.size() < 3) return std::nullopt;
  const uint32_t count = words[2];
  // words.size() is at least 3 here, so the subtraction cannot wrap; words after the last pair are
  // ignored. {10, 20, 1, 3, 12} gives vendor 10, product 20 and the pair usage 3, page 12.
  if (count > kMaxCollections || words.size() - 3 < static_cast<size_t>(count) * 2) return std::nullopt;
  HID_DEVICE_FILTER filter;
  filter.VendorId = words[0];
  filter.ProductId = words[1];
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t usage = words[3 + 2 * i];
    const uint32_t page = words[4 + 2 * i];
    // One pair that does not fit in 16 bits rejects the whole filter.
    if (usage > 0xFFFF || page > 0xFFFF) return std::nullopt;
    filter.Collections.push_back({static_cast<uint16_t>(usage), static_cast<uint16_t>(page)});
  }
  return filter;
}

bool HID_DEVICE_FILTER::MatchesDevice(uint32_t vendorId, uint32_t productId) const {
  return vendorId == VendorId && productId == ProductId;
}

bool HID_DEVICE_FILTER::WantsCollection(HidUsage collection) const {
  return Collections.empty() ||
         std::find(Collections.begin(), Collections.end(), collection) != Collections.end();
}

static_assert(HidDeviceStateRecord::kByteSize == 4 * sizeof(uint32_t), "four 32-bit words");

HidDeviceStateRecord HidDeviceStateRecord::Make(uint32_t state, uint16_t collectionId, HidUsage usage) {
  HidDeviceStateRecord record;
  record.State = state;
  record.DeviceId = collectionId;
  // Usage 5 on page 12 gives 0x0005000C here and 12 in UsagePage.
  record.Usage = static_cast<uint32_t>(usage.usage) << 16 | usage.usagePage;
  record.UsagePage = usage.usagePage;
  return record;
}

std::array<uint8_t, HidDeviceStateRecord::kByteSize> HidDeviceStateRecord::ToBytes() const {
  std::array<uint8_t, kByteSize> bytes{};
  const uint32_t words[4] = {State, DeviceId, Usage, UsagePage};
  for (size_t w = 0; w < 4; ++w) {
    // Byte b of word w goes to w × 4 + b, least significant first, whatever the host's byte order.
    for (size_t b = 0; b < 4; ++b) bytes[w * 4 + b] = static_cast<uint8_t>(words[w] >> (8 * b));
  }
  return bytes;
}

HidDeviceStateRecord HidDeviceStateRecord::FromBytes(std::span<const uint8_t, kByteSize> bytes) {
  uint32_t words[4] = {};
  for (size_t w = 0; w < 4; ++w) {
    for (size_t b = 0; b < 4; ++b) words[w] |= static_cast<uint32_t>(bytes[w * 4 + b]) << (8 * b);
  }
  // Members are initialised in declaration order, which matches the word order ToBytes writes.
  return {words[0], words[1], words[2], words[3]};
}

std::unique_ptr<HidDevice> CreateHidDeviceFor(std::string_view selection, std::string* error) {
  auto fail = [&](std::string why) -> std::unique_ptr<HidDevice> {
    win::DebugPrintf("QUELLMARK_HID: %s\n", why.c_str());
    if (error) *error = std::move(why);
    return nullptr;
  };
  if (selection.empty() || selection == "hidraw") return CreateHidrawDevice();
  constexpr std::string_view kSimPrefix = "sim:";
  if (!selection.starts_with(kSimPrefix)) {
    return fail("unknown backend \"" + std::string(selection) + "\" (hidraw or sim:<socket>)");
  }
  std::string socket(selection.substr(kSimPrefix.size()));
  if (socket.empty()) return fail("sim: needs a socket name or path");
  // A bare name such as "sim:pad" becomes the runtime folder + "/pad"; anything containing '/' is
  // used as given.
  if (socket.find('/') == std::string::npos) {
    const std::optional<std::string> runtime = win::GetRuntimeFolder();
    if (!runtime) return fail("no runtime folder for the simulator socket");
    socket = *runtime + "/" + socket;
  }
  return CreateSimHidDevice(std::move(socket));
}

std::unique_ptr<HidDevice> CreateHidDeviceFromEnvironment() {
  const char* value = std::getenv("QUELLMARK_HID");
  // An unset variable becomes an empty view and so selects hidraw; no error string is asked for,
  // so a failure shows only in the debug line.
  return CreateHidDeviceFor(value ? std::string_view(value) : std::string_view());
}

}  // namespace qm::hid
