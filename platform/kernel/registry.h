// The kernel registry: one in-memory, hierarchical, case-blind store of typed values below
// "\Registry" ("\Registry\Machine", "\Registry\User"), reached through key handles. Passive level only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/kernel/nt_types.h"
#include "platform/kernel/objects.h"

inline constexpr ULONG REG_NONE = 0;
inline constexpr ULONG REG_SZ = 1;
inline constexpr ULONG REG_EXPAND_SZ = 2;
inline constexpr ULONG REG_BINARY = 3;
inline constexpr ULONG REG_DWORD = 4;
inline constexpr ULONG REG_MULTI_SZ = 7;
inline constexpr ULONG REG_QWORD = 11;

inline constexpr ACCESS_MASK KEY_QUERY_VALUE = 0x0001;
inline constexpr ACCESS_MASK KEY_SET_VALUE = 0x0002;
inline constexpr ACCESS_MASK KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr ACCESS_MASK KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr ACCESS_MASK KEY_READ = 0x20019;
inline constexpr ACCESS_MASK KEY_WRITE = 0x20006;
inline constexpr ACCESS_MASK KEY_ALL_ACCESS = 0xF003F;

inline constexpr ULONG REG_OPTION_NON_VOLATILE = 0;
inline constexpr ULONG REG_OPTION_VOLATILE = 1;
inline constexpr ULONG REG_CREATED_NEW_KEY = 1;
inline constexpr ULONG REG_OPENED_EXISTING_KEY = 2;

enum KEY_VALUE_INFORMATION_CLASS {
  KeyValueBasicInformation = 0,
  KeyValueFullInformation = 1,
  KeyValuePartialInformation = 2,
};

// What ZwQueryValueKey stores for KeyValuePartialInformation: a 12-byte header, then the data.
struct KEY_VALUE_PARTIAL_INFORMATION {
  ULONG TitleIndex;
  ULONG Type;
  ULONG DataLength;
  UCHAR Data[1];
};
inline constexpr ULONG KEY_VALUE_PARTIAL_INFORMATION_HEADER = 12;
static_assert(offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data) == KEY_VALUE_PARTIAL_INFORMATION_HEADER);

enum KEY_INFORMATION_CLASS { KeyBasicInformation = 0 };

// What ZwQueryKey stores for KeyBasicInformation: a 16-byte header, then the key's own name (UTF-16,
// not terminated).
struct KEY_BASIC_INFORMATION {
  LARGE_INTEGER LastWriteTime;
  ULONG TitleIndex;
  ULONG NameLength;  // bytes
  WCHAR Name[1];
};
inline constexpr ULONG KEY_BASIC_INFORMATION_HEADER = 16;
static_assert(offsetof(KEY_BASIC_INFORMATION, Name) == KEY_BASIC_INFORMATION_HEADER);

// Opens an existing key (ObjectName absolute, or relative to RootDirectory);
// STATUS_OBJECT_NAME_NOT_FOUND when it is missing.
NTSTATUS ZwOpenKey(HANDLE* keyHandle, ACCESS_MASK desiredAccess, POBJECT_ATTRIBUTES objectAttributes);
// Opens or creates the key; its parent must exist (STATUS_OBJECT_NAME_NOT_FOUND otherwise).
// disposition (optional) receives REG_CREATED_NEW_KEY or REG_OPENED_EXISTING_KEY.
NTSTATUS ZwCreateKey(HANDLE* keyHandle, ACCESS_MASK desiredAccess, POBJECT_ATTRIBUTES objectAttributes,
                     ULONG titleIndex, PUNICODE_STRING keyClass, ULONG createOptions, PULONG disposition);
// KeyValuePartialInformation only (others: STATUS_INVALID_PARAMETER). resultLength receives the size
// the whole answer needs. A buffer shorter than the header: STATUS_BUFFER_TOO_SMALL, nothing stored;
// shorter than the whole answer: STATUS_BUFFER_OVERFLOW with the header and the data that fit.
// A missing value: STATUS_OBJECT_NAME_NOT_FOUND.
NTSTATUS ZwQueryValueKey(HANDLE keyHandle, PUNICODE_STRING valueName, KEY_VALUE_INFORMATION_CLASS infoClass,
                         PVOID keyValueInformation, ULONG length, PULONG resultLength);
// Creates or replaces the value (the type is stored as given).
NTSTATUS ZwSetValueKey(HANDLE keyHandle, PUNICODE_STRING valueName, ULONG titleIndex, ULONG type, PVOID data,
                       ULONG dataSize);
NTSTATUS ZwDeleteValueKey(HANDLE keyHandle, PUNICODE_STRING valueName);
// KeyBasicInformation only: the key's last path component. Sizes answered as ZwQueryValueKey does.
NTSTATUS ZwQueryKey(HANDLE keyHandle, KEY_INFORMATION_CLASS infoClass, PVOID keyInformation, ULONG length,
                    PULONG resultLength);

namespace qm::kernel {

// One stored value, for tests and the driver host.
struct RegistryValue {
  ULONG type = REG_NONE;
  std::vector<uint8_t> data;
  bool operator==(const RegistryValue&) const = default;
};

// Empties the registry (back to "\Registry\Machine" and "\Registry\User"). Open handles keep
// working on keys that are no longer reachable.
void RegistryReset();
// Creates the key at an absolute path with every missing parent; false for a malformed path.
bool RegistryCreateKeyPath(std::u16string_view path);
// Writes a value at an absolute key path (creating the key); false for a malformed path.
bool RegistryWrite(std::u16string_view keyPath, std::u16string_view name, ULONG type, std::vector<uint8_t> data);
// The value, or nothing when the key or the value is missing.
std::optional<RegistryValue> RegistryRead(std::u16string_view keyPath, std::u16string_view name);
// True when the key exists.
bool RegistryKeyExists(std::u16string_view keyPath);

}  // namespace qm::kernel
