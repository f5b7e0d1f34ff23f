// Shared between the port-class stand-in's sources only: the filters and pins that files opened on
// a subdevice stand for, and the dispatch of their property and event requests.
#pragma once

#include <memory>
#include <span>

#include "platform/portcls/host.h"
#include "platform/portcls/port_internal.h"

namespace qm::portcls {

inline constexpr ULONG kFilterTag = PoolTag("PcFl");
inline constexpr ULONG kPinTag = PoolTag("PcPn");
inline constexpr ULONG kRequestTag = PoolTag("PcRq");

class KsFilter;
class KsPin;

// A filter or a pin.
class KsObject : public CUnknown {
 public:
  KsObject() : CUnknown(nullptr) {}
  virtual KsFilter* Filter() = 0;
  virtual KsPin* Pin() { return nullptr; }
  // What closing its file does (passive level); the last reference then frees the object.
  virtual void Close() = 0;
};

// One filter opened on a registered subdevice: it holds the subdevice's port (so the subdevice's
// filter works on after it is unregistered), the pins' instance counts and the events enabled
// through it.
class KsFilter : public KsObject {
 public:
  // Holds a reference to the port.
  explicit KsFilter(CPortBase* port);
  // Releases the port.
  ~KsFilter() override;

  KsFilter* Filter() override { return this; }
  // Disables the events still enabled (the pins may hold the filter on).
  void Close() override;
  CPortBase* Port() const { return m_pPort; }
  const PCFILTER_DESCRIPTOR* Descriptor() const { return m_pPort->Descriptor(); }
  // The pin-instance counts of this filter; false when out of memory.
  bool Init();

  // Counts one more instance of the pin against the filter's and the port's limits.
  NTSTATUS ClaimInstance(ULONG pinId);
  void ReleaseInstance(ULONG pinId);
  ULONG Instances(ULONG pinId) const;

  // --- Events ---
  NTSTATUS EnableEvent(KsPin* pin, std::span<const uint8_t> event, PKSEVENTDATA data, PIRP irp);
  NTSTATUS DisableEvent(PKSEVENTDATA data, PIRP irp);

 private:
  // Calls the event's handler with the verb; the record's item must be set.
  NTSTATUS CallEventHandler(EventRecord* record, KsPin* pin, ULONG verb, PIRP irp);
  void FreeEvent(EventRecord* record);

  CPortBase* m_pPort;
  ULONG* m_pInstances = nullptr;  // per pin, non-paged "PcFl"
  KSPIN_LOCK m_Lock = 0;
  LIST_ENTRY m_Events{&m_Events, &m_Events};  // EventRecord::owner
};

// One pin instance of a wave-cyclic filter: the miniport's stream and its buffer, the KS state,
// and the pump that keeps the buffer filled from a source (render) or drained into a sink (capture)
// whenever the stream notifies the port.
class KsPin : public KsObject, public IServiceSink {
 public:
  KsPin(KsFilter* filter, ULONG pinId);
  // Releases the filter.
  ~KsPin() override;
  DECLARE_STD_UNKNOWN()

  KsFilter* Filter() override { return m_pFilter; }
  KsPin* Pin() override { return this; }
  // Steps the stream down to KSSTATE_STOP, leaves the service group and releases the stream, its
  // channel and group, and the pin's instance.
  void Close() override;
  ULONG PinId() const { return m_ulPinId; }
  PMINIPORTWAVECYCLICSTREAM Stream() const { return m_pStream; }
  // Creates the miniport's stream: for a client's range, with the format intersected from it and the
  // pin's ranges; exact, with the client's own data format, which must lie within one of them.
  NTSTATUS Init(const KSDATAFORMAT* request, bool exact);

  KSSTATE State() const { return m_State; }
  // Moves the stream one state at a time towards state; stops at the first failure.
  NTSTATUS SetState(KSSTATE state);
  const WAVEFORMATEXTENSIBLE& Format() const { return m_Format; }

  // IServiceSink: the stream's notification.
  void RequestService() override;

  void SetSource(std::shared_ptr<WaveSource> source);
  void SetSink(std::shared_ptr<WaveSink> sink);
  void SetLead(ULONG milliseconds);
  PinStatistics Statistics();

 private:
  // Moves data between the cyclic buffer and the source or sink up to the stream's position.
  void PumpLocked();
  void RestartPumpLocked();

  KsFilter* m_pFilter;
  ULONG m_ulPinId;
  bool m_bCapture = false;
  bool m_bClaimed = false;
  PMINIPORTWAVECYCLICSTREAM m_pStream = nullptr;
  PDMACHANNEL m_pDma = nullptr;
  PSERVICEGROUP m_pServiceGroup = nullptr;
  KSSTATE m_State = KSSTATE_STOP;
  WAVEFORMATEXTENSIBLE m_Format{};

  // --- The pump, under m_PumpLock ---
  KSPIN_LOCK m_PumpLock = 0;
  bool m_bRunning = false;
  UCHAR* m_pScratch = nullptr;  // kScratchBytes, non-paged "PcPn"
  ULONG m_ulLeadMs = 10;
  ULONG m_ulLastPosition = 0;
  ULONGLONG m_ullDevice = 0;    // bytes the device has reached
  ULONGLONG m_ullPumped = 0;    // bytes written ahead (render) or read behind (capture)
  PinStatistics m_Statistics{};
  std::shared_ptr<WaveSource> m_Source;
  std::shared_ptr<WaveSink> m_Sink;
};

// Calls the handler of a property item over captured copies of the request's instance and value;
// own: port-class's own handler (its item's Handler is unused) or null for the miniport's.
using OwnPropertyHandler = NTSTATUS (*)(KsFilter* filter, KsPin* pin, PCPROPERTY_REQUEST* request);
KsReply DispatchProperty(KsFilter* filter, KsPin* pin, std::span<const uint8_t> property, std::span<uint8_t> value,
                         PIRP irp);

// Port-class's own property items: the pin set on filters, the connection set on pins.
const PCPROPERTY_ITEM* FindOwnProperty(bool onPin, const GUID& set, ULONG id, OwnPropertyHandler* handler);
// The format of the pin's first range that intersects the client's range (miniport's
// DataRangeIntersection); a pool block (kRequestTag) the caller frees, or the failure.
NTSTATUS IntersectPin(CPortBase* port, ULONG pinId, const KSDATARANGE* clientRange, PKSDATAFORMAT* format);

}  // namespace qm::portcls
