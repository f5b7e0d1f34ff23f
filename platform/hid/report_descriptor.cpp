/*
 * Parses a HID report descriptor to list each top-level collection with its usage and page, the
 * report ids its input, output and feature fields use, and the longest report of each kind in
 * bytes. Global items are tracked with a push/pop stack, and local items only as the first usage
 * since the last main item. Each Input, Output or Feature item adds report size × report count
 * bits to its report id in the open top-level collection. A malformed or over-limit item stops the
 * parse with an error offset and no collections.
 */
#include "platform/hid/report_descriptor.h"

#include <algorithm>
#include <optional>

namespace qm::hid {
namespace {

// Item types and tags of the HID 1.11 short items (prefix: tag << 4 | type << 2 | size code).
enum ItemType : uint8_t { kMain = 0, kGlobal = 1, kLocal = 2, kReserved = 3 };
enum MainTag : uint8_t { kInput = 0x8, kOutput = 0x9, kCollection = 0xA, kFeature = 0xB, kEndCollection = 0xC };
enum GlobalTag : uint8_t { kUsagePage = 0x0, kReportSize = 0x7, kReportId = 0x8, kReportCount = 0x9, kPush = 0xA, kPop = 0xB };
enum LocalTag : uint8_t { kUsage = 0x0 };
constexpr uint8_t kLongItemPrefix = 0xFE;

struct GlobalState {
  uint32_t usagePage = 0;
  uint32_t reportSize = 0;
  uint32_t reportCount = 0;
  uint8_t reportId = 0;
};

// Report bits per report id, for one kind of report of one collection.
struct ReportBits {
  // Kept in first-seen order and searched linearly.
  std::vector<std::pair<uint8_t, uint64_t>> byId;

