/*
 * Reads and writes the driver's settings as registry values below the "Settings" key of the
 * device's driver key. AccessSettingsValue checks its arguments, opens the driver key, opens or
 * creates "Settings" and the optional subkey with OpenSubKey, then reads through ReadValue or
 * writes with ZwSetValueKey, and closes each handle it opened. AccessSettingsBinary fixes the type
 * to REG_BINARY with no subkey, and AccessSettingsBinaryIndexed first builds the value name from a
 * base name and an index.
 */
#include "driver/settings.h"

namespace {

// Opens or creates name below parent (or reopens parent when name is null).
NTSTATUS OpenSubKey(HANDLE parent, PCWSTR name, HANDLE* key) {
  UNICODE_STRING keyName;
  RtlInitUnicodeString(&keyName, name);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &keyName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, parent, nullptr);
  ULONG disposition;
  // ZwCreateKey opens the key if it exists and creates it otherwise, so the disposition is
  // ignored; REG_OPTION_NON_VOLATILE keeps created keys across restarts.
  return ZwCreateKey(key, KEY_READ | KEY_WRITE, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, &disposition);
}

NTSTATUS ReadValue(HANDLE key, PCWSTR valueName, PVOID data, ULONG length) {
  // Room for the record's header and a little more, so an over-long value is seen as such.
  size_t bufferSize = size_t{length} + 16;
  // ZwQueryValueKey takes a ULONG length, so a total that does not fit is refused; a length of
  // 0xFFFFFFF0 plus 16 would wrap to 0.
  if (bufferSize > 0xFFFFFFFFu) return STATUS_INVALID_PARAMETER;
  auto* buffer = static_cast<UCHAR*>(ExAllocatePoolWithTag(PagedPool, bufferSize, SETTINGS_BUFFER_TAG));
  if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, valueName);
  ULONG resultLength = 0;
  NTSTATUS status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, static_cast<ULONG>(bufferSize),
                                    &resultLength);
  // STATUS_BUFFER_OVERFLOW still fills the header, so DataLength can be read; both that case and a
  // DataLength above length end as STATUS_UNSUCCESSFUL, with data left untouched.
  if (NT_SUCCESS(status) || status == STATUS_BUFFER_OVERFLOW) {
    ULONG dataLength;
    // The field is copied out by byte offset rather than read through a cast pointer into the byte
    // buffer.
    std::memcpy(&dataLength, buffer + offsetof(KEY_VALUE_PARTIAL_INFORMATION, DataLength), sizeof dataLength);
    if (dataLength > length || status == STATUS_BUFFER_OVERFLOW) {
      status = STATUS_UNSUCCESSFUL;
    } else {
      RtlCopyMemory(data, buffer + KEY_VALUE_PARTIAL_INFORMATION_HEADER, dataLength);
      status = STATUS_SUCCESS;
    }
  }
  // Reached on every path after the allocation, so the buffer is never leaked.
  ExFreePoolWithTag(buffer, SETTINGS_BUFFER_TAG);
  return status;
}

}  // namespace

NTSTATUS AccessSettingsValue(PDEVICE_OBJECT deviceObject, ULONG operation, PCWSTR subKey, PCWSTR valueName,
                             ULONG valueType, PVOID data, ULONG length) {
  PAGED_CODE();
  // The type is checked before the operation, so a bad type gives STATUS_UNSUCCESSFUL even when
  // the operation is also bad; a zero length with null data passes.
  if (valueType != REG_SZ && valueType != REG_BINARY && valueType != REG_DWORD) return STATUS_UNSUCCESSFUL;
  if (operation != SETTINGS_READ && operation != SETTINGS_WRITE) return STATUS_INVALID_PARAMETER;
  if (!valueName || (length && !data)) return STATUS_INVALID_PARAMETER;

  HANDLE driverKey = nullptr;
  NTSTATUS status = IoOpenDeviceRegistryKey(deviceObject, PLUGPLAY_REGKEY_DRIVER, KEY_ALL_ACCESS, &driverKey);
  if (!NT_SUCCESS(status)) return status;
  HANDLE settingsKey = nullptr;
  HANDLE targetKey = nullptr;
  status = OpenSubKey(driverKey, u"Settings", &settingsKey);
  if (NT_SUCCESS(status)) {
    // Without a subkey, targetKey aliases settingsKey; the close at the end checks for this so the
    // same handle is never closed twice.
    if (subKey) status = OpenSubKey(settingsKey, subKey, &targetKey);
    else targetKey = settingsKey;
  }
  if (NT_SUCCESS(status)) {
    if (operation == SETTINGS_READ) {
      status = ReadValue(targetKey, valueName, data, length);
    } else {
      UNICODE_STRING name;
      RtlInitUnicodeString(&name, valueName);
      status = ZwSetValueKey(targetKey, &name, 0, valueType, data, length);
    }
  }
  if (targetKey && targetKey != settingsKey) ZwClose(targetKey);
  if (settingsKey) ZwClose(settingsKey);
  ZwClose(driverKey);
  return status;
}

NTSTATUS AccessSettingsBinary(PDEVICE_OBJECT deviceObject, ULONG operation, PVOID data, ULONG length,
                              PCWSTR valueName) {
  PAGED_CODE();
  return AccessSettingsValue(deviceObject, operation, nullptr, valueName, REG_BINARY, data, length);
}

NTSTATUS AccessSettingsBinaryIndexed(PDEVICE_OBJECT deviceObject, ULONG operation, PVOID data, ULONG length,
                                     PCWSTR baseName, ULONG index) {
  PAGED_CODE();
  // Room for SETTINGS_MAX_INDEXED_NAME characters plus the terminator.
  WCHAR name[SETTINGS_MAX_INDEXED_NAME + 1];
  // A cut name would address another value; refuse it instead.
  if (RtlStringCchPrintfW(name, SETTINGS_MAX_INDEXED_NAME + 1, u"%s%d", baseName, index) != STATUS_SUCCESS)
    return STATUS_INVALID_PARAMETER;
  return AccessSettingsBinary(deviceObject, operation, data, length, name);
}
