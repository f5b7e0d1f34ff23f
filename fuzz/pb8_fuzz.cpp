// The headset: the report builders over any lighting record a file can give, the device model's
// decoding of those reports and of any report, the configuration library's answers as the agent
// reads them (any bytes, no terminator), and the equaliser and microphone files with any content.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "agents/core/settings.h"
#include "agents/pb8/audio_control.h"
#include "agents/pb8/audio_files.h"
#include "agents/pb8/pb8_protocol.h"
#include "fuzz/fuzz_input.h"
#include "platform/hid/models/pb8_model.h"
#include "platform/win/ini.h"
#include "platform/win/text.h"

namespace {

// A settings root of its own for the whole run.
const qm::SettingsRoot& Root() {
  static const std::filesystem::path folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "pb8-fuzz-XXXXXX").string();
    const char* made = ::mkdtemp(pattern.data());
    return std::filesystem::path(made ? made : "/tmp");
  }();
  static const qm::SettingsRoot root(qm::win::Utf8ToUtf16(folder.string() + "/"));
  return root;
}

void WriteFile(std::u16string_view relative, std::span<const uint8_t> bytes) {
  const std::optional<std::u16string> full = Root().Resolve(relative);
  if (!full) return;
  const std::filesystem::path path = qm::win::Utf16ToUtf8(*full);
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  qm::win::FlushProfileCache();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qm;
  fuzz::Reader in(std::span(data, size));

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

  const uint8_t split = in.Byte();
  const std::span<const uint8_t> eq = in.Take(split * 4u);
  const std::span<const uint8_t> microphone = in.Rest();
  WriteFile(u"Quellmark\\Setting\\Profile\\F\\PB8\\EQ Profiles\\A.ini", eq);
  WriteFile(u"Quellmark\\Setting\\Profile\\F\\PB8\\Microphone.ini", microphone);
  pb8::EQ_PROFILE_DATA profile;
  pb8::ReadEqProfileIni(Root(), profile, u"Quellmark\\Setting\\Profile\\F\\PB8\\EQ Profiles\\A.ini");
  (void)pb8::FindActiveEqProfile(Root(), u"F");
  (void)pb8::LoadMicrophoneSettings(Root(), u"F");
  return 0;
}
