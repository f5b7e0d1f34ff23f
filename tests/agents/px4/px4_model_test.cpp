// The device model against the encoders: what the agent encodes, the model must decode back.
#include "platform/hid/models/px4_model.h"

#include <gtest/gtest.h>

#include <random>

#include "agents/px4/px4_protocol.h"
#include "tests/agents/core/settings_fixture.h"
#include "tests/agents/px4/px4_test_util.h"

namespace qm::px4 {
namespace {

using hid::Px4MacroEvent;
using hid::Px4Model;
using test::Delay;
using test::Press;
using test::Record;
using test::Release;
using test::SetWords;

// Runs builder output against the model as the sender would (pauses and waits need no device).
void Deliver(Px4Model& model, const Reports& reports) {
  // Commands and data rows must each be accepted, and the failing row is printed. A read asks the
  // model for a report of kReportBytes, which queues its replies. Pauses and waits are dropped
  // because the model has no clock.
  for (const Report& r : reports) {
    switch (r.transfer) {
      case Transfer::kCommand: EXPECT_TRUE(model.WriteReport(r.bytes)) << test::Line(r); break;
      case Transfer::kData: EXPECT_TRUE(model.WriteData(r.bytes)) << test::Line(r); break;
      case Transfer::kRead: model.ReadReport(kReportBytes); break;
      case Transfer::kPause:
      case Transfer::kWait: break;
    }
  }
}

TEST(Px4Model, StartsWithTheDeviceDefaults) {
  Px4Model model;
  // Buttons are reached through SlotOfButton, so button 8 is checked in slot 6 as the description
  // shows.
  for (size_t b = 0; b < 8; ++b) EXPECT_EQ(model.State().slots[Px4Model::SlotOfButton(b)], kDefaultButtonRow[b]);
  std::string text = model.Describe();
  EXPECT_NE(text.find("button 1 (slot 0): 02 F0 00 00: default\n"), std::string::npos) << text;
  EXPECT_NE(text.find("button 8 (slot 6): 02 F3 00 00: default\n"), std::string::npos) << text;
}

TEST(Px4ModelRoundTrip, Performance) {
  Px4Model model;
  MOUSE_PERFORMANCE_DATA p;
  p.mPollingRate = 3;
  p.DPI_X = {8, 16, 64};
  // The polling rate travels in command 01 and the DPI steps in a table of their own. Both are
  // needed before the state below is complete.
  Deliver(model, SendCommand01(p));
  Deliver(model, SendDpiTable(p));
  EXPECT_EQ(model.State().pollingRate, 3);
  EXPECT_EQ(Px4Model::DpiOfCode(model.State().dpiCodes[0]), 8);
  EXPECT_EQ(Px4Model::DpiOfCode(model.State().dpiCodes[1]), 16);
  EXPECT_EQ(Px4Model::DpiOfCode(model.State().dpiCodes[2]), 50);  // 64 has no code: the top of the table
  EXPECT_NE(model.Describe().find("DPI steps: 8 (code 18) 16 (code 36) 50 (code 115)\n"), std::string::npos)
      << model.Describe();

  // Every DPI from 2 to 50 must round-trip exactly through the middle step. So the code table has
  // no gaps or collisions in that range.
  for (uint8_t dpi = 2; dpi <= 50; ++dpi) {
    p.DPI_X = {dpi, dpi, dpi};
    Deliver(model, SendDpiTable(p));
    EXPECT_EQ(Px4Model::DpiOfCode(model.State().dpiCodes[1]), dpi);
  }
}

// The events a record's MacroData stands for, worked out directly: each key with the delays before it.
std::vector<Px4MacroEvent> ExpectedEvents(const std::vector<uint32_t>& words) {
  // Delays add up until a key arrives and are capped at 65535; a key word's own delay counts too.
  // The total is rounded down to a multiple of 5 and attached to that key. The first field is true
  // for any type other than 1. A delay left with no key after it becomes a final event with key 0.
  std::vector<Px4MacroEvent> out;
  uint32_t delay = 0;
  bool pending = false;
  for (uint32_t w : words) {
    MacroEvent e = MacroEvent::FromWord(w);
    if (e.delay != 0) {
      delay = std::min<uint32_t>(delay + e.delay, 65535);
      pending = true;
    }
    if (e.key != 0) {
      out.push_back({e.type != 1, e.key, delay / 5 * 5});
      delay = 0;
      pending = false;
    }
  }
  if (pending) out.push_back({false, 0, delay / 5 * 5});
  return out;
}

TEST(Px4ModelRoundTrip, RecordedMacro) {
  // Delay(30) + Delay(20) + the press's own 15 gives the 65 ms before E1. The 100 ms before the
  // release of 04 shows a delay belongs to the key that follows it.
  std::vector<uint32_t> words = {Press(0x04), Delay(100), Release(0x04), Delay(30), Delay(20), Press(0xE1, 15),
                                 Release(0xE1)};
  // The record for button 2 is stored as macro 1; buttons 1, 3 and 4 in the tests below land in
  // macros 0, 2 and 3.
  KEY_FUNCTION_DATA r = Record(kKeyFunctionMacro, 0, 2, 2);
  SetWords(r, words);
  Px4Model model;
  Deliver(model, SendMacro(r));
  ASSERT_EQ(model.State().macros.count(1), 1u);
  const hid::Px4Macro& macro = model.State().macros.at(1);
  EXPECT_EQ(macro.kind, 1);
  EXPECT_EQ(macro.events, (std::vector<Px4MacroEvent>{{true, 0x04, 0}, {false, 0x04, 100}, {true, 0xE1, 65}, {false, 0xE1, 0}}));
  EXPECT_NE(model.Describe().find("macro 1 (kind 1): press 04, wait 100 ms, release 04, wait 65 ms, press E1, release E1\n"),
            std::string::npos)
      << model.Describe();
}

TEST(Px4ModelRoundTrip, RandomMacrosThatFitTheRows) {
  // The fixed seed makes every round repeatable.
  std::mt19937 random(20261213);
  for (int round = 0; round < 200; ++round) {
    std::vector<uint32_t> words;
    size_t keys = 0;
    // Word counts stay under the total row capacity, and keys stop at 87. Word types mix plain
    // delays, zero words and key events of type 1 or 2 with an optional own delay.
    size_t count = random() % (kMacroEntries * kMacroWordsPerEntry);
    for (size_t i = 0; i < count && keys < 87; ++i) {
      switch (random() % 4) {
        case 0: words.push_back(Delay(static_cast<uint16_t>(random() % 3000))); break;
        case 1: words.push_back(0); break;
        default:
          words.push_back(MacroEvent{static_cast<uint8_t>(1 + random() % 2), static_cast<uint8_t>(4 + random() % 100),
                                     static_cast<uint16_t>(random() % 2 ? random() % 500 : 0)}
                              .ToWord());
          ++keys;
      }
    }
    KEY_FUNCTION_DATA r = Record(kKeyFunctionMacro, 0, 1, 1);
    SetWords(r, words);
    Px4Model model;
    Deliver(model, SendMacro(r));
    ASSERT_EQ(model.State().macros.at(0).events, ExpectedEvents(words)) << "round " << round;
  }
}

TEST(Px4ModelRoundTrip, FixedKeyCodesAndPresets) {
  Px4Model model;
  Deliver(model, SendMacroData(Record(kKeyFunctionKeyCode, 8, 3, 3)));
  EXPECT_EQ(model.State().macros.at(2).kind, 2);
  EXPECT_EQ(model.State().macros.at(2).events, (std::vector<Px4MacroEvent>{{true, 0xB7, 0}, {false, 0xB7, 0}}));

  // The shortcut's keys are pressed in order and then released in the same order.
  Deliver(model, SendPresetMacro(Record(kKeyFunctionShortcut, 0, 4, 4)));
  EXPECT_EQ(model.State().macros.at(3).events,
            (std::vector<Px4MacroEvent>{{true, 0xE0, 0}, {true, 0xE1, 0}, {true, 0x29, 0}, {false, 0xE0, 0}, {false, 0xE1, 0},
                                        {false, 0x29, 0}}));
}

TEST(Px4ModelRoundTrip, KeyTable) {
  std::vector<KEY_FUNCTION_DATA> records = {Record(kKeyFunctionKey, 0x41, 1, 1), Record(kKeyFunctionKey, 0x5A, 6, 6)};
  Px4Model model;
  // The converter maps 'A'..'Z' onto 0x04..0x1D. The table is indexed by button minus one, so
  // button 6's 'Z' sits at index 5.
  Deliver(model, SendKeyAssignments(records, [](uint32_t vk) { return vk - 0x41 + 0x04; }));
  EXPECT_EQ(model.State().keyTable, (std::array<uint8_t, 8>{0x04, 0, 0, 0, 0, 0x1D, 0, 0}));
}

TEST(Px4ModelRoundTrip, ButtonOfEachKind) {
  struct Case {
    uint8_t menu, sub;
    const char* described;  // followed by the slot number where there is one
  } cases[] = {
      {kKeyFunctionMacro, 0, "macro "},           {kKeyFunctionText, 0, "reported to the agent"},
      {kKeyFunctionKey, 0x41, "key table entry "}, {kKeyFunctionKeyCode, 1, "macro "},
      {kKeyFunctionMedia, 0, "volume up (0xE9)"}, {kKeyFunctionMedia, 4, "reported to the agent"},
      {kKeyFunctionMedia, 9, "previous track (0xB6)"}, {kKeyFunctionShortcut, 2, "macro "},
      {kKeyFunctionLaunch, 0, "reported to the agent"}, {kKeyFunctionOff, 0, "off"},
  };
  // Every kind on a button of its own, as key-function files: a seed of the key-files fuzz targets.
  std::vector<KEY_FUNCTION_DATA> records;
  for (const Case& c : cases) {
    // Ten cases over eight buttons wrap round to buttons 1 and 2 again; these records only feed
    // the saved seed.
    const int32_t button = static_cast<int32_t>(records.size() % 8) + 1;
    records.push_back(Record(c.menu, c.sub, button, button));
  }
  qm::test::SaveKeyRecordsSeed(records);
  for (const Case& c : cases) {
    for (int32_t button = 1; button <= 8; ++button) {
      Px4Model model;
      KEY_FUNCTION_DATA r = Record(c.menu, c.sub, button, button);
      ButtonTableCapture capture;
      capture.Begin();
      // A fresh model's table read back through OnInputReport must equal the defaults. The
      // assignment is then built from that captured table, as the agent would build it.
      Deliver(model, ReadButtonTable());
      for (const auto& reply : model.TakeInputReports()) OnInputReport(reply, 1, capture);
      ButtonSlots slots = capture.End();
      ASSERT_EQ(slots, DefaultButtonSlots());

      Deliver(model, BuildButtonAssignment(r, button, 0, slots).reports);
      // After delivery, the model's table must match the table the builder left in slots.
      EXPECT_EQ(model.State().slots, slots);
      for (size_t b = 0; b < 8; ++b) {
        const uint8_t slot = Px4Model::SlotOfButton(b);
        if (b == static_cast<size_t>(button - 1)) {
          EXPECT_EQ(model.State().slots[slot], *SlotValue(r)) << int{c.menu} << " button " << button;
        } else {
          EXPECT_EQ(model.State().slots[slot], Px4Model::DefaultRow(b)) << int{c.menu} << " button " << button;
        }
      }
      char line[64];
      std::snprintf(line, sizeof line, "button %d (slot %u): ", button, unsigned{kSlotOfButton[button - 1u]});
      std::string text = model.Describe();
      size_t at = text.find(line);
      ASSERT_NE(at, std::string::npos) << text;
      // The checked text follows ": " on that button's own line of the description.
      std::string row = text.substr(at, text.find('\n', at) - at);
      EXPECT_NE(row.find(std::string(": ") + c.described), std::string::npos) << row;
    }
  }
}

TEST(Px4ModelRoundTrip, PressedButtonReachesTheRunnerAsItsOwnKey) {
  for (int32_t keyId = 1; keyId <= 8; ++keyId) {
    Px4Model model;
    ButtonSlots slots = DefaultButtonSlots();
    Deliver(model, BuildButtonAssignment(Record(kKeyFunctionLaunch, 0, keyId, keyId), keyId, 0, slots).reports);
    for (size_t b = 0; b < 8; ++b) {
      // Only the button given the launch assignment produces a report when pressed; the other
      // seven produce none.
      auto report = model.PressButton(b);
      if (b != static_cast<size_t>(keyId - 1)) {
        EXPECT_FALSE(report) << keyId << " " << b;
        continue;
      }
      ASSERT_TRUE(report);
      ButtonTableCapture capture;
      InputReportAction action = OnInputReport(*report, 1, capture);
      ASSERT_TRUE(action.key);
      // The runner matches a record when P[KeyID - 1] equals the reported key.
      EXPECT_EQ(kSlotOfButton[static_cast<size_t>(keyId - 1)], *action.key);
    }
    // Across all eight presses exactly one input report is queued.
    EXPECT_EQ(model.TakeInputReports().size(), 1u);
  }
}

TEST(Px4ModelRoundTrip, ButtonTableReadAnswersWithEveryReply) {
  Px4Model model;
  ButtonSlots slots = DefaultButtonSlots();
  Deliver(model, BuildButtonAssignment(Record(kKeyFunctionMacro, 0, 2, 2), 2, 0, slots).reports);
  // Both assignments share one slots table, so the read-back below must reproduce the result of
  // both.
  Deliver(model, BuildButtonAssignment(Record(kKeyFunctionOff, 0, 7, 7), 7, 0, slots).reports);

  ButtonTableCapture capture;
  capture.Begin();
  Deliver(model, ReadButtonTable());
  auto replies = model.TakeInputReports();
  // One reply per button, eight in all, and each must be taken up by the capture.
  ASSERT_EQ(replies.size(), 8u);
  for (const auto& reply : replies) EXPECT_TRUE(OnInputReport(reply, 1, capture).captured);
  EXPECT_EQ(capture.End(), slots);
}

TEST(Px4ModelRoundTrip, LightingModes) {
  struct Case {
    uint8_t mode, speed;
    int32_t enable;
    const char* described;
  } cases[] = {
      {1, 3, 1, "lighting: mode 1 (0x0E), speed code 5 (level 3), colour #112233, brightness 4\n"},
      {2, 1, 1, "lighting: mode 2 (0x0B), speed code 4 (level 1), colour #112233, brightness 4\n"},
      {4, 2, 1, "lighting: mode 4 (0x0B), colour #112233, brightness 4\n"},
      {1, 1, 0, "lighting: mode 1 (0x0E), speed code 20 (level 1), colour #000000, brightness 0\n"},
  };
  for (const Case& c : cases) {
    DEVICE_LIGHTING_DATA l;
    l.Mode = c.mode;
    l.IsEnble = c.enable;
    const size_t m = c.mode - 1u;
    l.Speed[m] = c.speed;
    l.Brightness[m] = 4;
    l.ColorCount[m] = 2;
    // Colours are stored low byte first: 0x00332211 becomes 11 22 33. The third entry stays zero
    // because only two colours are counted. The stored list does not depend on IsEnble, even when
    // the description shows #000000.
    l.ColorAdded[m][0] = 0x00332211;
    l.ColorAdded[m][1] = 0x00FF0000;
    Px4Model model;
    Deliver(model, SendCommand0A(l));
    // Mode 1 goes through command 0E and every other mode through 0B, between 0A and 19/0C.
    Deliver(model, c.mode == 1 ? SendCommand0E(l) : SendCommand0B(l));
    Deliver(model, SendCommand19(l));
    Deliver(model, SendCommand0C(l));
    EXPECT_NE(model.Describe().find(c.described), std::string::npos) << model.Describe();
    EXPECT_EQ(model.State().lighting.colours[0], (std::array<uint8_t, 3>{0x11, 0x22, 0x33}));
    EXPECT_EQ(model.State().lighting.colours[1], (std::array<uint8_t, 3>{0x00, 0x00, 0xFF}));
    EXPECT_EQ(model.State().lighting.colours[2], (std::array<uint8_t, 3>{}));
  }
  Px4Model model;
  // Command 0F alone puts the model in mode 3.
  Deliver(model, SendCommand0F());
  EXPECT_NE(model.Describe().find("lighting: mode 3 (0x0F),"), std::string::npos);
}

TEST(Px4Model, RefusesMalformedWrites) {
  Px4Model model;
  const std::vector<uint8_t> shortCommand = {7, 1, 2};
  const std::vector<uint8_t> wrongId = {8, 1, 2, 0, 0, 0, 0, 0};
  const std::vector<uint8_t> unknown = {7, 0x55, 0, 0, 0, 0, 0, 0};
  EXPECT_FALSE(model.WriteReport(shortCommand));
  EXPECT_FALSE(model.WriteReport(wrongId));
  EXPECT_FALSE(model.WriteReport(unknown));
  EXPECT_FALSE(model.WriteData(std::vector<uint8_t>(8, 1)));        // no upload open
  EXPECT_FALSE(model.WriteData(std::vector<uint8_t>{0x04, 0x04}));  // short row
  // Five writes fail, tallied as four refusals and one stray row; none of them reaches the polling
  // rate.
  EXPECT_EQ(model.State().refused, 4u);
  EXPECT_EQ(model.State().strayRows, 1u);
  EXPECT_EQ(model.State().pollingRate, 0);
}

TEST(Px4Model, AnInterruptedUploadChangesNothing) {
  Px4Model model;
  Reports table = BuildButtonAssignment(Record(kKeyFunctionOff, 0, 1, 1), 1, 0, *std::make_unique<ButtonSlots>(DefaultButtonSlots())).reports;
  // A reset arriving mid-upload is counted as an interruption. The half-written table is dropped,
  // so the slots keep the defaults.
  table.resize(5);  // the command and four of its eight rows
  Deliver(model, table);
  Deliver(model, SendCommand03());
  EXPECT_EQ(model.State().interrupted, 1u);
  EXPECT_EQ(model.State().resets, 1u);
  EXPECT_EQ(model.State().slots, DefaultButtonSlots());
  EXPECT_FALSE(model.WriteData(std::vector<uint8_t>(8, 0)));  // the rest of it is stray
}

}  // namespace
}  // namespace qm::px4

