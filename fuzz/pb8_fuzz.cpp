// The headset: the equaliser and microphone files with any content, read where the agent reads
// them, the report builders over any lighting record a file can give, the device model's decoding
// of those reports and of any report, and the configuration library's answers as the agent reads
// them (any bytes, no terminator).
//
// Input: the equaliser file's length (two bytes, little-endian) and bytes, the microphone file's
// length and bytes, then the lighting record, a raw report and an answer from what follows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "agents/core/settings.h"
#include "agents/pb8/audio_control.h"
#include "agents/pb8/audio_files.h"
#include "agents/pb8/pb8_protocol.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/profile_files.h"
#include "platform/hid/models/pb8_model.h"

namespace {

constexpr std::u16string_view kProfile = u"F";
constexpr std::u16string_view kEqFolder = u"Quellmark\\Setting\\Profile\\F\\PB8\\EQ Profiles\\";
constexpr std::u16string_view kEqFile = u"Quellmark\\Setting\\Profile\\F\\PB8\\EQ Profiles\\A.ini";
constexpr std::u16string_view kMicrophoneFile = u"Quellmark\\Setting\\Profile\\F\\PB8\\Microphone.ini";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qm;
  fuzz::Reader in(std::span(data, size));

  {
    const std::span<const uint8_t> eq = in.File();
    const std::span<const uint8_t> microphone = in.File();
    const fuzz::ScratchRoot scratch;
    const SettingsRoot root = scratch.Root();
    CreateFolderIfMissing(root, kEqFolder);
    scratch.Write(kEqFile, eq);
    scratch.Write(kMicrophoneFile, microphone);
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
