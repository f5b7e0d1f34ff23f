// The kernel's IUnknown and the port-class library's CUnknown: the base of every reference-counted
// driver object. An object implements one or more interfaces (each derived from IUnknown) and
// answers them by GUID from NonDelegatingQueryInterface; QueryInterface, AddRef and Release of every
// interface forward to the outer unknown (the object itself unless it is aggregated).
#pragma once

#include "platform/kernel/nt_types.h"
#include "platform/kernel/pool.h"

// The identifier the driver and port-class use for IUnknown:
// {00000000-0000-0000-0000-C00000000046}, in memory ten zero bytes, 0xC0, four zero bytes, 0x46.
inline constexpr GUID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x46}};

class IUnknown {
 public:
  // Stores the interface with a reference and returns STATUS_SUCCESS, or stores null and fails.
  virtual NTSTATUS QueryInterface(REFIID iid, PVOID* object) = 0;
  // Returns the new count.
  virtual ULONG AddRef() = 0;
  // Returns the new count; the object is gone at zero.
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;  // objects go away through Release only
};
using PUNKNOWN = IUnknown*;

class INonDelegatingUnknown {
 public:
  virtual NTSTATUS NonDelegatingQueryInterface(REFIID iid, PVOID* object) = 0;
  virtual ULONG NonDelegatingAddRef() = 0;
  virtual ULONG NonDelegatingRelease() = 0;

 protected:
  ~INonDelegatingUnknown() = default;
};
using PNONDELEGATINGUNKNOWN = INonDelegatingUnknown*;

// Base of reference-counted pool objects: created by `new (poolType, tag) CClass(outerUnknown)`
// (zeroed, null on failure) with a count of 0; the creator takes the one reference it hands out.
class CUnknown : public INonDelegatingUnknown, public qm::kernel::PoolObject {
 public:
  // outerUnknown null: the object is its own outer unknown.
  explicit CUnknown(PUNKNOWN outerUnknown) : m_pUnknownOuter(outerUnknown) {}
  virtual ~CUnknown() = default;
  CUnknown(const CUnknown&) = delete;
  CUnknown& operator=(const CUnknown&) = delete;

  // The base answers nothing: stores null (when object is not null) and returns STATUS_INVALID_PARAMETER.
  NTSTATUS NonDelegatingQueryInterface(REFIID iid, PVOID* object) override;
  // Interlocked; returns the new count.
  ULONG NonDelegatingAddRef() override;
  // Interlocked; deletes the object (returning it to the pool) when the count reaches zero.
  ULONG NonDelegatingRelease() override;

  // The reference count as it is now (for tests and reports).
  LONG ReferenceCount() const { return __atomic_load_n(&m_lRefCount, __ATOMIC_SEQ_CST); }

 protected:
  // Stores the interface pointer in *object with a reference through it; STATUS_SUCCESS.
  // A derived NonDelegatingQueryInterface answers with it and ends with the base's answer.
  static NTSTATUS AnswerInterface(PVOID* object, PUNKNOWN interfacePointer);

  // The forwarding that DECLARE_STD_UNKNOWN puts into every interface of the class.
  NTSTATUS OuterQueryInterface(REFIID iid, PVOID* object) {
    return m_pUnknownOuter ? m_pUnknownOuter->QueryInterface(iid, object) : NonDelegatingQueryInterface(iid, object);
  }
  ULONG OuterAddRef() { return m_pUnknownOuter ? m_pUnknownOuter->AddRef() : NonDelegatingAddRef(); }
  ULONG OuterRelease() { return m_pUnknownOuter ? m_pUnknownOuter->Release() : NonDelegatingRelease(); }

  LONG m_lRefCount = 0;
  PUNKNOWN m_pUnknownOuter;
};

// In a class derived from CUnknown and its interfaces: declares NonDelegatingQueryInterface and
// forwards every interface's IUnknown operations to the outer unknown.
#define DECLARE_STD_UNKNOWN()                                                        \
  NTSTATUS NonDelegatingQueryInterface(REFIID iid, PVOID* object) override;          \
  NTSTATUS QueryInterface(REFIID iid, PVOID* object) override {                      \
    return OuterQueryInterface(iid, object);                                         \
  }                                                                                  \
  ULONG AddRef() override { return OuterAddRef(); }                                  \
  ULONG Release() override { return OuterRelease(); }
