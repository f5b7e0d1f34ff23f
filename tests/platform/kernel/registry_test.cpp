/*
 * Tests the simulated registry and the device-registry calls drivers use. Every test starts and
 * ends with the registry reset. The Key helper opens paths case-blind and, given a root handle,
 * relative to it; it creates with ZwCreateKey and full access, or opens read-only with ZwOpenKey.
 * Tests cover the key hierarchy and naming errors, sized ZwQueryValueKey answers, setting and
 * deleting values, and ZwQueryKey names. The device test covers the hardware-ID property and the
 * driver, device and hardware-profile keys opened through a DeviceNode.
 */
#include "platform/kernel/registry.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/kernel/device.h"
#include "platform/kernel/rtl.h"
#include "tests/platform/kernel/kernel_fixture.h"

namespace qm::kernel {
namespace {

class RegistryTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    // Called after the base SetUp, so the registry is empty when each test begins.
    RegistryReset();
  }
  void TearDown() override {
    // Reset before the base TearDown, so whatever the registry holds is released before the
    // fixture checks that nothing is left behind.
    RegistryReset();
    KernelTest::TearDown();
  }

  // A null root makes the path absolute; otherwise it is resolved below the open key root.
  NTSTATUS Key(const char16_t* path, bool create, HANDLE* key, HANDLE root = nullptr, ULONG* disposition = nullptr) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, root, nullptr);
    return create ? ZwCreateKey(key, KEY_ALL_ACCESS, &attributes, 0, nullptr, 0, disposition)
                  : ZwOpenKey(key, KEY_READ, &attributes);
  }
};

TEST_F(RegistryTest, KeysAreHierarchicalAndCaseBlind) {
  HANDLE key = nullptr;
  // Creation fails because Software does not exist yet, and the key is not made one level at a
  // time.
  EXPECT_EQ(Key(u"\\Registry\\Machine\\Software\\Quellmark", true, &key), STATUS_OBJECT_NAME_NOT_FOUND)
      << "the parent must exist";
  ULONG disposition = 0;
  // After the reset \Registry\Machine exists, so creating its direct child succeeds and reports a
  // new key.
  ASSERT_EQ(Key(u"\\Registry\\Machine\\Software", true, &key, nullptr, &disposition), STATUS_SUCCESS);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  HANDLE child = nullptr;
  ASSERT_EQ(Key(u"Quellmark", true, &child, key), STATUS_SUCCESS);
  ZwClose(child);
  ZwClose(key);
  // Opening the same path in other letter cases finds the existing key instead of making a second
  // one.
  ASSERT_EQ(Key(u"\\REGISTRY\\machine\\SOFTWARE\\quellmark", true, &key, nullptr, &disposition), STATUS_SUCCESS);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  ZwClose(key);
  EXPECT_EQ(Key(u"\\Registry\\Machine\\Missing", false, &key), STATUS_OBJECT_NAME_NOT_FOUND);
  // A failed open leaves the handle null.
  EXPECT_EQ(key, nullptr);
  EXPECT_EQ(Key(u"\\Elsewhere\\Machine", false, &key), STATUS_OBJECT_PATH_NOT_FOUND);
  // An empty path component, from the doubled separator, makes the name invalid.
  EXPECT_EQ(Key(u"\\Registry\\Machine\\\\Double", true, &key), STATUS_OBJECT_NAME_INVALID);
}

