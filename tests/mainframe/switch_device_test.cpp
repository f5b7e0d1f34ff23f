/*
 * Tests CSwitchDevice, the device list read from the registry key kDeviceListKey and the seeded
 * config files. They cover its order, lookups and the next and previous scans, the plugged state
 * read by ReadDevicePlug, and long paths cut after reading. They also check that the current
 * device is written to the user key when the list is destroyed. Each test seeds a FrameEnvironment
 * before it constructs a list, because the constructor reads the registry at that moment.
 */
#include "mainframe/switch_device.h"

#include <gtest/gtest.h>

#include "platform/win/registry.h"
#include "tests/mainframe/frame_fixture.h"

namespace qm {
namespace {

using test::SeededDevice;

// Each test gets a fresh environment, so registry keys and files never leak between tests.
class SwitchDeviceTest : public ::testing::Test {
 protected:
  test::FrameEnvironment env_;
};

// With no devices, every lookup gives an empty string, SelectByName gives -1 for not found, and
// the current index stays 0.
TEST_F(SwitchDeviceTest, EmptyListAnswersNothing) {
  CSwitchDevice list;
  EXPECT_TRUE(list.Devices().empty());
  EXPECT_EQ(list.GetDeviceKey(0), u"");
  EXPECT_EQ(list.GetDevicePath(0), u"");
  EXPECT_EQ(list.GetNextDeviceName(-1), u"");
  EXPECT_EQ(list.GetPrevDeviceName(-1), u"");
  EXPECT_EQ(list.SelectByName(u"PX4"), -1);
  EXPECT_EQ(list.CurrentIndex(), 0);
}

TEST_F(SwitchDeviceTest, ReadsTheRegistryAndConfigFiles) {
  env_.SeedDevices({{u"PX4", u"C:\\Pages\\Mouse", 1, 1}, {u"PW6", u"", 0, 0}});
  CSwitchDevice list;
  ASSERT_EQ(list.Devices().size(), 2u);  // in the registry's order
  // PW6 was seeded second but sits at index 0, because the list keeps the registry's order, not
  // the order of seeding.
  EXPECT_EQ(list.GetDeviceKey(0), u"PW6");
  const TAVRIX_DEVICE_INFO& first = list.Devices()[1];
  EXPECT_EQ(first.KeyName.view(), u"PX4");
  EXPECT_EQ(first.Path.view(), u"C:\\Pages\\Mouse");
  EXPECT_EQ(first.Dll.view(), u"Setting.dll");
  EXPECT_EQ(first.FWVersion.view(), u"1.02");
  EXPECT_EQ(first.Plug, 1);
  EXPECT_EQ(list.Devices()[0].Plug, 0);
  // The registry's keys are case-blind, the list's names are not.
  EXPECT_EQ(list.FindIndexByName(u"px4"), -1);
  EXPECT_EQ(list.SelectByName(u"PX4"), 1);
  EXPECT_EQ(list.CurrentIndex(), 1);
}

// With index -1 the scans start at the current device and skip it. Next gives the last plugged
// device after it and previous gives the first plugged device before it. For example, with plugs
// 1,0,1,0 and D1 current, next is D2 and previous is D0.
TEST_F(SwitchDeviceTest, NextIsTheFarthestPluggedDevicePreviousTheNearestToTheStart) {
  const struct {
    std::vector<int32_t> plugs;
    int32_t current;
    int32_t index;
    const char16_t* next;
    const char16_t* previous;
  } cases[] = {
      {{1, 1, 1, 1}, 0, -1, u"D3", u""},
      {{1, 1, 1, 1}, 3, -1, u"", u"D0"},
      {{0, 1, 0, 0}, 0, 1, u"D1", u"D1"},  // an explicit index includes its own record
      {{0, 0, 0, 0}, 1, -1, u"", u""},
      {{1, 0, 1, 0}, 1, -1, u"D2", u"D0"},
  };
  for (const auto& c : cases) {
    // Each case seeds its own devices D0 to D3 with empty paths, config Plug taken from plugs and
    // user plug 0.
    test::FrameEnvironment env;
    std::vector<SeededDevice> devices;
    for (size_t i = 0; i < c.plugs.size(); ++i)
      devices.push_back({u"D" + test::U16(std::to_string(i)), u"", c.plugs[i], 0});
    env.SeedDevices(devices);
    CSwitchDevice list;
    list.SelectByName(u"D" + test::U16(std::to_string(c.current)));
    EXPECT_EQ(list.GetNextDeviceName(c.index), c.next) << c.current << "/" << c.index;
    EXPECT_EQ(list.GetPrevDeviceName(c.index), c.previous) << c.current << "/" << c.index;
  }
}

TEST_F(SwitchDeviceTest, ScansStayInsideAListThatShrank) {
  env_.SeedDevices({{u"D0", u"", 1, 0}, {u"D1", u"", 1, 0}, {u"D2", u"", 1, 0}, {u"D3", u"", 1, 0}});
  CSwitchDevice list;
  list.SelectByName(u"D3");
  for (const char16_t* gone : {u"D2", u"D3"}) {
    win::HKEY key = 0;
    win::RegOpenKeyEx(win::HKEY_LOCAL_MACHINE, kDeviceListKey, win::KEY_ALL_ACCESS, &key);
    win::RegDeleteKey(key, gone);
    win::RegCloseKey(key);
  }
  // Reloading after D2 and D3 were deleted keeps the current index at 3, past the new end of the
  // list. The scans must still return only devices that exist.
  list.LoadDeviceList();
  ASSERT_EQ(list.Devices().size(), 2u);
  EXPECT_EQ(list.CurrentIndex(), 3);
  EXPECT_EQ(list.GetNextDeviceName(-1), u"");
  EXPECT_EQ(list.GetPrevDeviceName(-1), u"D0");
  // An index of 7, beyond the list, still scans back to D0 and not outside the list.
  EXPECT_EQ(list.GetPrevDeviceName(7), u"D0");
  EXPECT_EQ(list.GetDeviceKey(3), u"");
}

// DevicePlug is read from the user key whether it is stored as a number or as a string. The string
// 10 reads as 0, and a missing value or a missing key also reads as 0.
TEST_F(SwitchDeviceTest, PluggedStateInStringAndNumberForms) {
  const std::u16string path = std::u16string(kDeviceListKey) + u"\\PW6";
  win::HKEY key = 0;
  ASSERT_EQ(win::RegCreateKeyEx(win::HKEY_CURRENT_USER, path, win::KEY_ALL_ACCESS, &key), win::ERROR_SUCCESS);
  const struct {
    const char* what;
    bool number;
    uint32_t value;
    const char16_t* text;
    uint32_t expected;
  } cases[] = {
      {"the number 1", true, 1, nullptr, 1},   {"the number 0", true, 0, nullptr, 0},
      {"the string 1", false, 0, u"1", 1},     {"the string 0", false, 0, u"0", 0},
      {"the string 10", false, 0, u"10", 0},  // does not fit in 32 bits
      {"the number 0x31", true, 0x31, nullptr, 1},
  };
  for (const auto& c : cases) {
    if (c.number) win::RegSetDword(key, u"DevicePlug", c.value);
    else win::RegSetString(key, u"DevicePlug", c.text);
    EXPECT_EQ(ReadDevicePlug(path), c.expected) << c.what;
  }
  win::RegDeleteValue(key, u"DevicePlug");
  EXPECT_EQ(ReadDevicePlug(path), 0u);
  win::RegCloseKey(key);
  EXPECT_EQ(ReadDevicePlug(std::u16string(kDeviceListKey) + u"\\Missing"), 0u);
}

TEST_F(SwitchDeviceTest, LongTextsAreReadWholeThenCut) {
  const std::u16string longPath(300, u'p');
  // The 300-character path is read whole and then cut to 259 characters.
  env_.SeedDevices({{u"PX4", longPath, 1, 1}});
  CSwitchDevice list;
  ASSERT_EQ(list.Devices().size(), 1u);
  EXPECT_EQ(list.GetDevicePath(0), longPath.substr(0, 259));
}

// Destroying the list writes the current device's key name as ExitDeviceName. PW6 in UTF-16 with
// its terminator is 4 units of 2 bytes, which is 8 bytes, and its third character starts at byte
// 4.
TEST_F(SwitchDeviceTest, RecordsTheCurrentDeviceAtTheEnd) {
  env_.SeedDevices({{u"PX4", u"", 1, 1}, {u"PW6", u"", 1, 1}});
  {
    CSwitchDevice list;
    list.SelectByName(u"PW6");
  }
  win::HKEY key = 0;
  ASSERT_EQ(win::RegOpenKeyEx(win::HKEY_CURRENT_USER, kDeviceListKey, win::KEY_READ, &key), win::ERROR_SUCCESS);
  uint8_t data[32] = {};
  uint32_t size = sizeof data;
  ASSERT_EQ(win::RegQueryValueEx(key, u"ExitDeviceName", nullptr, data, &size), win::ERROR_SUCCESS);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(data[0], 'P');
  EXPECT_EQ(data[4], '6');
  win::RegCloseKey(key);
}

}  // namespace
}  // namespace qm
