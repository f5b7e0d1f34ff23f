// The headset: the equaliser and microphone files with any content, read where the agent reads
// them, the report builders over any lighting record a file can give, the device model's decoding
// of those reports and of any report, and the configuration library's answers as the agent reads
// them (any bytes, no terminator).
//
// Input: the equaliser file's length (two bytes, little-endian) and bytes, the microphone file's
// length and bytes, then the lighting record, a raw report and an answer from what follows.
#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "agents/core/settings.h"
#include "agents/pb8/audio_control.h"
#include "agents/pb8/audio_files.h"
#include "agents/pb8/pb8_protocol.h"
#include "fuzz/fuzz_input.h"
#include "platform/hid/models/pb8_model.h"
#include "platform/win/files.h"
#include "platform/win/ini.h"
#include "platform/win/text.h"

namespace {

constexpr std::u16string_view kProfile = u"F";
constexpr std::u16string_view kEqFolder = u"Quellmark\\Setting\\Profile\\F\\PB8\\EQ Profiles\\";
constexpr std::u16string_view kEqFile = u"Quellmark\\Setting\\Profile\\F\\PB8\\EQ Profiles\\A.ini";
constexpr std::u16string_view kMicrophoneFile = u"Quellmark\\Setting\\Profile\\F\\PB8\\Microphone.ini";

// A private settings root for one input, removed with everything in it afterwards (so a run leaves
// nothing behind, and no input sees another's files).
class ScratchRoot {
 public:
  ScratchRoot() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pb8-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data())) folder_ = pattern;
  }
  ~ScratchRoot() {
    std::error_code error;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, error);
    qm::win::FlushProfileCache();
  }
  ScratchRoot(const ScratchRoot&) = delete;
  ScratchRoot& operator=(const ScratchRoot&) = delete;

  // Unavailable when the folder could not be made: the readers then take their defaults.
  qm::SettingsRoot Root() const {
    return folder_.empty() ? qm::SettingsRoot() : qm::SettingsRoot(qm::win::Utf8ToUtf16(folder_ + "/"));
  }

 private:
  std::string folder_;
};

std::span<const uint8_t> TakeFile(qm::fuzz::Reader& in) {
  const size_t low = in.Byte();
  const size_t high = in.Byte();
  return in.Take(low | (high << 8));
}

// The file under the name the readers open, as the suite's path layer maps it (a plain write: the
// suite's own writer syncs every file to disk, which slows the run several times over).
void WriteFile(const qm::SettingsRoot& root, std::u16string_view relative, std::span<const uint8_t> bytes) {
  const std::optional<std::u16string> full = root.Resolve(relative);
  if (!full) return;
  std::ofstream(qm::win::ToPosixPath(*full), std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qm;
  fuzz::Reader in(std::span(data, size));

  {
    const std::span<const uint8_t> eq = TakeFile(in);
    const std::span<const uint8_t> microphone = TakeFile(in);
    const ScratchRoot scratch;
    const SettingsRoot root = scratch.Root();
    CreateFolderIfMissing(root, kEqFolder);
    WriteFile(root, kEqFile, eq);
    WriteFile(root, kMicrophoneFile, microphone);
    pb8::EQ_PROFILE_DATA profile;
    pb8::ReadEqProfileIni(root, profile, kEqFile);
    (void)pb8::FindActiveEqProfile(root, kProfile);
    (void)pb8::LoadMicrophoneSettings(root, kProfile);
  }

  DEVICE_LIGHTING_DATA record{};
  record.Mode = in.Byte();
  for (size_t m = 0; m < kDeviceModes; ++m) {
    record.ColorCount[m] = in.Int();
    record.Speed[m] = in.Byte();
    record.Direction[m] = in.Byte();
    for (uint32_t& colour : record.ColorAdded[m]) colour = static_cast<uint32_t>(in.Int());
  }
  hid::Pb8Model model;
  for (const pb8::Report& report : pb8::BuildLightingReports(record)) {
    if (!model.WriteReport(report)) std::abort();  // the model refuses nothing the agent builds
  }
  (void)model.Describe();
  const size_t rawLength = in.Byte() % 24;
  model.WriteReport(in.Take(rawLength));
  (void)model.Describe();

  // An answer of any bytes, as long as the buffer the agent hands out.
  const std::span<const uint8_t> answerBytes = in.Take(in.Byte());
  std::vector<char16_t> answer(answerBytes.size() / 2 + 1);
  std::memcpy(answer.data(), answerBytes.data(), (answer.size() - 1) * 2);
  (void)pb8::ParseAnswerInteger(answer.data(), answer.size());
  (void)pb8::CountFeatures(answer.data(), answer.size());
  return 0;
}
