// Kernel file access under the system root: "\SystemRoot\..." names the folder set with
// SetSystemRoot (each existing component found case-blind). Passive level only.
#pragma once

#include <filesystem>

#include "platform/kernel/nt_types.h"
#include "platform/kernel/objects.h"

// The result of an I/O call.
struct IO_STATUS_BLOCK {
  union {
    NTSTATUS Status;
    PVOID Pointer;
  };
  ULONG_PTR Information;
};
using PIO_STATUS_BLOCK = IO_STATUS_BLOCK*;

inline constexpr ACCESS_MASK FILE_READ_DATA = 0x0001;
inline constexpr ACCESS_MASK FILE_WRITE_DATA = 0x0002;
inline constexpr ACCESS_MASK FILE_ALL_ACCESS = STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x1FF;

inline constexpr ULONG FILE_SHARE_READ = 0x1;
inline constexpr ULONG FILE_SHARE_WRITE = 0x2;
inline constexpr ULONG FILE_ATTRIBUTE_NORMAL = 0x80;

inline constexpr ULONG FILE_SUPERSEDE = 0;
inline constexpr ULONG FILE_OPEN = 1;
inline constexpr ULONG FILE_CREATE = 2;
inline constexpr ULONG FILE_OPEN_IF = 3;
inline constexpr ULONG FILE_OVERWRITE = 4;
inline constexpr ULONG FILE_OVERWRITE_IF = 5;

inline constexpr ULONG FILE_SYNCHRONOUS_IO_ALERT = 0x10;
inline constexpr ULONG FILE_SYNCHRONOUS_IO_NONALERT = 0x20;
inline constexpr ULONG FILE_NON_DIRECTORY_FILE = 0x40;

inline constexpr ULONG FILE_OPENED = 1;
inline constexpr ULONG FILE_CREATED = 2;
inline constexpr ULONG FILE_OVERWRITTEN = 3;

// Opens or creates a file; ioStatusBlock->Information receives FILE_OPENED / FILE_CREATED /
// FILE_OVERWRITTEN. A name outside "\SystemRoot\", or no system root set: STATUS_OBJECT_PATH_NOT_FOUND;
// a missing file with FILE_OPEN: STATUS_OBJECT_NAME_NOT_FOUND.
NTSTATUS ZwCreateFile(HANDLE* fileHandle, ACCESS_MASK desiredAccess, POBJECT_ATTRIBUTES objectAttributes,
                      PIO_STATUS_BLOCK ioStatusBlock, PLARGE_INTEGER allocationSize, ULONG fileAttributes,
                      ULONG shareAccess, ULONG createDisposition, ULONG createOptions, PVOID eaBuffer, ULONG eaLength);
// Reads up to length bytes at byteOffset (null: the file's current position, which then moves on).
// At or past the end: STATUS_END_OF_FILE with Information 0. Synchronous only (event and APC unused).
NTSTATUS ZwReadFile(HANDLE fileHandle, HANDLE event, PVOID apcRoutine, PVOID apcContext,
                    PIO_STATUS_BLOCK ioStatusBlock, PVOID buffer, ULONG length, PLARGE_INTEGER byteOffset, PULONG key);
// Writes at byteOffset (null: the current position).
NTSTATUS ZwWriteFile(HANDLE fileHandle, HANDLE event, PVOID apcRoutine, PVOID apcContext,
                     PIO_STATUS_BLOCK ioStatusBlock, PVOID buffer, ULONG length, PLARGE_INTEGER byteOffset, PULONG key);

namespace qm::kernel {

// The folder behind "\SystemRoot\"; empty: none (the default, unless QUELLMARK_SYSTEMROOT is set).
void SetSystemRoot(const std::filesystem::path& folder);
std::filesystem::path SystemRoot();

}  // namespace qm::kernel
