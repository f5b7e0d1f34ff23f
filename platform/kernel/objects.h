// The object manager: reference-counted kernel objects (threads, callback objects, registry keys,
// files, devices, events, processes) with optional names, handles to them, and a report of the
// objects still alive. A named object is found by its name while a handle to it is open; a
// permanent one (OBJ_PERMANENT) also without handles and references: the namespace holds it until
// ZwMakeTemporaryObject. Kernel handles (OBJ_KERNEL_HANDLE, what the kernel's own calls create) live
// in one table and carry all access; user handles live in their process's table with the access
// granted when they were made, and only they can be used from user mode.
#pragma once

#include <string>
#include <string_view>

#include "platform/kernel/nt_types.h"

// What a name-based call works on.
struct OBJECT_ATTRIBUTES {
  ULONG Length;
  HANDLE RootDirectory;
  PUNICODE_STRING ObjectName;
  ULONG Attributes;
  PVOID SecurityDescriptor;
  PVOID SecurityQualityOfService;
};
using POBJECT_ATTRIBUTES = OBJECT_ATTRIBUTES*;

inline constexpr ULONG OBJ_INHERIT = 0x00000002;
inline constexpr ULONG OBJ_PERMANENT = 0x00000010;
inline constexpr ULONG OBJ_CASE_INSENSITIVE = 0x00000040;
inline constexpr ULONG OBJ_OPENIF = 0x00000080;
inline constexpr ULONG OBJ_KERNEL_HANDLE = 0x00000200;

inline void InitializeObjectAttributes(POBJECT_ATTRIBUTES attributes, PUNICODE_STRING name, ULONG flags,
                                       HANDLE root, PVOID securityDescriptor) {
  attributes->Length = sizeof(OBJECT_ATTRIBUTES);
  attributes->RootDirectory = root;
  attributes->ObjectName = name;
  attributes->Attributes = flags;
  attributes->SecurityDescriptor = securityDescriptor;
  attributes->SecurityQualityOfService = nullptr;
}

struct EPROCESS;
using PEPROCESS = EPROCESS*;

// An object type (compared by address).
struct OBJECT_TYPE {
  const char* Name;
  // Runs after a handle to an object of the type was closed, in the closing process, with the
  // number of handles to the object still open (null: nothing to do).
  void (*CloseProcedure)(void* body, PEPROCESS process, ULONG handlesLeft) = nullptr;
};
using POBJECT_TYPE = OBJECT_TYPE*;
extern POBJECT_TYPE* PsThreadType;
extern POBJECT_TYPE* ExCallbackObjectType;
extern POBJECT_TYPE* ExEventObjectType;  // a KEVENT made for a user process (qm::kernel::CreateUserEvent)

// Access rights the driver asks for.
inline constexpr ACCESS_MASK DELETE = 0x00010000;
inline constexpr ACCESS_MASK READ_CONTROL = 0x00020000;
inline constexpr ACCESS_MASK SYNCHRONIZE = 0x00100000;
inline constexpr ACCESS_MASK STANDARD_RIGHTS_REQUIRED = 0x000F0000;
inline constexpr ACCESS_MASK GENERIC_READ = 0x80000000;
inline constexpr ACCESS_MASK GENERIC_WRITE = 0x40000000;
inline constexpr ACCESS_MASK GENERIC_ALL = 0x10000000;
inline constexpr ACCESS_MASK EVENT_QUERY_STATE = 0x0001;
inline constexpr ACCESS_MASK EVENT_MODIFY_STATE = 0x0002;
inline constexpr ACCESS_MASK EVENT_ALL_ACCESS = STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x3;

struct OBJECT_HANDLE_INFORMATION {
  ULONG HandleAttributes;
  ACCESS_MASK GrantedAccess;
};

// Adds a reference to an object of the object manager (anything else is a bug check).
void ObReferenceObject(PVOID object);
// Drops a reference; the object goes away with the last one.
void ObDereferenceObject(PVOID object);
// The handle's object with a reference of its own. The handle is a kernel handle or one of the
// current process's; from user mode (accessMode UserMode) only the current process's, and it must
// grant every right in desiredAccess. STATUS_INVALID_HANDLE for a closed, unknown or (from user mode)
// kernel handle; STATUS_OBJECT_TYPE_MISMATCH when objectType is given and differs; STATUS_ACCESS_DENIED.
// handleInformation receives the handle's granted access.
NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK desiredAccess, POBJECT_TYPE objectType,
                                   CCHAR accessMode, PVOID* object, OBJECT_HANDLE_INFORMATION* handleInformation);
// Closes a kernel handle or one of the current process's; STATUS_INVALID_HANDLE when not open.
NTSTATUS ZwClose(HANDLE handle);
// Makes the object temporary: it leaves the namespace once no handle to it is open and goes away
// with its last reference. Nothing changes for an object that is temporary already.
NTSTATUS ZwMakeTemporaryObject(HANDLE handle);
void ObMakeTemporaryObject(PVOID object);

namespace qm::kernel {

using ObjectDestroy = void (*)(void* body);

// Registers body as an object of the type with one reference; destroy runs after the last one.
// attributes: OBJ_PERMANENT keeps a named object in the namespace (with a reference of its own).
void ObjectCreate(void* body, POBJECT_TYPE type, std::u16string_view name, ObjectDestroy destroy,
                  ULONG attributes = 0);
// The object of the type with that name (case-blind) that the namespace still holds, with a
// reference; null when none.
void* ObjectLookup(POBJECT_TYPE type, std::u16string_view name);
// A new kernel handle that holds a reference to the object.
HANDLE ObjectCreateHandle(void* body);
// A new handle in the process's table (values fit in 32 bits) granting access; holds a reference.
HANDLE ObjectCreateUserHandle(void* body, PEPROCESS process, ACCESS_MASK grantedAccess);
// Closes a handle of the process (or a kernel handle); the type's close procedure runs in that
// process. STATUS_INVALID_HANDLE when not open.
NTSTATUS ObjectCloseHandle(PEPROCESS process, HANDLE handle);
// Closes every handle of the process, newest first.
void ObjectCloseProcessHandles(PEPROCESS process);
// The object behind a kernel handle or one of the current process's, without a new reference
// (valid while the handle is open); null when the handle is not open or the type differs.
void* ObjectFromHandle(HANDLE handle, POBJECT_TYPE type);
// The current reference count, 0 when not an object.
LONG ObjectReferenceCount(const void* body);

// One line per object still alive ("Callback '\Callback\X' refs 2", with "permanent" when it
// is); empty when none.
std::string LiveObjectReport();
size_t LiveObjectCount();
size_t OpenHandleCount();

}  // namespace qm::kernel
