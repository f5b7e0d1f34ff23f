/*
 * Checks the settings accessors against a fake registry, below the "Settings" subkey of the device
 * node's driver key. SetUp resets the registry and gives `device_` a node carrying a hardware ID
 * and that driver key. TearDown demands that every handle is closed. The checks cover reads of
 * stored values of every length, writes and read-back, limits on indexed names, bad arguments and
 * failed allocations.
 */
#include "driver/settings.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "platform/kernel/pool_check.h"
#include "tests/support/test_support.h"

namespace {

constexpr char16_t kDriverKey[] =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\{4d36e96c-e325-11ce-bfc1-08002be10318}\\0003";
const std::u16string kSettingsKey = std::u16string(kDriverKey) + u"\\Settings";

class SettingsTest : public qm::kernel::PoolCheckedTest {
 protected:
  void SetUp() override {
    PoolCheckedTest::SetUp();
    qm::kernel::RegistryReset();
    node_.hardwareIds = {u"USB\\VID_2E97&PID_2004&REV_0100"};
    node_.driverKey = kDriverKey;
    device_.DeviceNode = &node_;
  }
  void TearDown() override {
    EXPECT_EQ(qm::kernel::OpenHandleCount(), 0u);
    qm::kernel::RegistryReset();
    PoolCheckedTest::TearDown();
  }

  qm::kernel::DeviceNode node_;
  DEVICE_OBJECT device_{};
};

TEST_F(SettingsTest, ReadsStoredValuesOfEveryLength) {
  qm::kernel::RegistryWrite(kSettingsKey, u"Short", REG_BINARY, {1, 2});
  qm::kernel::RegistryWrite(kSettingsKey, u"Exact", REG_DWORD, {1, 2, 3, 4});
  qm::kernel::RegistryWrite(kSettingsKey, u"Longer", REG_BINARY, {1, 2, 3, 4, 5});
  qm::kernel::RegistryWrite(kSettingsKey, u"Much longer", REG_BINARY, std::vector<uint8_t>(64, 7));
  struct Case {
    const char16_t* name;
    NTSTATUS status;
    std::array<UCHAR, 4> data;
  };
  // A missing value gives STATUS_OBJECT_NAME_NOT_FOUND. A shorter value fills the front of the
  // buffer and leaves the rest alone. A longer value fails and leaves the buffer untouched.
  // "exact" finds "Exact", so the lookup ignores case, and a REG_DWORD value is accepted by a
  // binary read.
  const Case cases[] = {
      {u"Missing", STATUS_OBJECT_NAME_NOT_FOUND, {0xEE, 0xEE, 0xEE, 0xEE}},
      {u"Short", STATUS_SUCCESS, {1, 2, 0xEE, 0xEE}},
      {u"exact", STATUS_SUCCESS, {1, 2, 3, 4}},
      {u"Longer", STATUS_UNSUCCESSFUL, {0xEE, 0xEE, 0xEE, 0xEE}},
      {u"Much longer", STATUS_UNSUCCESSFUL, {0xEE, 0xEE, 0xEE, 0xEE}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(qm::test::U8(c.name));
    std::array<UCHAR, 4> data;
    data.fill(0xEE);
    EXPECT_EQ(AccessSettingsBinary(&device_, SETTINGS_READ, data.data(), 4, c.name), c.status);
    EXPECT_EQ(data, c.data);
  }
}

TEST_F(SettingsTest, WritesBelowSettingsAndItsSubkeys) {
  ULONG rate = 48000;
  // The value is written as REG_BINARY. 48000 is 0xBB80, which is stored little-endian as 80 BB 00
  // 00.
  ASSERT_EQ(AccessSettingsBinary(&device_, SETTINGS_WRITE, &rate, 4, u"ASIOMLSampleRate"), STATUS_SUCCESS);
  EXPECT_EQ(qm::kernel::RegistryRead(kSettingsKey, u"ASIOMLSampleRate"),
            (qm::kernel::RegistryValue{REG_BINARY, {0x80, 0xBB, 0x00, 0x00}}));

  char16_t text[] = u"On";
  // The 4-byte length covers "On" without its terminator. The value goes into a "Sub" subkey below
  // Settings.
  ASSERT_EQ(AccessSettingsValue(&device_, SETTINGS_WRITE, u"Sub", u"Mode", REG_SZ, text, 4), STATUS_SUCCESS);
  EXPECT_EQ(qm::kernel::RegistryRead(kSettingsKey + u"\\Sub", u"Mode"),
            (qm::kernel::RegistryValue{REG_SZ, {'O', 0, 'n', 0}}));

  ULONG back = 0;
  EXPECT_EQ(AccessSettingsBinary(&device_, SETTINGS_READ, &back, 4, u"ASIOMLSampleRate"), STATUS_SUCCESS);
  EXPECT_EQ(back, 48000u);
}

// Index 12 is appended as text, giving "Unit03_12". With a 48-character base, index 9 makes a
// 49-character name that is accepted. Index 10 makes 50 characters and is refused, and no
// shortened name is written in its place.
TEST_F(SettingsTest, IndexedNamesAreBounded) {
  ULONG value = 5;
  ASSERT_EQ(AccessSettingsBinaryIndexed(&device_, SETTINGS_WRITE, &value, 4, u"Unit03_", 12), STATUS_SUCCESS);
  EXPECT_TRUE(qm::kernel::RegistryRead(kSettingsKey, u"Unit03_12").has_value());
  std::u16string base(48, u'N');
  EXPECT_EQ(AccessSettingsBinaryIndexed(&device_, SETTINGS_WRITE, &value, 4, base.c_str(), 9), STATUS_SUCCESS);
  EXPECT_EQ(AccessSettingsBinaryIndexed(&device_, SETTINGS_WRITE, &value, 4, base.c_str(), 10),
            STATUS_INVALID_PARAMETER);
  EXPECT_FALSE(qm::kernel::RegistryRead(kSettingsKey, base + u"1").has_value()) << "no cut name was written";
}

TEST_F(SettingsTest, RefusesBadArguments) {
  ULONG value = 0;
  // REG_MULTI_SZ is refused with STATUS_UNSUCCESSFUL, verb 3 is an invalid parameter, and a device
  // without a node cannot be served.
  EXPECT_EQ(AccessSettingsValue(&device_, SETTINGS_WRITE, nullptr, u"X", REG_MULTI_SZ, &value, 4), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(AccessSettingsValue(&device_, 3, nullptr, u"X", REG_BINARY, &value, 4), STATUS_INVALID_PARAMETER);
  DEVICE_OBJECT orphan{};
  EXPECT_EQ(AccessSettingsBinary(&orphan, SETTINGS_READ, &value, 4, u"X"), STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(SettingsTest, ReadBufferAllocationFailureIsReported) {
  qm::kernel::RegistryWrite(kSettingsKey, u"IniVersion", REG_BINARY, {1, 0, 0, 0});
  // A failed read-buffer allocation is reported as STATUS_INSUFFICIENT_RESOURCES, and the caller's
  // value stays 9.
  qm::kernel::PoolFailTag(SETTINGS_BUFFER_TAG);
  ULONG value = 9;
  EXPECT_EQ(AccessSettingsBinary(&device_, SETTINGS_READ, &value, 4, u"IniVersion"), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(value, 9u);
}

}  // namespace
