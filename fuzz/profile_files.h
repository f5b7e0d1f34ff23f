// The device agents' profile files as fuzz input: a private settings root for one input, and the
// key-function files of a profile's "<model>\Customize\" folder, which the targets of the keyboard
// and the first mouse take as their whole input.
//
// Key-function input: the folder's files in listing order, each as Reader::File() takes it (its
// length in two bytes, little-endian, then its bytes), at most kMaxKeyFiles. The targets' mutator
// changes one file at a time, so the framing holds, and puts the checksum of a MacroData value right
// again, so a changed macro is read instead of refused as a whole.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agents/core/profile_records.h"
#include "agents/core/profile_store.h"
#include "agents/core/settings.h"
#include "fuzz/fuzz_files.h"
#include "fuzz/fuzz_input.h"
#include "platform/win/files.h"
#include "platform/win/ini.h"
#include "platform/win/text.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize);

namespace qm::fuzz {

// A scratch folder as the settings root; the INI cache forgets its files when it goes.
class ScratchRoot {
 public:
  ~ScratchRoot() { win::FlushProfileCache(); }

  // Unavailable when the folder could not be made: the readers then take their defaults.
  SettingsRoot Root() const {
    return folder_.path().empty() ? SettingsRoot() : SettingsRoot(win::Utf8ToUtf16(folder_.path().string() + "/"));
  }
  // The bytes as the file the readers open under relative (its folder must exist).
  void Write(std::u16string_view relative, std::span<const uint8_t> bytes) const {
    if (const std::optional<std::u16string> full = Root().Resolve(relative)) WriteFile(win::ToPosixPath(*full), bytes);
  }