  void Add(uint8_t id, uint64_t bits) {
    auto it = std::find_if(byId.begin(), byId.end(), [&](const auto& entry) { return entry.first == id; });
    if (it == byId.end()) {
      byId.emplace_back(id, bits);
    } else {
      // Fields with the same id add up, and fields of nested collections count toward their
      // top-level collection.
      it->second += bits;
    }
  }
  uint32_t LongestBytes() const {
    uint64_t longest = 0;
    for (const auto& entry : byId) longest = std::max(longest, entry.second);
    // A kind with no fields reports length 0, which CollectionForInputReport treats as no input.
    if (byId.empty()) return 0;
    // The id byte is always added, even for id 0: 64 bits give 8 + 1 = 9 bytes, and a 4-byte
    // report gives 5.
    uint64_t bytes = (longest + 7) / 8 + 1;  // data plus the report id byte
    return static_cast<uint32_t>(std::min<uint64_t>(bytes, UINT32_MAX));
  }
  std::vector<uint8_t> Ids() const {
    std::vector<uint8_t> ids;
    for (const auto& entry : byId) {
      // Id 0 marks fields declared before any Report ID item, so it is left out of the list.
      if (entry.first != 0) ids.push_back(entry.first);
    }
    return ids;
  }
};

struct OpenCollection {
  HidCollectionInfo info;
  ReportBits input, output, feature;
};

uint32_t ItemValue(std::span<const uint8_t> data) {
  uint32_t value = 0;
  // Little-endian and unsigned, with no sign extension: bytes 0x00 0x01 give 256, and no data
  // gives 0.
  for (size_t i = 0; i < data.size(); ++i) value |= static_cast<uint32_t>(data[i]) << (8 * i);
  return value;
}

ReportDescriptorInfo Fail(ReportDescriptorInfo info, size_t offset, std::string why) {
  info.ok = false;
  info.errorOffset = offset;
  info.error = std::move(why);
  // A failed parse lists no collections but keeps usesReportIds as it was.
  info.collections.clear();
  return info;
}

}  // namespace

// Without report ids the first collection with any input report wins; with ids, the first whose
// input ids include reportId; otherwise null.
const HidCollectionInfo* ReportDescriptorInfo::CollectionForInputReport(uint8_t reportId) const {
  for (const auto& collection : collections) {
    if (!usesReportIds) {
      if (collection.inputReportLength > 0) return &collection;
    } else if (std::find(collection.inputReportIds.begin(), collection.inputReportIds.end(), reportId) !=
               collection.inputReportIds.end()) {
      return &collection;
    }
  }
  return nullptr;
}

ReportDescriptorInfo ParseReportDescriptor(std::span<const uint8_t> descriptor) {
  ReportDescriptorInfo result;
  if (descriptor.size() > kMaxReportDescriptorSize) {
    return Fail(std::move(result), kMaxReportDescriptorSize, "descriptor longer than 4096 bytes");
  }

  GlobalState global;
  std::vector<GlobalState> globalStack;
  // Local: the first usage since the last main item (a plain pair: GCC misreads an optional here).
  bool haveFirstUsage = false;
  uint32_t firstUsage = 0;
  bool firstUsageHasPage = false;
  size_t depth = 0;
  std::optional<OpenCollection> top;

  size_t offset = 0;
  while (offset < descriptor.size()) {
    const size_t itemOffset = offset;
    const uint8_t prefix = descriptor[offset++];

    if (prefix == kLongItemPrefix) {
      // bDataSize, bLongItemTag, data: no long item tags are defined, so the item is only skipped.
      if (descriptor.size() - offset < 2) return Fail(std::move(result), itemOffset, "truncated long item");
      const size_t dataSize = descriptor[offset];
      offset += 2;
      if (descriptor.size() - offset < dataSize) return Fail(std::move(result), itemOffset, "truncated long item");
      offset += dataSize;
      continue;
    }

    const uint8_t sizeCode = prefix & 0x03;
    // Size code 3 means 4 bytes; prefix 0x05 is type 1 (global), tag 0 (usage page), 1 data byte.
    const size_t dataSize = sizeCode == 3 ? 4 : sizeCode;
    const auto type = static_cast<ItemType>((prefix >> 2) & 0x03);
    const uint8_t tag = prefix >> 4;
    if (descriptor.size() - offset < dataSize) return Fail(std::move(result), itemOffset, "truncated item");
    const uint32_t value = ItemValue(descriptor.subspan(offset, dataSize));
    offset += dataSize;

    switch (type) {
      case kMain: {
        if (tag == kCollection) {
          if (depth == kMaxCollectionDepth) return Fail(std::move(result), itemOffset, "collections nested too deep");
          if (depth == 0) {
            if (result.collections.size() == kMaxTopLevelCollections) {
              return Fail(std::move(result), itemOffset, "too many top-level collections");
            }
            top.emplace();
            const uint32_t usage = haveFirstUsage ? firstUsage : 0;
            // A 4-byte usage such as 0x000C0001 gives usage 1 on page 0x0C, overriding the global
            // page; no usage gives usage 0.
            const uint32_t page = firstUsageHasPage ? usage >> 16 : global.usagePage;
            top->info.usage = {static_cast<uint16_t>(usage & 0xFFFF), static_cast<uint16_t>(page)};
          }
          ++depth;
        } else if (tag == kEndCollection) {
          if (depth == 0) return Fail(std::move(result), itemOffset, "end collection without collection");
          // Only the closing of a top-level collection records it; nested End Collection items
          // only lower the depth.
          if (--depth == 0) {
            HidCollectionInfo info = std::move(top->info);
            info.inputReportIds = top->input.Ids();
            info.outputReportIds = top->output.Ids();
            info.featureReportIds = top->feature.Ids();
            info.inputReportLength = top->input.LongestBytes();
            info.outputReportLength = top->output.LongestBytes();
            info.featureReportLength = top->feature.LongestBytes();
            result.collections.push_back(std::move(info));
            top.reset();
          }
        } else if (tag == kInput || tag == kOutput || tag == kFeature) {
          // Fields outside every collection belong to no collection and are not counted.
          if (depth > 0) {
            // Up to 256 × 12288 bits per item, so the product is taken in 64 bits; the id is 0
            // until a Report ID item.
            const uint64_t bits = static_cast<uint64_t>(global.reportSize) * global.reportCount;
            ReportBits& kind = tag == kInput ? top->input : tag == kOutput ? top->output : top->feature;
            kind.Add(global.reportId, bits);
          }
        }
        // Local items last until the next main item.
        haveFirstUsage = false;
        firstUsage = 0;
        firstUsageHasPage = false;
        break;
      }
      case kGlobal:
        switch (tag) {
          case kUsagePage:
            if (value > 0xFFFF) return Fail(std::move(result), itemOffset, "usage page wider than 16 bits");
            global.usagePage = value;
            break;
          case kReportSize:
            if (value > kMaxReportSizeBits) return Fail(std::move(result), itemOffset, "report size above 256 bits");
            global.reportSize = value;
            break;
          case kReportCount:
            if (value > kMaxReportCount) return Fail(std::move(result), itemOffset, "report count above 12288");
            global.reportCount = value;
            break;
          case kReportId:
            if (value == 0 || value > 0xFF) return Fail(std::move(result), itemOffset, "report id outside 1..255");
            global.reportId = static_cast<uint8_t>(value);
            // One Report ID anywhere marks the whole descriptor, which changes how
            // CollectionForInputReport matches.
            result.usesReportIds = true;
            break;
          case kPush:
            if (globalStack.size() == kMaxGlobalStackDepth) return Fail(std::move(result), itemOffset, "push stack overflow");
            globalStack.push_back(global);
            break;
          case kPop:
            if (globalStack.empty()) return Fail(std::move(result), itemOffset, "pop without push");
            // Pop restores the whole global state, report id included.
            global = globalStack.back();
            globalStack.pop_back();
            break;
          default:
            break;  // logical and physical ranges, units: not needed here
        }
        break;
      case kLocal:
        // Later usages before the same main item are ignored.
        if (tag == kUsage && !haveFirstUsage) {
          haveFirstUsage = true;
          firstUsage = value;
          firstUsageHasPage = dataSize == 4;  // an extended usage carries its page in the high 16 bits
        }
        break;
      case kReserved:
        break;  // reserved short items are skipped by their size
    }
  }

  // An unclosed collection reports the end of the descriptor as its offset.
  if (depth != 0) return Fail(std::move(result), descriptor.size(), "collection not closed");
  result.ok = true;
  return result;
}

}  // namespace qm::hid
