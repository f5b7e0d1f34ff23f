/*
 * Bodies of the shared stub operations; each returns a fixed status and reads or changes no state.
 */
#include "driver/stubs.h"

NTSTATUS StubSuccess() { return STATUS_SUCCESS; }

NTSTATUS StubSuccessPaged() {
  // PAGED_CODE only asserts the IRQL; the returned status never depends on it.
  PAGED_CODE();
  return STATUS_SUCCESS;
}

NTSTATUS StubNotImplemented() { return STATUS_NOT_IMPLEMENTED; }

NTSTATUS StubNotImplementedPaged() {
  PAGED_CODE();
  return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS StubUnsuccessful() { return STATUS_UNSUCCESSFUL; }