 private:
  ScratchFolder folder_;
};

inline constexpr size_t kMaxKeyFiles = 16;
inline constexpr size_t kMaxFileBytes = 0xFFFF;

// The files of a key-function input.
inline std::vector<std::span<const uint8_t>> KeyFiles(std::span<const uint8_t> data) {
  std::vector<std::span<const uint8_t>> files;
  Reader in(data);
  while (!in.empty() && files.size() < kMaxKeyFiles) files.push_back(in.File());
  return files;
}

// Lays the input out in the scratch root as the agent finds it: "Profile.ini" names the profile "F"
// current, and its "<model>\Customize\" folder holds the files "00.ini", "01.ini", ... in input order.
inline void WriteKeyFiles(const ScratchRoot& scratch, std::u16string_view model, std::span<const uint8_t> data) {
  const SettingsRoot root = scratch.Root();
  static constexpr std::string_view kCurrentProfile = "[Profile]\r\nCurrentProfileName=F\r\n";
  CreateFolderIfMissing(root, u"Quellmark\\Setting\\");
  scratch.Write(kProfileIni, std::span(reinterpret_cast<const uint8_t*>(kCurrentProfile.data()), kCurrentProfile.size()));
  const std::u16string folder = *CustomizeFolder(u"F", model);
  CreateFolderIfMissing(root, folder);
  const std::vector<std::span<const uint8_t>> files = KeyFiles(data);
  for (size_t i = 0; i < files.size(); ++i) {
    char name[4];
    std::snprintf(name, sizeof name, "%02zu", i);
    scratch.Write(FileInFolder(folder, win::Utf8ToUtf16(name)), files[i]);
  }
}

// Puts the checksum byte of the file's MacroData value right again, when the value is as long as
// the record's macro and all hexadecimal.
inline void RepairMacroChecksum(std::vector<uint8_t>& file) {
  static constexpr std::string_view kKey = "MacroData=";
  const auto found = std::search(file.begin(), file.end(), kKey.begin(), kKey.end());
  if (found == file.end()) return;
  const size_t at = static_cast<size_t>(found - file.begin()) + kKey.size();
  if (file.size() - at < 2 * (kMacroDataBytes + 1)) return;
  auto digit = [](uint8_t c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  uint8_t sum = 0;
  for (size_t i = 0; i < kMacroDataBytes; ++i) {
    const int high = digit(file[at + 2 * i]), low = digit(file[at + 2 * i + 1]);
    if (high < 0 || low < 0) return;
    sum = static_cast<uint8_t>(sum + (high << 4 | low));
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  file[at + 2 * kMacroDataBytes] = static_cast<uint8_t>(kHex[sum >> 4]);
  file[at + 2 * kMacroDataBytes + 1] = static_cast<uint8_t>(kHex[sum & 0x0F]);
}

// Gives one whole-number value of the file (a line ending "=123") another number: one at the bounds
// the builders look at (kinds, sub-menus, key and slot numbers, repeat types), or any 32-bit one.
// False when the file holds none. A byte-wise mutation seldom turns a digit into just the one that
// matters.
inline bool MutateNumber(std::vector<uint8_t>& file, std::minstd_rand& random) {
  std::vector<std::pair<size_t, size_t>> values;  // [begin, end) of each number
  for (size_t i = 0; i < file.size(); ++i) {
    if (file[i] != '=') continue;
    size_t end = i + 1;
    if (end < file.size() && file[end] == '-') ++end;
    while (end < file.size() && file[end] >= '0' && file[end] <= '9') ++end;
    if (end > i + 1 && (end == file.size() || file[end] == '\r' || file[end] == '\n')) values.emplace_back(i + 1, end);
  }
  if (values.empty()) return false;
  static constexpr int64_t kBounds[] = {0,   1,   2,   3,   4,   5,   6,   7,   8,     9,     10,         113,
                                        114, 115, 127, 128, 199, 200, 201, 255, 256, 65535, 65536, -1,
                                        INT32_MAX, INT32_MIN};
  const int64_t number = random() % 4 == 0 ? int64_t{static_cast<int32_t>(random())}
                                           : kBounds[random() % std::size(kBounds)];
  const std::string text = std::to_string(number);
  const auto [begin, end] = values[random() % values.size()];
  file.erase(file.begin() + static_cast<std::ptrdiff_t>(begin), file.begin() + static_cast<std::ptrdiff_t>(end));
  file.insert(file.begin() + static_cast<std::ptrdiff_t>(begin), text.begin(), text.end());
  return true;
}

// LLVMFuzzerCustomMutator of the key-function targets: mostly one file changed (a number set, or its
// bytes mutated; now and then one copied or dropped), the framing and the macros' checksums kept
// right; now and then the input changed as plain bytes, framing and all.
inline size_t MutateKeyFiles(uint8_t* data, size_t size, size_t maxSize, unsigned seed) {
  std::minstd_rand random(seed);
  std::vector<std::vector<uint8_t>> files;
  for (std::span<const uint8_t> file : KeyFiles(std::span(data, size))) files.emplace_back(file.begin(), file.end());
  if (files.empty() || random() % 8 == 0) return LLVMFuzzerMutate(data, size, maxSize);

  auto joinedSize = [&files] {
    size_t total = 0;
    for (const std::vector<uint8_t>& file : files) total += 2 + file.size();
    return total;
  };
  const size_t choice = random() % files.size();
  if (random() % 8 == 0 && files.size() < kMaxKeyFiles) {
    files.insert(files.begin() + static_cast<std::ptrdiff_t>(random() % (files.size() + 1)), files[choice]);
  } else if (random() % 8 == 0 && files.size() > 1) {
    files.erase(files.begin() + static_cast<std::ptrdiff_t>(choice));
  } else if (random() % 3 != 0 || !MutateNumber(files[choice], random)) {
    std::vector<uint8_t>& file = files[choice];
    const size_t others = joinedSize() - file.size();
    if (others >= maxSize) return LLVMFuzzerMutate(data, size, maxSize);
    const size_t length = file.size();
    file.resize(std::max(length, std::min(maxSize - others, kMaxFileBytes)));
    file.resize(LLVMFuzzerMutate(file.data(), length, file.size()));
  }
  if (random() % 16 != 0) {
    for (std::vector<uint8_t>& file : files) RepairMacroChecksum(file);
  }
  const bool fits = std::all_of(files.begin(), files.end(), [](const auto& file) { return file.size() <= kMaxFileBytes; });
  if (!fits || joinedSize() > maxSize) return LLVMFuzzerMutate(data, size, maxSize);
  uint8_t* out = data;
  for (const std::vector<uint8_t>& file : files) out = PutFile(out, file);
  return static_cast<size_t>(out - data);
}

}  // namespace qm::fuzz
