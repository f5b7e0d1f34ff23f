// Service groups: the sinks a stream's notification reaches (the pins' pumps).
#include "platform/portcls/port_internal.h"

namespace qm::portcls {
namespace {

constexpr ULONG kServiceGroupTag = PoolTag("PcSg");
constexpr ULONG kMaxMembers = 16;

// Members sit in a fixed array guarded by a spin lock, so the group can be serviced at
// DISPATCH_LEVEL. A timer and a DPC provide the delayed service; the DPC gets this object as its
// context.
class CServiceGroup : public IServiceGroup, public CUnknown {
 public:
  explicit CServiceGroup(PUNKNOWN outerUnknown) : CUnknown(outerUnknown) {
    KeInitializeSpinLock(&m_Lock);
    KeInitializeDpc(&m_Dpc, DelayedService, this);
    KeInitializeTimer(&m_Timer);
  }
  // The timer and any queued DPC are cancelled before the members are released. Queued DPCs are
  // flushed only when a timer was ever set and the caller runs at PASSIVE_LEVEL.
  ~CServiceGroup() override {
    CancelDelayedService();
    // A delayed service may be running on the DPC thread; it holds no reference of its own.
    if (m_bTimerUsed && KeGetCurrentIrql() == PASSIVE_LEVEL) KeFlushQueuedDpcs();
    for (ULONG i = 0; i < m_ulCount; ++i) m_Members[i]->Release();
  }
  DECLARE_STD_UNKNOWN()

  void RequestService() override {
    // The members are called without the group's lock (a member may leave the group meanwhile).
    PSERVICESINK members[kMaxMembers];
    ULONG count = 0;
    KIRQL oldIrql;
    KeAcquireSpinLock(&m_Lock, &oldIrql);
    // Each member is copied and AddRef'd under the lock. A member removed during its own
    // RequestService call therefore stays alive until it is released below.
    for (; count < m_ulCount; ++count) {
      members[count] = m_Members[count];
      members[count]->AddRef();
    }
    KeReleaseSpinLock(&m_Lock, oldIrql);
    for (ULONG i = 0; i < count; ++i) {
      members[i]->RequestService();
      members[i]->Release();
    }
  }
  // Duplicates are not checked: a sink added twice holds two references and is serviced twice per
  // request. A seventeenth member is refused.
  NTSTATUS AddMember(PSERVICESINK serviceSink) override {
    if (!serviceSink) return STATUS_INVALID_PARAMETER;
    KIRQL oldIrql;
    KeAcquireSpinLock(&m_Lock, &oldIrql);
    const bool room = m_ulCount < kMaxMembers;
    if (room) {
      serviceSink->AddRef();
      m_Members[m_ulCount++] = serviceSink;
    }
    KeReleaseSpinLock(&m_Lock, oldIrql);
    return room ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
  }
  void RemoveMember(PSERVICESINK serviceSink) override {
    PSERVICESINK removed = nullptr;
    KIRQL oldIrql;
    KeAcquireSpinLock(&m_Lock, &oldIrql);
    for (ULONG i = 0; i < m_ulCount; ++i) {
      if (m_Members[i] != serviceSink) continue;
      removed = m_Members[i];
      // Later members shift down one slot, which keeps the join order that RequestService follows.
      // Only the first match is removed.
      for (ULONG j = i + 1; j < m_ulCount; ++j) m_Members[j - 1] = m_Members[j];
      --m_ulCount;
      break;
    }
    KeReleaseSpinLock(&m_Lock, oldIrql);
    // The release happens after the lock is dropped, so a final release never runs under the spin
    // lock.
    if (removed) removed->Release();
  }
  void SupportDelayedService() override { m_bDelayed = true; }
  void RequestDelayedService(ULONGLONG delay) override {
    LARGE_INTEGER due;
    // The value is reinterpreted as signed, so ULONGLONG(-10000) becomes a relative due time of 1
    // ms.
    due.QuadPart = static_cast<LONGLONG>(delay);
    // This flag tells the destructor whether a DPC flush may be needed.
    m_bTimerUsed = true;
    KeSetTimer(&m_Timer, due, &m_Dpc);
  }
  void CancelDelayedService() override {
    KeCancelTimer(&m_Timer);
    KeRemoveQueueDpc(&m_Dpc);
  }

 private:
  static void DelayedService(PKDPC, PVOID context, PVOID, PVOID) { static_cast<CServiceGroup*>(context)->RequestService(); }

  KSPIN_LOCK m_Lock = 0;
  PSERVICESINK m_Members[kMaxMembers] = {};
  ULONG m_ulCount = 0;
  bool m_bDelayed = false;
  bool m_bTimerUsed = false;
  KTIMER m_Timer{};
  KDPC m_Dpc{};
};

NTSTATUS CServiceGroup::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  if (IsEqualGUIDAligned(iid, IID_IUnknown) || IsEqualGUIDAligned(iid, IID_IServiceSink) ||
      IsEqualGUIDAligned(iid, IID_IServiceGroup))
    return AnswerInterface(object, static_cast<IServiceGroup*>(this));
  return CUnknown::NonDelegatingQueryInterface(iid, object);
}

}  // namespace
}  // namespace qm::portcls

NTSTATUS PcNewServiceGroup(PSERVICEGROUP* outServiceGroup, PUNKNOWN outerUnknown) {
  if (!outServiceGroup) return STATUS_INVALID_PARAMETER;
  *outServiceGroup = nullptr;
  // Nonpaged pool is used because the lock, timer and DPC are touched at DISPATCH_LEVEL.
  auto* group = new (NonPagedPool, qm::portcls::kServiceGroupTag) qm::portcls::CServiceGroup(outerUnknown);
  if (!group) return STATUS_INSUFFICIENT_RESOURCES;
  // The caller's pointer was set to null earlier, so it stays null on any failure.
  return group->NonDelegatingQueryInterface(IID_IServiceGroup, reinterpret_cast<PVOID*>(outServiceGroup));
}
