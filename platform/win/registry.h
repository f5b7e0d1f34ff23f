// The registry: a file-backed hive per root in the folder QUELLMARK_REGISTRY (default: the XDG data
// folder + "/quellmark/registry"), one text file per root ("HKEY_CURRENT_USER.hive" ...; the format
// is described in registry_hive.h). A damaged hive reads as empty (with a debug line); the first
// change then keeps the damaged file as "<name>.damaged-<UTC time>" and starts a new one. Keys are case-blind; values are typed and stored as raw bytes
// (a REG_SZ "1" read as a 32-bit number is 0x31). Every change is written through at once (atomic
// replace under a lock), and a read sees changes made by other processes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qm::win {

using HKEY = uintptr_t;
using LSTATUS = int32_t;

inline constexpr HKEY HKEY_CLASSES_ROOT = 0x80000000u;
inline constexpr HKEY HKEY_CURRENT_USER = 0x80000001u;
inline constexpr HKEY HKEY_LOCAL_MACHINE = 0x80000002u;
inline constexpr HKEY HKEY_USERS = 0x80000003u;
inline constexpr HKEY HKEY_CURRENT_CONFIG = 0x80000005u;

inline constexpr LSTATUS ERROR_SUCCESS = 0;
inline constexpr LSTATUS ERROR_FILE_NOT_FOUND = 2;
inline constexpr LSTATUS ERROR_ACCESS_DENIED = 5;
inline constexpr LSTATUS ERROR_INVALID_HANDLE = 6;
inline constexpr LSTATUS ERROR_INVALID_PARAMETER = 87;
inline constexpr LSTATUS ERROR_MORE_DATA = 234;
inline constexpr LSTATUS ERROR_NO_MORE_ITEMS = 259;
inline constexpr LSTATUS ERROR_CANTREAD = 1012;     // the hive file exists but cannot be read: not written
inline constexpr LSTATUS ERROR_CANTWRITE = 1013;    // the hive file (or its folder or lock) cannot be written
inline constexpr LSTATUS ERROR_KEY_DELETED = 1018;  // the handle's key was deleted since it was opened

inline constexpr uint32_t REG_NONE = 0;
inline constexpr uint32_t REG_SZ = 1;
inline constexpr uint32_t REG_EXPAND_SZ = 2;
inline constexpr uint32_t REG_BINARY = 3;
inline constexpr uint32_t REG_DWORD = 4;
inline constexpr uint32_t REG_MULTI_SZ = 7;
inline constexpr uint32_t REG_QWORD = 11;

inline constexpr uint32_t KEY_READ = 0x20019;
inline constexpr uint32_t KEY_WRITE = 0x20006;
inline constexpr uint32_t KEY_ALL_ACCESS = 0xF003F;

inline constexpr uint32_t REG_CREATED_NEW_KEY = 1;
inline constexpr uint32_t REG_OPENED_EXISTING_KEY = 2;

// subKey may be empty (a new handle to the same key); '\' separates levels.
LSTATUS RegOpenKeyEx(HKEY key, std::u16string_view subKey, uint32_t access, HKEY* result);
LSTATUS RegCreateKeyEx(HKEY key, std::u16string_view subKey, uint32_t access, HKEY* result,
                       uint32_t* disposition = nullptr);
LSTATUS RegCloseKey(HKEY key);

// RegQueryValueExW: name empty is the key's default value. With data null, *size receives the
// size; when *size is too small, ERROR_MORE_DATA and *size receives the size needed (data untouched).
// type and size may be null (size null: data must be null too).
LSTATUS RegQueryValueEx(HKEY key, std::u16string_view name, uint32_t* type, uint8_t* data, uint32_t* size);
LSTATUS RegSetValueEx(HKEY key, std::u16string_view name, uint32_t type, std::span<const uint8_t> data);
LSTATUS RegDeleteValue(HKEY key, std::u16string_view name);
// Deletes a subkey that has no subkeys of its own.
LSTATUS RegDeleteKey(HKEY key, std::u16string_view subKey);

// The index-th subkey (case-blind sorted order); ERROR_NO_MORE_ITEMS past the end.
LSTATUS RegEnumKeyEx(HKEY key, uint32_t index, std::u16string* name);
// The index-th value's name and type (case-blind sorted order); ERROR_NO_MORE_ITEMS past the end.
LSTATUS RegEnumValue(HKEY key, uint32_t index, std::u16string* name, uint32_t* type);

// Conveniences over the raw calls: a REG_SZ value's bytes as UTF-16 with its terminator, and a DWORD.
LSTATUS RegSetString(HKEY key, std::u16string_view name, std::u16string_view text);
LSTATUS RegSetDword(HKEY key, std::u16string_view name, uint32_t value);

// Forgets the hives read so far, so the next call reads the files afresh as a new process would.
// Open handles stay valid.
void RegDropCachedHives();

}  // namespace qm::win
