// The shared one-line implementations of interface operations that a class does not implement.
// Each Part says which of its operations are stubs; the operation returns the stub's result.
#pragma once

#include "platform/kernel/wdm.h"

// STATUS_SUCCESS, nothing else; callable at dispatch level.
NTSTATUS StubSuccess();
// STATUS_SUCCESS from pageable code (passive or APC level).
NTSTATUS StubSuccessPaged();
// STATUS_NOT_IMPLEMENTED; callable at dispatch level.
NTSTATUS StubNotImplemented();
// STATUS_NOT_IMPLEMENTED from pageable code.
NTSTATUS StubNotImplementedPaged();
// STATUS_UNSUCCESSFUL.
NTSTATUS StubUnsuccessful();