namespace qm::px4 {
namespace {

// Random bytes of random lengths into both readers of outside input: nothing may read past a report.
TEST(Px4Robustness, RandomReportsIntoTheDecoderAndTheModel) {
  std::mt19937 random(5);
  ButtonTableCapture capture;
  Px4Model model;
  for (int i = 0; i < 20000; ++i) {
    // Lengths run from 0 to 11. About a quarter of the bytes are 9, and about half of the reports
    // longer than one byte start with 7 or 9. The readers therefore see these leading values
    // often.
    const size_t length = random() % 12;
    auto bytes = std::make_unique<uint8_t[]>(length);  // exact size: ASan catches any read past it
    for (size_t b = 0; b < length; ++b) bytes[b] = static_cast<uint8_t>(random() % 4 == 0 ? 9 : random());
    if (length > 1 && random() % 2) bytes[0] = random() % 2 ? 7 : 9;
    std::span<const uint8_t> report(bytes.get(), length);
    // Restarting the capture every 500 reports keeps both the capturing and the idle paths of
    // OnInputReport in use.
    if (i % 500 == 0) capture.Begin();
    OnInputReport(report, 1, capture);
    if (random() % 2) {
      model.WriteReport(report);
    } else {
      model.WriteData(report);
    }
    // Queued replies are drained each round so the queue never grows across the 20000 reports.
    model.TakeInputReports();
  }
  EXPECT_FALSE(model.Describe().empty());
}

}  // namespace
}  // namespace qm::px4
