// The second mouse's model: what it keeps, what its reads answer, its knobs for failed and short
// reads, its key reports, and the pages of the agent's encoders as it decodes them.
#include "platform/hid/models/pw6_model.h"

#include <gtest/gtest.h>

#include "agents/pw6/pw6_protocol.h"
#include "tests/agents/pw6/pw6_test_util.h"

namespace qm::pw6::test {
namespace {

using hid::Pw6Model;

// The model answers a read only with the page named by the last request it accepted, so each read
// here follows a WriteReport of the request; a read with no request before it yields nothing, as
// the first test checks.
std::optional<std::vector<uint8_t>> ReadAfter(Pw6Model& model, const Page& request) {
  model.WriteReport(request);
  return model.ReadReport(kReportBytes);
}

TEST(Pw6Model, AnswersEachReadRequestWithItsPage) {
  Pw6Model model;
  // FillPattern makes every stored byte equal to PatternByte(index, offset), so a read shows which
  // stored page answered it.
  model.FillPattern();
  const auto settings = ReadAfter(model, ReadRequest(kCmdSettings, 1, 0));
  ASSERT_TRUE(settings);
  ASSERT_EQ(settings->size(), kReportBytes);
  // Hex stops at the last nonzero byte, so the settings request's zero page index does not show,
  // while the lighting request's 01 does.
  EXPECT_EQ(Hex(std::span(settings->data(), 4)), "07 81 01");
  EXPECT_EQ((*settings)[100], Pw6Model::PatternByte(0, 100));
  const auto page1 = ReadAfter(model, ReadRequest(kCmdLighting, 1, 1));
  ASSERT_TRUE(page1);
  EXPECT_EQ(Hex(std::span(page1->data(), 4)), "07 88 01 01");
  // Lighting page 1 holds pattern index 2, and the next check shows index 1 gives a different byte
  // there, so a mix-up of the two would fail.
  EXPECT_EQ((*page1)[200], Pw6Model::PatternByte(2, 200));
  EXPECT_NE(Pw6Model::PatternByte(1, 200), Pw6Model::PatternByte(2, 200));

  // A read without a request before it, a failed read, a short read.
  EXPECT_FALSE(model.ReadReport(kReportBytes));
  model.FailReads(1);
  EXPECT_FALSE(ReadAfter(model, ReadRequest(kCmdSettings, 1, 0)));
  // Only the next read is cut to 64 bytes; the read after it is whole again.
  model.ShortReads(1, 64);
  EXPECT_EQ(ReadAfter(model, ReadRequest(kCmdSettings, 1, 0))->size(), 64u);
  EXPECT_EQ(ReadAfter(model, ReadRequest(kCmdSettings, 1, 0))->size(), kReportBytes);
  // Of the six reads, the two pattern pages and the last whole page count as reads. The read with
  // no request, the failed read and the short read count as failed, which gives three and three.
  EXPECT_EQ(model.Count().reads, 3u);
  EXPECT_EQ(model.Count().failedReads, 3u);
}

TEST(Pw6Model, KeepsWhatIsWrittenAndRefusesWhatIsNotAPage) {
  Pw6Model model;
  Page settings = Command(kCmdSettings, 1, 0);
  settings[8] = 0x20;
  // The model keeps the whole written settings page, so byte 8 reads back as written.
  EXPECT_TRUE(model.WriteReport(settings));
  EXPECT_EQ(model.Settings()[8], 0x20);
  EXPECT_TRUE(model.WriteReport(*UploadMacros(Record(kKeyFunctionMacro, 0, 10, 10))));
  // The macro of RestoreID 10 is stored under slot 9, one below the button.
  EXPECT_TRUE(model.Macros().count(9));
  // The counters below count the 07 03 report as a reset and the 07 07 01 report as an open.
  EXPECT_TRUE(model.WriteReport(SendCommand03()));
  EXPECT_TRUE(model.WriteReport(SendCommand07()));

  EXPECT_FALSE(model.WriteReport(Command(kCmdMacro, 1, 10)));    // no slot 10
  EXPECT_FALSE(model.WriteReport(Command(kCmdMacro, 1, 0xFF)));
  EXPECT_FALSE(model.WriteReport(Command(kCmdLighting, 1, 2)));  // no page 2
  // An unknown command byte is refused, like an out-of-range slot or page.
  EXPECT_FALSE(model.WriteReport(Command(0x42, 0, 0)));
  const std::vector<uint8_t> shortReport = {7, 1, 1, 0};
  // Four bytes are not a whole page, so this is the fifth refused report.
  EXPECT_FALSE(model.WriteReport(shortReport));
  const Pw6Model::Counters& count = model.Count();
  EXPECT_EQ(count.settingsWrites, 1u);
  EXPECT_EQ(count.macroWrites, 1u);
  EXPECT_EQ(count.resets, 1u);
  EXPECT_EQ(count.opens, 1u);
  EXPECT_EQ(count.refused, 5u);
}

TEST(Pw6Model, ReportsPressesOfButtonsTheAgentCarriesOut) {
  Pw6Model model;
  EXPECT_FALSE(model.PressButton(4));  // factory entry: the mouse's own
  Page settings = Command(kCmdSettings, 1, 0);
  ButtonEncoding encoding = EncodeButton(Record(kKeyFunctionLaunch, 0, 4, 4), {});
  // The launch entry turns button 4 into one the agent carries out, so pressing it now queues an
  // input report.
  PatchButtonEntry(settings, encoding);
  model.WriteReport(settings);
  EXPECT_TRUE(model.PressButton(4));
  // There is no button 11, so nothing is queued; DeviceEvent then queues the second report.
  EXPECT_FALSE(model.PressButton(11));
  model.DeviceEvent();
  const auto reports = model.TakeInputReports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(Hex(reports[0]), "00 07 A3 2E 97 20 02 05");  // button 4 has device code 5
  EXPECT_EQ(Hex(reports[1]), "00 02 03 7F 01");
  // What the decoder makes of them.
  EXPECT_EQ(DecodeInputReport(reports[0], 0).key, 5);
  EXPECT_TRUE(DecodeInputReport(reports[1], 0).deviceEvent);
}

TEST(Pw6Model, DescribesTheAgentsPages) {
  Pw6Model model;
  KEY_FUNCTION_DATA macro = Record(kKeyFunctionMacro, 0, 3, 3);
  SetWords(macro, {Down(0x04), Delay(100), Up(0x04)});
  model.WriteReport(*UploadMacros(macro));
  // Read–patch–write, as the agent does.
  const auto reported = ReadAfter(model, ReadRequest(kCmdSettings, 1, 0));
  ASSERT_TRUE(reported);
  Page settings{};
  std::copy(reported->begin(), reported->end(), settings.begin());
  MOUSE_PERFORMANCE_DATA performance{};
  performance.DPI_X = {16, 32, 64};
  performance.mPollingRate = 3;
  PatchSettingsPage(settings, performance, DEVICE_LIGHTING_DATA{}, 0, 0, 0);
  PatchButtonEntry(settings, EncodeButton(macro, {}));
  PatchButtonEntry(settings, EncodeButton(Record(kKeyFunctionMedia, 0, 5, 5), {}));
  model.WriteReport(settings);
  DEVICE_LIGHTING_DATA lighting{};
  lighting.Mode = 1;
  lighting.ColorCount[0] = 2;
  lighting.ColorAdded[0][0] = 0x0000FF;
  lighting.ColorAdded[0][1] = 0x00FF00;
  Page page0 = Command(kCmdLighting, 1, 0);
  PatchLightingPage0(page0, lighting, 1);
  model.WriteReport(page0);

  const std::string state = model.Describe();
  // The separate-Y flag is off, so the Y steps repeat X. mPollingRate 3 becomes code 1. Button 3's
  // macro goes to slot 2 at code 1. Two colours share twenty LEDs ten each, and a colour word
  // prints its low byte first.
  for (const char* line : {"DPI steps: X 16 32 64, Y 16 32 64\n", "polling code 1 (every 1 ms, 1000 Hz)\n",
                           "button 1 (code 0): 02 F0 00 00: factory\n", "button 3 (code 1): 53 00 00 02: macro slot 2\n",
                           "button 5 (code 4): 04 00 00 E9: volume up (0xE9)\n",
                           "macro slot 2 (kind 1): press 04, wait 100 ms, release 04\n",
                           "LEDs #FF0000 x10 #00FF00 x10;"}) {
    EXPECT_NE(state.find(line), std::string::npos) << line << "\n" << state;
  }
}

}  // namespace
}  // namespace qm::pw6::test
