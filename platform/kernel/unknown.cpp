#include "platform/kernel/unknown.h"

#include "platform/kernel/sync.h"

NTSTATUS CUnknown::NonDelegatingQueryInterface(REFIID, PVOID* object) {
  if (object) *object = nullptr;
  return STATUS_INVALID_PARAMETER;
}

ULONG CUnknown::NonDelegatingAddRef() { return static_cast<ULONG>(InterlockedIncrement(&m_lRefCount)); }

ULONG CUnknown::NonDelegatingRelease() {
  LONG count = InterlockedDecrement(&m_lRefCount);
  if (count == 0) {
    // Keep the count from going back through zero while the destructor releases what it holds.
    m_lRefCount = 1;
    delete this;
  }
  return static_cast<ULONG>(count);
}

NTSTATUS CUnknown::AnswerInterface(PVOID* object, PUNKNOWN interfacePointer) {
  if (!object) return STATUS_INVALID_PARAMETER;
  *object = interfacePointer;
  interfacePointer->AddRef();
  return STATUS_SUCCESS;
}
