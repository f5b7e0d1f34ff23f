// The object manager: reference-counted kernel objects (threads, callback objects, registry keys,
// files) with optional names, handles to them, and a report of the objects still alive.
// A named object is found by its name while a handle to it is open; a permanent one (OBJ_PERMANENT)
// also without handles and references: the namespace holds it until ZwMakeTemporaryObject.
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

// An object type (compared by address).
struct OBJECT_TYPE {
  const char* Name;
};
using POBJECT_TYPE = OBJECT_TYPE*;
extern POBJECT_TYPE* PsThreadType;
extern POBJECT_TYPE* ExCallbackObjectType;

struct OBJECT_HANDLE_INFORMATION {
  ULONG HandleAttributes;
  ACCESS_MASK GrantedAccess;
};

// Adds a reference to an object of the object manager (anything else is a bug check).
void ObReferenceObject(PVOID object);
// Drops a reference; the object goes away with the last one.
void ObDereferenceObject(PVOID object);
// The handle's object with a reference of its own; STATUS_INVALID_HANDLE for a closed or unknown
// handle, STATUS_OBJECT_TYPE_MISMATCH when objectType is given and differs.
NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK desiredAccess, POBJECT_TYPE objectType,
                                   CCHAR accessMode, PVOID* object, OBJECT_HANDLE_INFORMATION* handleInformation);
// Closes any kernel handle (thread, registry key, file); STATUS_INVALID_HANDLE when not open.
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
// A new handle that holds a reference to the object.
HANDLE ObjectCreateHandle(void* body);
// The object behind a handle without a new reference (valid while the handle is open); null when
// the handle is not open or the type differs.
void* ObjectFromHandle(HANDLE handle, POBJECT_TYPE type);
// The current reference count, 0 when not an object.
LONG ObjectReferenceCount(const void* body);

// One line per object still alive ("Callback '\Callback\X' refs 2", with "permanent" when it
// is); empty when none.
std::string LiveObjectReport();
size_t LiveObjectCount();
size_t OpenHandleCount();

}  // namespace qm::kernel
