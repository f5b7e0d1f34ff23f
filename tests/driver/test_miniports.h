// Small topology and wave miniports for the engine's subdevice tests: what port-class needs of
// them (a checked filter descriptor) and what the engine asks through IMiniportInfo.
#pragma once

#include <array>

#include "driver/adapter_common.h"
#include "driver/miniport_info.h"
#include "driver/stream_engine.h"

namespace qm::driver_test {

// A zero-initialised data range shared by every pin of every TestFilter. g_analogRanges is the
// one-entry list that each pin points at, so every pin reports exactly one range.
inline KSDATARANGE g_analogRange{};
inline PKSDATARANGE g_analogRanges[] = {&g_analogRange};

// A filter of `pins` bridge-style pins connected straight through (0 → 1, 2 → 3 …), no nodes.
struct TestFilter {
  // pinCount must be at most 8, the size of pins. Its pairs then fit the four connection slots.
  explicit TestFilter(ULONG pinCount) {
    for (ULONG i = 0; i < pinCount; ++i) {
      pins[i].KsPinDescriptor.DataRangesCount = 1;
      pins[i].KsPinDescriptor.DataRanges = g_analogRanges;
      // Even pins flow in and odd pins flow out, so each in-pin is followed by its out-pin.
      pins[i].KsPinDescriptor.DataFlow = i % 2 ? KSPIN_DATAFLOW_OUT : KSPIN_DATAFLOW_IN;
    }
    // Each even pin i is joined at filter level to pin i + 1. For pinCount 8 this gives 0→1, 2→3,
    // 4→5 and 6→7 in slots 0 to 3. With an odd count, the last pin is left unconnected.
    for (ULONG i = 0; i + 1 < pinCount; i += 2) connections[i / 2] = {PCFILTER_NODE, i, PCFILTER_NODE, i + 1};
    // The descriptor points into this object's own pins and connections arrays, so a TestFilter
    // has to stay where it was built. Its fields are: version 0, no automation table, pinCount
    // pins, zero nodes, pinCount / 2 connections and no categories.
    descriptor = {0, nullptr, sizeof(PCPIN_DESCRIPTOR), pinCount, pins.data(), sizeof(PCNODE_DESCRIPTOR), 0, nullptr,
                  pinCount / 2, connections.data(), 0, nullptr};
  }
  std::array<PCPIN_DESCRIPTOR, 8> pins{};
  std::array<PCCONNECTION_DESCRIPTOR, 4> connections{};
  PCFILTER_DESCRIPTOR descriptor{};
};

// The topology miniport: bridge ids map to pins by a table (id i → pin i by default).
class CTestTopologyMiniport : public IMiniportTopology, public IMiniportInfo, public CUnknown {
 public:
  // Eight pins, so MapBridgePin accepts bridge ids 0 to 7.
  explicit CTestTopologyMiniport(PUNKNOWN outer) : CUnknown(outer), filter(8) {}
  DECLARE_STD_UNKNOWN()
  NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* out) override {
    *out = &filter.descriptor;
    return STATUS_SUCCESS;
  }
  NTSTATUS DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) override {
    return STATUS_NOT_IMPLEMENTED;
  }
  NTSTATUS Init(PUNKNOWN, PRESOURCELIST, PPORTTOPOLOGY) override { return STATUS_SUCCESS; }
  // The id is returned unchanged, which maps id i to pin i. The last accepted id is recorded in
  // mapped. A null pointer or an id of 8 or more fails and leaves mapped untouched.
  NTSTATUS MapBridgePin(PULONG value) override {
    if (!value || *value >= 8) return STATUS_UNSUCCESSFUL;
    mapped = *value;
    return STATUS_SUCCESS;
  }
  NTSTATUS GetSubdeviceName(PCWSTR* name) override {
    if (!name) return STATUS_INVALID_PARAMETER;
    *name = u"Topology";
    return STATUS_SUCCESS;
  }
  TestFilter filter;
  // Stays all ones until MapBridgePin succeeds, so a test can tell whether a mapping was ever
  // asked for.
  ULONG mapped = 0xFFFFFFFF;
};

// IUnknown, IMiniport and IMiniportTopology all answer with the IMiniportTopology base, so they
// share one pointer. IMiniportInfo answers with its own base. Any other id falls through to
// CUnknown.
inline NTSTATUS CTestTopologyMiniport::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  if (IsEqualGUIDAligned(iid, IID_IUnknown) || IsEqualGUIDAligned(iid, IID_IMiniport) ||
      IsEqualGUIDAligned(iid, IID_IMiniportTopology))
    return AnswerInterface(object, static_cast<IMiniportTopology*>(this));
  if (IsEqualGUIDAligned(iid, IID_IMiniportInfo)) return AnswerInterface(object, static_cast<IMiniportInfo*>(this));
  return CUnknown::NonDelegatingQueryInterface(iid, object);
}

