// Creation of the driver's reference-counted pool objects, and the interfaces they answer.
#pragma once

#include <utility>

#include "driver/pointer_list.h"
#include "platform/kernel/wdm.h"

// new (poolType, tag) T(args...) (zeroed, then constructed) holding one reference, or null when the
// allocation fails. The caller gives the reference back through any of the object's interfaces.
template <class T, class... Args>
T* NewCountedObject(POOL_TYPE poolType, ULONG tag, Args&&... args) {
  T* object = new (poolType, tag) T(std::forward<Args>(args)...);
  if (object) object->NonDelegatingAddRef();
  return object;
}

// The interface iid of object with a reference of the caller's, or null (object null included).
template <class I>
I* QueryAs(IUnknown* object, REFIID iid) {
  PVOID out = nullptr;
  return object && NT_SUCCESS(object->QueryInterface(iid, &out)) ? static_cast<I*>(out) : nullptr;
}

// An interface of an object for the length of a scope (its reference given back at the end).
template <class I>
class InterfaceRef {
 public:
  InterfaceRef(IUnknown* object, REFIID iid) {
    PVOID out = nullptr;
    status_ = object ? object->QueryInterface(iid, &out) : STATUS_INVALID_PARAMETER;
    if (NT_SUCCESS(status_) && !out) status_ = STATUS_INVALID_PARAMETER;
    interface_ = NT_SUCCESS(status_) ? static_cast<I*>(out) : nullptr;
  }
  ~InterfaceRef() {
    if (interface_) interface_->Release();
  }
  InterfaceRef(const InterfaceRef&) = delete;
  InterfaceRef& operator=(const InterfaceRef&) = delete;
  I* operator->() const { return interface_; }
  I* get() const { return interface_; }
  explicit operator bool() const { return interface_ != nullptr; }
  // The query's status (STATUS_INVALID_PARAMETER for no object).
  NTSTATUS Status() const { return status_; }

 private:
  I* interface_ = nullptr;
  NTSTATUS status_;
};

// Appends a counted item (an interface pointer) with a reference of the list's own;
// STATUS_INSUFFICIENT_RESOURCES (no reference kept) when the list cannot grow.
inline NTSTATUS AddCountedItem(CPointerList* list, IUnknown* item) {
  if (!item) return STATUS_INVALID_PARAMETER;
  if (!list) return STATUS_UNSUCCESSFUL;
  item->AddRef();
  if (list->AddTail(item)) return STATUS_SUCCESS;
  item->Release();
  return STATUS_INSUFFICIENT_RESOURCES;
}