TEST_F(RegistryTest, QueryAnswersBySize) {
  ASSERT_TRUE(RegistryWrite(u"\\Registry\\Machine\\S", u"Value", REG_BINARY, {1, 2, 3, 4, 5, 6}));
  HANDLE key = nullptr;
  ASSERT_EQ(Key(u"\\Registry\\Machine\\S", false, &key), STATUS_SUCCESS);
  UNICODE_STRING name;
  // The value was written as Value, so this lookup also checks that value names are case-blind.
  RtlInitUnicodeString(&name, u"VALUE");
  struct Case {
    ULONG length;
    NTSTATUS status;
    ULONG copied;
  };
  // The answer is a 12-byte header (title index, type, data length) followed by 6 data bytes, 18
  // in all. Under 12 bytes is too small and nothing is written; from 12 to 17 the header and what
  // fits of the data are copied with overflow, so 15 copies 3 bytes; from 18 on the call succeeds.
  const Case cases[] = {{0, STATUS_BUFFER_TOO_SMALL, 0},
                        {11, STATUS_BUFFER_TOO_SMALL, 0},
                        {12, STATUS_BUFFER_OVERFLOW, 0},
                        {15, STATUS_BUFFER_OVERFLOW, 3},
                        {18, STATUS_SUCCESS, 6},
                        {40, STATUS_SUCCESS, 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    std::vector<UCHAR> buffer(40, 0xEE);
    ULONG result = 0;
    EXPECT_EQ(ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer.data(), c.length, &result), c.status);
    // The required size is reported as 18 whatever the buffer length.
    EXPECT_EQ(result, 18u);
    if (c.length >= 12) {
      ULONG header[3];
      std::memcpy(header, buffer.data(), 12);
      EXPECT_EQ(header[1], REG_BINARY);
      EXPECT_EQ(header[2], 6u);
    }
    // Bytes past what was copied keep the 0xEE fill, so a copy that runs too long would show here.
    for (ULONG i = 0; i < 6; ++i) EXPECT_EQ(buffer[12 + i], i < c.copied ? i + 1 : 0xEE);
  }
  RtlInitUnicodeString(&name, u"Missing");
  ULONG result = 0;
  UCHAR small[16];
  EXPECT_EQ(ZwQueryValueKey(key, &name, KeyValuePartialInformation, small, sizeof small, &result),
            STATUS_OBJECT_NAME_NOT_FOUND);
  ZwClose(key);
  // Using the handle after ZwClose is rejected as invalid.
  EXPECT_EQ(ZwQueryValueKey(key, &name, KeyValuePartialInformation, small, sizeof small, &result),
            STATUS_INVALID_HANDLE);
}

TEST_F(RegistryTest, SetAndDeleteValues) {
  HANDLE key = nullptr;
  ASSERT_EQ(Key(u"\\Registry\\User\\K", true, &key), STATUS_SUCCESS);
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"Rate");
  ULONG rate = 44100;
  EXPECT_EQ(ZwSetValueKey(key, &name, 0, REG_DWORD, &rate, 4), STATUS_SUCCESS);
  // Path and value name are matched case-blind. 44100 is 0xAC44, stored little-endian as 0x44,
  // 0xAC, 0, 0.
  EXPECT_EQ(RegistryRead(u"\\Registry\\User\\k", u"rate"), (RegistryValue{REG_DWORD, {0x44, 0xAC, 0, 0}}));
  EXPECT_EQ(ZwDeleteValueKey(key, &name), STATUS_SUCCESS);
  // Deleting a value that is already gone reports it as not found.
  EXPECT_EQ(ZwDeleteValueKey(key, &name), STATUS_OBJECT_NAME_NOT_FOUND);
  ZwClose(key);
}

// The last component of an open key's name, as ZwQueryKey reports it.
std::u16string KeyName(HANDLE key) {
  UCHAR info[128];
  ULONG needed = 0;
  // Any failure, including a name too long for 128 bytes, yields a question mark instead of a
  // partial name.
  if (ZwQueryKey(key, KeyBasicInformation, info, sizeof info, &needed) != STATUS_SUCCESS) return u"?";
  ULONG nameLength;
  std::memcpy(&nameLength, info + offsetof(KEY_BASIC_INFORMATION, NameLength), 4);
  // NameLength counts bytes, so 34 bytes give 17 UTF-16 characters.
  std::u16string name(nameLength / 2, u'\0');
  std::memcpy(name.data(), info + KEY_BASIC_INFORMATION_HEADER, nameLength);
  return name;
}

