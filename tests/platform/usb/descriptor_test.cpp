// Descriptor framing, the layout table, the loaders (bytes, hex, lsusb text) and the printer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/usb/descriptor_layout.h"
#include "platform/usb/descriptor_set.h"
#include "platform/usb/usb_descriptors.h"
#include "tests/platform/usb/bus_fixture.h"
#include "tests/support/test_support.h"

namespace qm::usb {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(DescriptorWalker, StopsAtShortOrOverlongDescriptors) {
  struct Case {
    Bytes bytes;
    size_t found;
    bool failed;
    size_t errorOffset;
  };
  const Case cases[] = {
      {{}, 0, false, 0},
      {{2, 9, 3, 4, 1}, 2, false, 0},        // two descriptors, back to back
      {{2, 9, 0, 4}, 1, true, 2},            // bLength 0 would never advance
      {{2, 9, 1, 4}, 1, true, 2},            // bLength 1
      {{2, 9, 5, 4, 1}, 1, true, 2},         // runs past the end
      {{2, 9, 3}, 1, true, 2},               // a header cut off
  };
  for (const Case& c : cases) {
    DescriptorWalker walker(c.bytes);
    DescriptorView d;
    size_t found = 0;
    while (walker.Next(d)) ++found;
    EXPECT_EQ(found, c.found);
    EXPECT_EQ(walker.failed(), c.failed) << walker.error();
    if (c.failed) {
      EXPECT_EQ(walker.errorOffset(), c.errorOffset);
    }
  }
}

// Every row must be reachable: no earlier row may match all the keys a later row matches.
TEST(DescriptorLayoutTable, HasNoDuplicateOrUnreachableRows) {
  auto rows = AllLayouts();
  for (size_t later = 0; later < rows.size(); ++later)
    for (size_t earlier = 0; earlier < later; ++earlier)
      EXPECT_FALSE(LayoutKeyCovers(rows[earlier], rows[later]))
          << rows[later].title << " (row " << later << ") is shadowed by row " << earlier;
}

// Every layout's internal references point backwards at one-byte fields, and starts with the header.
TEST(DescriptorLayoutTable, FieldReferencesPointAtEarlierFields) {
  for (const DescriptorLayout& row : AllLayouts()) {
    ASSERT_GE(row.fields.size(), 2u) << row.title;
    EXPECT_STREQ(row.fields[0].name, "bLength");
    for (size_t i = 0; i < row.fields.size(); ++i) {
      const LayoutField& f = row.fields[i];
      if (f.count == FieldCount::kFromField || f.count == FieldCount::kSampleRates) {
        ASSERT_GE(f.countField, 0) << row.title << " " << f.name;
        EXPECT_LT(static_cast<size_t>(f.countField), i) << row.title << " " << f.name;
      }
      if (f.width == 0) {
        ASSERT_GE(f.widthField, 0) << row.title << " " << f.name;
        EXPECT_LT(static_cast<size_t>(f.widthField), i) << row.title << " " << f.name;
      } else {
        EXPECT_LE(f.width, 8) << row.title << " " << f.name;
      }
    }
  }
}

TEST(DescriptorLayout, FieldsMustAddUpToBLength) {
  DescriptorContext uac1Control{true, USB_DEVICE_CLASS_AUDIO, USB_AUDIO_SUBCLASS_AUDIOCONTROL, 0};
  struct Case {
    Bytes bytes;
    bool ok;
    const char* says;  // the start of the error, which names the field as printed
  };
  const Case cases[] = {
      {{0x08, 0x24, 0x06, 0x02, 0x01, 0x01, 0x03, 0x00}, true, ""},             // master only
      {{0x0A, 0x24, 0x06, 0x05, 0x0C, 0x01, 0x01, 0x02, 0x02, 0x00}, true, ""},  // two channels
      {{0x0A, 0x24, 0x06, 0x05, 0x0C, 0x02, 0x01, 0x00, 0x02, 0x00}, false, "bmaControls(0): 3 bytes"},
      {{0x07, 0x24, 0x06, 0x05, 0x0C, 0x00, 0x00}, false, "bmaControls(0): width 0 taken from bControlSize"},
      {{0x06, 0x24, 0x06, 0x05, 0x0C, 0x01}, false, "bmaControls(0): bLength 6 leaves no room"},
      {{0x09, 0x24, 0x02, 0x01, 0x01, 0x01, 0x00, 0x02, 0x03}, false, "wChannelConfig"},  // input terminal cut short
  };
  for (const Case& c : cases) {
    const DescriptorLayout* layout = FindLayout(uac1Control, c.bytes);
    ASSERT_NE(layout, nullptr);
    LayoutReadResult read = ReadLayout(*layout, c.bytes);
    EXPECT_EQ(read.ok, c.ok) << "bLength " << int{c.bytes[0]} << ": " << read.error;
    EXPECT_EQ(read.error.rfind(c.says, 0), 0u) << read.error;
  }
}

TEST(DescriptorLayout, ClassSpecificDescriptorsAreReadByTheirInterfaceClassAndVersion) {
  Bytes header1 = {0x09, 0x24, 0x01, 0x00, 0x01, 0x09, 0x00, 0x01, 0x01};
  Bytes header2 = {0x09, 0x24, 0x01, 0x00, 0x02, 0x08, 0x40, 0x00, 0x00};
  DescriptorContext uac1{true, 1, 1, 0}, uac2{true, 1, 1, 0x20}, hid{true, 3, 0, 0};
  ASSERT_NE(FindLayout(uac1, header1), nullptr);
  EXPECT_TRUE(ReadLayout(*FindLayout(uac1, header1), header1).ok);
  ASSERT_NE(FindLayout(uac2, header2), nullptr);
  EXPECT_TRUE(ReadLayout(*FindLayout(uac2, header2), header2).ok);
  EXPECT_EQ(FindLayout(hid, header1), nullptr);
  EXPECT_EQ(FindLayout({}, header1), nullptr);
  // A format-type descriptor needs its fourth byte to pick the layout.
  EXPECT_EQ(KeyBytesNeeded({true, 1, 2, 0}, Bytes{0x0B, 0x24, 0x02}), 4u);
  EXPECT_EQ(KeyBytesNeeded({true, 1, 2, 0}, Bytes{0x07, 0x24, 0x01}), 3u);
  EXPECT_EQ(KeyBytesNeeded({}, Bytes{0x12, 0x01}), 2u);
}

TEST(DescriptorLayout, ContinuousSampleRatesReadAsALowerAndUpperPair) {
  Bytes format = {0x0E, 0x24, 0x02, 0x01, 0x02, 0x02, 0x10, 0x00, 0x44, 0xAC, 0x00, 0x80, 0xBB, 0x00};
  const DescriptorLayout* layout = FindLayout({true, 1, 2, 0}, format);
  ASSERT_NE(layout, nullptr);
  LayoutReadResult read = ReadLayout(*layout, format);
  ASSERT_TRUE(read.ok) << read.error;
  ASSERT_EQ(read.fields.size(), 10u);
  EXPECT_EQ(read.FieldName(read.fields[8]), "tLowerSamFreq");
  EXPECT_EQ(read.fields[8].value, 44100u);
  EXPECT_EQ(read.FieldName(read.fields[9]), "tUpperSamFreq");
  EXPECT_EQ(read.fields[9].value, 48000u);
}

// A minimal UAC1 device: one control interface (header, input and output terminal) and no streaming.
Bytes SmallDevice() {
  return {
      0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, 0x34, 0x12, 0x78, 0x56, 0x00, 0x01, 0x01, 0x02, 0x00, 0x01,
      // configuration, wTotalLength 9 + 9 + 9 + 12 + 9 = 48
      0x09, 0x02, 0x30, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32,
      0x09, 0x04, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00,
      // header: wTotalLength 9 + 12 + 9 = 30
      0x09, 0x24, 0x01, 0x00, 0x01, 0x1E, 0x00, 0x01, 0x01,
      0x0C, 0x24, 0x02, 0x01, 0x01, 0x01, 0x00, 0x02, 0x03, 0x00, 0x00, 0x00,
      0x09, 0x24, 0x03, 0x02, 0x01, 0x03, 0x00, 0x01, 0x00,
  };
}

// The input forms of usb_descriptor_fuzz: a first byte choosing descriptor bytes (0) or lsusb text (1).
void SaveDescriptorSeed(uint8_t form, std::string_view bytes) {
  std::string seed(1, static_cast<char>(form));
  seed += bytes;
  qm::test::SaveFuzzSeed("usb_descriptor_fuzz", seed);
}
void SaveDescriptorSeed(const Bytes& bytes) {
  SaveDescriptorSeed(0, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

TEST(DescriptorBytes, LoadsAndChecksTotals) {
  SaveDescriptorSeed(SmallDevice());
  DescriptorLoadResult loaded = LoadDescriptorBytes(SmallDevice(), UsbSpeed::kFull);
  ASSERT_TRUE(loaded.ok) << loaded.error;
  EXPECT_EQ(loaded.set.VendorId(), 0x1234);
  EXPECT_EQ(loaded.set.ProductId(), 0x5678);
  ASSERT_EQ(loaded.set.configurations.size(), 1u);
  EXPECT_EQ(loaded.set.configurations[0].size(), 48u);

  struct Fault {
    size_t at;
    uint8_t value;
    const char* says;
  };
  const Fault faults[] = {
      {20, 0x31, "runs past the end"},                 // configuration wTotalLength one too many
      {20, 0x2F, "cut off"},                           // one too few: a byte is left over
      {45, 0x0B, "bLength"},                           // input terminal one byte short
      {17, 0x02, "bNumConfigurations"},
  };
  for (const Fault& f : faults) {
    Bytes bytes = SmallDevice();

    bytes[f.at] = f.value;
    DescriptorLoadResult bad = LoadDescriptorBytes(bytes, UsbSpeed::kFull);
    EXPECT_FALSE(bad.ok) << "byte " << f.at;
    EXPECT_NE(bad.error.find(f.says), std::string::npos) << bad.error;
  }

  // A control header whose total does not match its descriptors is reported, not refused.
  Bytes bytes = SmallDevice();
  bytes[41] = 0x1F;
  DescriptorLoadResult warned = LoadDescriptorBytes(bytes, UsbSpeed::kFull);
  ASSERT_TRUE(warned.ok) << warned.error;
  ASSERT_EQ(warned.warnings.size(), 1u);
  EXPECT_NE(warned.warnings[0].find("audio control header wTotalLength 31"), std::string::npos) << warned.warnings[0];
}

TEST(DescriptorHex, ReadsBytesWithPrefixesCommasAndComments) {
  std::string hex = "# device\n0x12,0x01 00 02 00 00 00 40 34 12 78 56 00 01 01 02 00 01\n";
  Bytes bytes = SmallDevice();
  char two[4];
  for (size_t i = 18; i < bytes.size(); ++i) {
    std::snprintf(two, sizeof two, "%02X ", bytes[i]);
    hex += two;
  }
  DescriptorLoadResult loaded = LoadDescriptorText(hex, UsbSpeed::kHigh);
  ASSERT_TRUE(loaded.ok) << loaded.error;
  EXPECT_EQ(loaded.set.speed, UsbSpeed::kHigh);
  EXPECT_EQ(loaded.set.configurations[0], Bytes(bytes.begin() + 18, bytes.end()));
  EXPECT_FALSE(LoadDescriptorHex("12 01 zz", UsbSpeed::kFull).ok);
}

TEST(DescriptorPrinter, UnknownDescriptorsRoundTripAsUnrecognizedBytes) {
  Bytes bytes = SmallDevice();
  // A vendor descriptor (type 0x41) after the interface: the printer has no layout for it.
  Bytes vendor = {0x05, 0x41, 0x01, 0x02, 0x03};
  bytes.insert(bytes.begin() + 36, vendor.begin(), vendor.end());
  bytes[20] = 0x35;
  SaveDescriptorSeed(bytes);
  DescriptorLoadResult loaded = LoadDescriptorBytes(bytes, UsbSpeed::kFull);
  ASSERT_TRUE(loaded.ok) << loaded.error;
  std::string text = PrintLsusb(loaded.set);
  SaveDescriptorSeed(1, text);
  EXPECT_NE(text.find("** UNRECOGNIZED: 05 41 01 02 03"), std::string::npos) << text;
  DescriptorLoadResult again = LoadLsusbText(text, UsbSpeed::kLow);
  ASSERT_TRUE(again.ok) << again.error << " at line " << again.line << "\n" << text;
  EXPECT_EQ(again.set, loaded.set);
}

// A descriptor of a type that starts a block of its own (device, configuration, qualifier, object
// store) met inside a configuration is printed as bytes, and read back into that configuration.
TEST(DescriptorPrinter, DeviceLevelDescriptorsInsideAConfigurationRoundTripAsBytes) {
  const Bytes inside[] = {
      {0x09, 0x02, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00},
      {0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, 0x34, 0x12, 0x78, 0x56, 0x00, 0x01, 0x01, 0x02, 0x00, 0x01},
      {0x0A, 0x06, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, 0x01, 0x00},
      {0x05, 0x0F, 0x05, 0x00, 0x00},
  };
  for (const Bytes& descriptor : inside) {
    SCOPED_TRACE(static_cast<int>(descriptor[1]));
    Bytes bytes = SmallDevice();
    bytes.insert(bytes.begin() + 36, descriptor.begin(), descriptor.end());
    bytes[20] = static_cast<uint8_t>(bytes[20] + descriptor.size());
    SaveDescriptorSeed(bytes);
    DescriptorLoadResult loaded = LoadDescriptorBytes(bytes, UsbSpeed::kFull);
    ASSERT_TRUE(loaded.ok) << loaded.error;
    const std::string text = PrintLsusb(loaded.set);
    DescriptorLoadResult again = LoadLsusbText(text, UsbSpeed::kFull);
    ASSERT_TRUE(again.ok) << again.error << " at line " << again.line << "\n" << text;
    EXPECT_EQ(again.set, loaded.set) << text;
  }
}

// Replaces the value of the first field line with this name (the rest of the line is kept).
std::string WithFieldValue(std::string text, const std::string& name, const std::string& value) {
  size_t at = text.find(" " + name + " ");
  if (at == std::string::npos) return {};
  size_t start = text.find_first_not_of(' ', at + name.size() + 1);
  size_t end = text.find_first_of(" \n", start);
  return text.replace(start, end - start, value);
}

TEST(LsusbText, ReportsTheLineOfAFault) {
  std::string text = PrintLsusb(LoadDescriptorBytes(SmallDevice(), UsbSpeed::kFull).set);
  struct Edit {
    const char* field;
    const char* value;
    const char* says;
  };
  const Edit edits[] = {
      {"wTotalLength", "0x0031", "wTotalLength"},
      {"bTerminalID", "300", "does not fit"},
      {"bNrChannels", "two", "cannot read"},
      {"bSourceID", "1\n        bExtra                1", "more fields"},
      {"MaxPower", "101mA", "cannot read"},
  };
  for (const Edit& e : edits) {
    std::string changed = WithFieldValue(text, e.field, e.value);
    ASSERT_FALSE(changed.empty()) << e.field << " in\n" << text;
    DescriptorLoadResult bad = LoadLsusbText(changed, UsbSpeed::kFull);
    EXPECT_FALSE(bad.ok) << e.field;
    EXPECT_NE(bad.error.find(e.says), std::string::npos) << bad.error;
    EXPECT_GT(bad.line, 0u) << bad.error;
  }
}

// Older lsusb versions pad an array's index inside round brackets ("bmaControls( 0)") as they do in
// square ones ("tSamFreq[ 0]"), print wTotalLength in decimal and name subtypes after their values.
TEST(LsusbText, ReadsTheIndexesOfOlderLsusbVersions) {
  std::ifstream file(QM_USB_TEST_DIR "/old_lsusb_small_uac1.txt", std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  SaveDescriptorSeed(1, text.str());
  DescriptorLoadResult loaded = LoadLsusbText(text.str(), UsbSpeed::kFull);
  ASSERT_TRUE(loaded.ok) << loaded.error << " at line " << loaded.line;
  EXPECT_EQ(loaded.set, test::SmallUac1Device());
}

// Versions print as lsusb prints them ("%2x.%02x": " a.00", "fe.ff") and read back to the same bytes.
TEST(LsusbText, VersionsReadBackAsPrinted) {
  struct Case {
    uint16_t version;
    const char* printed;
  };
  const Case cases[] = {{0x0200, " 2.00"}, {0x09FF, " 9.ff"}, {0x0A00, " a.00"}, {0x1A10, "1a.10"},
                        {0xA000, "a0.00"}, {0xFEFF, "fe.ff"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.printed);
    Bytes bytes = SmallDevice();
    for (size_t at : {size_t{12}, size_t{18 + 9 + 9 + 3}}) {  // bcdDevice, the control header's bcdADC
      bytes[at] = static_cast<uint8_t>(c.version);
      bytes[at + 1] = static_cast<uint8_t>(c.version >> 8);
    }
    SaveDescriptorSeed(bytes);
    DescriptorLoadResult loaded = LoadDescriptorBytes(bytes, UsbSpeed::kFull);
    ASSERT_TRUE(loaded.ok) << loaded.error;
    const std::string text = PrintLsusb(loaded.set);
    EXPECT_NE(text.find(std::string("bcdDevice           ") + c.printed + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("bcdADC              ") + c.printed + "\n"), std::string::npos) << text;
    DescriptorLoadResult again = LoadLsusbText(text, UsbSpeed::kFull);
    ASSERT_TRUE(again.ok) << again.error << " at line " << again.line;
    EXPECT_EQ(again.set, loaded.set);
  }
}

// Every real device of the fixture folder loads, its lengths add up, and the bytes survive a trip
// through the printer and back.
TEST(LsusbText, EveryFixtureLoadsAndRoundTrips) {
  auto dir = qm::test::FixturesDir();
  if (!dir || !std::filesystem::is_directory(*dir / "uac")) GTEST_SKIP() << "no fixture folder";
  size_t files = 0, warnings = 0;
  for (const auto& entry : std::filesystem::directory_iterator(*dir / "uac")) {
    if (entry.path().extension() != ".txt") continue;
    ++files;
    SCOPED_TRACE(entry.path().filename().string());
    DescriptorLoadResult loaded = LoadDescriptorFile(entry.path(), UsbSpeed::kFull);
    ASSERT_TRUE(loaded.ok) << loaded.error << " at line " << loaded.line;
    EXPECT_EQ(CheckDescriptorSet(loaded.set), "");
    warnings += loaded.warnings.size();
    std::string printed = PrintLsusb(loaded.set);
    DescriptorLoadResult again = LoadLsusbText(printed, UsbSpeed::kLow);
    ASSERT_TRUE(again.ok) << again.error << " at line " << again.line;
    EXPECT_EQ(again.set, loaded.set);
    EXPECT_EQ(PrintLsusb(again.set), printed);
  }
  EXPECT_GE(files, 6u);
  // The one real device whose second control header leaves its selector unit out of the total.
  EXPECT_EQ(warnings, 1u);
}

TEST(LsusbText, FixtureDetails) {
  auto dir = qm::test::FixturesDir();
  if (!dir || !std::filesystem::is_directory(*dir / "uac")) GTEST_SKIP() << "no fixture folder";
  auto load = [&](const char* name) { return LoadDescriptorFile(*dir / "uac" / name, UsbSpeed::kFull); };

  DescriptorLoadResult anker = load("anker_hi-res_audio_0572-1b08_uac1.txt");
  ASSERT_TRUE(anker.ok) << anker.error;
  EXPECT_EQ(anker.set.VendorId(), 0x0572);
  EXPECT_EQ(anker.set.ProductId(), 0x1b08);
  EXPECT_EQ(anker.set.speed, UsbSpeed::kFull);
  EXPECT_EQ(anker.set.configurations[0].size(), 0x16Du);
  EXPECT_EQ(qm::test::U8(anker.set.strings.at(2)), "Hi-Res Audio");
  EXPECT_EQ(qm::test::U8(anker.set.strings.at(6)), "Sidetone");
  EXPECT_EQ(anker.set.configurations[0][8], 30 / 2) << "MaxPower is kept in 2 mA units";

  DescriptorLoadResult smsl = load("smsl_d6s_thesycon_152a-85dd_uac2.txt");
  ASSERT_TRUE(smsl.ok) << smsl.error;
  EXPECT_EQ(smsl.set.speed, UsbSpeed::kHigh);
  ASSERT_EQ(smsl.set.configurations.size(), 2u) << "duplicate configurations are kept";
  EXPECT_EQ(smsl.set.configurations[0], smsl.set.configurations[1]);
  EXPECT_EQ(smsl.set.qualifier.size(), 10u);
  EXPECT_EQ(qm::test::U8(smsl.set.strings.at(6)), "SMSL USB AUDIO ") << "trailing spaces are kept";

  DescriptorLoadResult apple = load("apple_usbc_3.5mm_adapter_05ac-110a_uac2+uac3.txt");
  ASSERT_TRUE(apple.ok) << apple.error;
  EXPECT_EQ(apple.set.configurations.size(), 3u);
  EXPECT_EQ(apple.set.bos.size(), 0x2Au);

  DescriptorLoadResult tiny = load("tinyusb_uac2_4ch_mic_example_cafe-4010_rawhex.txt");
  ASSERT_TRUE(tiny.ok) << tiny.error;
  EXPECT_EQ(tiny.set.VendorId(), 0xCAFE);
  EXPECT_TRUE(tiny.set.strings.empty());
}

}  // namespace
}  // namespace qm::usb
