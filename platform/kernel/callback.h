// Callback objects: named meeting points ("\Callback\AudioHalAddr%p") through which driver objects
// find each other. Objects are reference counted by the object manager (ObDereferenceObject).
#pragma once

#include "platform/kernel/nt_types.h"
#include "platform/kernel/objects.h"

struct CALLBACK_OBJECT;
using PCALLBACK_OBJECT = CALLBACK_OBJECT*;
using CALLBACK_FUNCTION = void(PVOID callbackContext, PVOID argument1, PVOID argument2);
using PCALLBACK_FUNCTION = CALLBACK_FUNCTION*;

// Opens the named callback object, or creates it when create is TRUE; *callbackObject receives it
// with a reference. No name: STATUS_INVALID_PARAMETER; missing and not created: STATUS_OBJECT_NAME_NOT_FOUND.
// Only a permanent object (OBJ_PERMANENT) can be opened again by its name: a temporary one leaves
// the namespace at once (no handle stays open) and lives only as long as its references.
NTSTATUS ExCreateCallback(PCALLBACK_OBJECT* callbackObject, POBJECT_ATTRIBUTES objectAttributes, BOOLEAN create,
                          BOOLEAN allowMultipleCallbacks);
// Adds a function; returns the registration (null when out of memory, or when the object allows one
// registration and has it). The registration holds a reference to the object.
PVOID ExRegisterCallback(PCALLBACK_OBJECT callbackObject, PCALLBACK_FUNCTION callbackFunction, PVOID callbackContext);
// Removes a registration; returns once its function is no longer running (from inside that function
// it is a bug check).
void ExUnregisterCallback(PVOID callbackRegistration);
// Calls every registered function, in registration order, on the calling thread at its IRQL
// (at most DISPATCH_LEVEL).
void ExNotifyCallback(PVOID callbackObject, PVOID argument1, PVOID argument2);