TEST_F(RegistryTest, DevicePropertiesAndKeys) {
  DeviceNode node;
  node.hardwareIds = {u"USB\\VID_2E97&PID_2004&REV_0100", u"USB\\VID_2E97&PID_2004"};
  node.driverKey = u"\\Registry\\Machine\\System\\Class\\0001";
  node.deviceKey = u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\USB\\VID_2E97&PID_2004\\5&1a2b&0&2";
  DEVICE_OBJECT device{};
  device.DeviceNode = &node;
  ULONG needed = 0;
  // A null buffer with zero length asks only for the size, which comes back in needed.
  EXPECT_EQ(IoGetDeviceProperty(&device, DevicePropertyHardwareID, 0, nullptr, &needed), STATUS_BUFFER_TOO_SMALL);
  std::u16string expected = u"USB\\VID_2E97&PID_2004&REV_0100";
  // The property is a multi-string: each ID ends in a zero character and one more zero closes the
  // list.
  expected.push_back(0);
  expected += u"USB\\VID_2E97&PID_2004";
  expected.push_back(0);
  expected.push_back(0);
  // needed is in bytes, two per UTF-16 character.
  EXPECT_EQ(needed, expected.size() * 2);
  std::u16string buffer(expected.size(), u'x');
  ULONG got = 0;
  ASSERT_EQ(IoGetDeviceProperty(&device, DevicePropertyHardwareID, needed, buffer.data(), &got), STATUS_SUCCESS);
  EXPECT_EQ(buffer, expected);
  // The node has no friendly name, so that property is refused.
  EXPECT_EQ(IoGetDeviceProperty(&device, DevicePropertyFriendlyName, 100, buffer.data(), &got),
            STATUS_INVALID_DEVICE_REQUEST);

  HANDLE key = nullptr;
  // Opening the driver key creates it when missing, as the existence check below shows.
  ASSERT_EQ(IoOpenDeviceRegistryKey(&device, PLUGPLAY_REGKEY_DRIVER, KEY_ALL_ACCESS, &key), STATUS_SUCCESS);
  ZwClose(key);
  EXPECT_TRUE(RegistryKeyExists(node.driverKey));
  ASSERT_EQ(IoOpenDeviceRegistryKey(&device, PLUGPLAY_REGKEY_DEVICE, KEY_ALL_ACCESS, &key), STATUS_SUCCESS);
  UCHAR info[64];
  EXPECT_EQ(ZwQueryKey(key, KeyBasicInformation, info, 8, &needed), STATUS_BUFFER_TOO_SMALL);
  // The 34 bytes are Device Parameters, 17 characters, after the fixed header.
  EXPECT_EQ(needed, KEY_BASIC_INFORMATION_HEADER + 34);
  // 8 bytes is too small and 20 bytes overflows, the same split between too small and overflow
  // that QueryAnswersBySize shows for values.
  EXPECT_EQ(ZwQueryKey(key, KeyBasicInformation, info, 20, &needed), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(KeyName(key), u"Device Parameters");
  ZwClose(key);
  EXPECT_TRUE(RegistryKeyExists(node.deviceKey + u"\\Device Parameters"));
  // The hardware-profile key carries the instance's name: how the driver learns it.
  ASSERT_EQ(IoOpenDeviceRegistryKey(&device, PLUGPLAY_REGKEY_DEVICE | PLUGPLAY_REGKEY_CURRENT_HWPROFILE,
                                    KEY_ALL_ACCESS, &key),
            STATUS_SUCCESS);
  EXPECT_EQ(KeyName(key), u"5&1a2b&0&2");
  ZwClose(key);
  // The hardware-profile key is created below Hardware Profiles\Current, repeating the instance's
  // path under it.
  EXPECT_TRUE(RegistryKeyExists(u"\\Registry\\Machine\\System\\CurrentControlSet\\Hardware Profiles\\Current"
                                u"\\System\\CurrentControlSet\\Enum\\USB\\VID_2E97&PID_2004\\5&1a2b&0&2"));
  DEVICE_OBJECT orphan{};
  // A device object with no DeviceNode has no registry keys to open.
  EXPECT_EQ(IoOpenDeviceRegistryKey(&orphan, PLUGPLAY_REGKEY_DRIVER, KEY_ALL_ACCESS, &key),
            STATUS_INVALID_DEVICE_REQUEST);
}

}  // namespace
}  // namespace qm::kernel
