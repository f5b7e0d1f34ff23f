// HID report descriptor: the top-level collections of a device interface, with their usages, report
// ids and report lengths. Pure: bytes in, collections or an error with its offset out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/hid/hid_device.h"

namespace qm::hid {

// Limits taken from the kernel's HID core; a descriptor beyond them is refused.
inline constexpr size_t kMaxReportDescriptorSize = 4096;
inline constexpr uint32_t kMaxReportSizeBits = 256;
inline constexpr uint32_t kMaxReportCount = 12288;
inline constexpr size_t kMaxGlobalStackDepth = 16;
inline constexpr size_t kMaxCollectionDepth = 32;
inline constexpr size_t kMaxTopLevelCollections = 64;

// One top-level collection.
struct HidCollectionInfo {
  HidUsage usage;
  // Report ids its main items use, in first-use order (empty when the descriptor has none).
  std::vector<uint8_t> inputReportIds;
  std::vector<uint8_t> outputReportIds;
  std::vector<uint8_t> featureReportIds;
  // Longest report of each kind in bytes, counting the report id byte (Windows' ReportByteLength);
  // 0 when the collection has no report of that kind.
  uint32_t inputReportLength = 0;
  uint32_t outputReportLength = 0;
  uint32_t featureReportLength = 0;
};

struct ReportDescriptorInfo {
  bool ok = false;
  // Where parsing stopped and why (ok false); offset of the offending item's prefix byte.
  size_t errorOffset = 0;
  std::string error;
  // True when any main item carries a report id: reports then start with their id.
  bool usesReportIds = false;
  std::vector<HidCollectionInfo> collections;

  // The collection whose input reports carry this id (with no report ids: the first that has input).
  const HidCollectionInfo* CollectionForInputReport(uint8_t reportId) const;
};

// Walks the descriptor item by item. Truncated items, unbalanced collections or push/pop, report id
// 0, sizes or counts past the limits and oversize descriptors are refused with the item's offset.
ReportDescriptorInfo ParseReportDescriptor(std::span<const uint8_t> descriptor);

}  // namespace qm::hid