// The wave miniport of one engine: named after the engine, bridge pin 1, its bridge terminal id
// taken from the engine's streaming terminal.
class CTestWaveMiniport : public IMiniportWaveCyclic, public IMiniportInfo, public CUnknown {
 public:
  // Two pins, 0 in and 1 out, joined by one connection.
  CTestWaveMiniport(PUNKNOWN outer, ULONG engineIndex) : CUnknown(outer), filter(2), index(engineIndex) {}
  // destroyed is shared by all instances and counts destructions, so tests can check that engine
  // miniports are released.
  ~CTestWaveMiniport() override { ++destroyed; }
  DECLARE_STD_UNKNOWN()
  NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* out) override {
    *out = &filter.descriptor;
    return STATUS_SUCCESS;
  }
  NTSTATUS DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) override {
    return STATUS_NOT_IMPLEMENTED;
  }
  // The steps run in order: query the adapter for IAdapterCommon, fetch engine number index, copy
  // its name, then scan its nodes. The scan keeps the id of the last node whose kind is 1 for a
  // nonzero direction, or 0 otherwise. The first failing step ends the work, and its status is
  // returned. The IAdapterCommon reference is released on every path past the query.
  NTSTATUS Init(PUNKNOWN adapter, PRESOURCELIST, PPORTWAVECYCLIC) override {
    PVOID out = nullptr;
    if (!adapter || !NT_SUCCESS(adapter->QueryInterface(IID_IAdapterCommon, &out))) return STATUS_INVALID_PARAMETER;
    auto* common = static_cast<PADAPTERCOMMON>(out);
    PSTREAMENGINE engine = nullptr;
    NTSTATUS status = common->GetStreamEngine(index, &engine);
    // Passes the buffer's size in bytes, which is 102 for 51 WCHARs.
    if (NT_SUCCESS(status)) status = engine->GetName(name, sizeof name);
    for (ULONG n = 0; NT_SUCCESS(status) && n < engine->GetNodeCount(); ++n) {
      PTOPONODE node = nullptr;
      engine->GetNode(n, &node);
      if (node->GetKind() == (engine->GetDirection() ? 1u : 0u)) bridgeId = node->GetId();
    }
    common->Release();
    return status;
  }
  NTSTATUS NewStream(IMiniportWaveCyclicStream**, PUNKNOWN, POOL_TYPE, ULONG, BOOLEAN, PKSDATAFORMAT, IDmaChannel**,
                     IServiceGroup**) override {
    return STATUS_NOT_IMPLEMENTED;
  }
  // Reports what Init found. This is 0 if Init never ran or no node matched.
  NTSTATUS MapBridgePin(PULONG value) override {
    *value = bridgeId;
    return STATUS_SUCCESS;
  }
  NTSTATUS GetSubdeviceName(PCWSTR* out) override {
    if (!out) return STATUS_INVALID_PARAMETER;
    *out = name;
    return STATUS_SUCCESS;
  }
  TestFilter filter;
  ULONG index;
  ULONG bridgeId = 0;
  // Zeroed, so the subdevice name reads as an empty string until Init copies the engine's name.
  WCHAR name[51] = {};
  static inline int destroyed = 0;
};

inline NTSTATUS CTestWaveMiniport::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  if (IsEqualGUIDAligned(iid, IID_IUnknown) || IsEqualGUIDAligned(iid, IID_IMiniport) ||
      IsEqualGUIDAligned(iid, IID_IMiniportWaveCyclic))
    return AnswerInterface(object, static_cast<IMiniportWaveCyclic*>(this));
  if (IsEqualGUIDAligned(iid, IID_IMiniportInfo)) return AnswerInterface(object, static_cast<IMiniportInfo*>(this));
  return CUnknown::NonDelegatingQueryInterface(iid, object);
}

// The engines' miniport creator.
inline NTSTATUS CreateTestWaveMiniport(PUNKNOWN* unknown, REFCLSID, PUNKNOWN outer, POOL_TYPE poolType,
                                       ULONG engineIndex) {
  // A failed pool allocation returns null and is reported as insufficient resources. Otherwise the
  // caller's pointer comes from the IUnknown query, which answers with the IMiniportWaveCyclic
  // base.
  auto* miniport = new (poolType, PoolTag("WAVC")) CTestWaveMiniport(outer, engineIndex);
  if (!miniport) return STATUS_INSUFFICIENT_RESOURCES;
  return miniport->NonDelegatingQueryInterface(IID_IUnknown, reinterpret_cast<PVOID*>(unknown));
}

}  // namespace qm::driver_test
