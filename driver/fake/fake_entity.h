// A scriptable stand-in for the device-side entities (feature unit, terminal, selector, clock), for
// the tests and the driver host; never part of the driver. It answers the control interfaces the
// device-backed nodes call, keeps the device's state, records every change it is asked for, and
// fails any operation or refuses any interface on request.
#pragma once

#include <map>
#include <vector>

#include "driver/feature_unit.h"
#include "driver/topo_node.h"

inline constexpr ULONG FAKE_ENTITY_TAG = PoolTag("FkEn");

// The operations a test can make fail.
enum class FakeOp {
  GetSwitch,
  SetSwitch,
  GetLevel,
  SetLevel,
  GetRange,
  GetControlChannelCount,
  GetTerminalType,
  GetTerminalTypeCount,
  GetTerminalTypes,
  SelectTerminalType,
  GetJackCount,
  GetJacks,
  GetSelected,
  Select,
  GetInputCount,
  GetSampleRates,
  SetCurrentRate,
  IsValid,
};

class CFakeEntity : public IFeatureUnitSwitch,
                    public IFeatureUnitLevel,
                    public ITopoTerminal,
                    public ITopoSelector,
                    public ITopoClock,
                    public CTopoNode {
 public:
  CFakeEntity(PUNKNOWN outerUnknown, ULONG id) : CTopoNode(outerUnknown, id, 0) {}
  DECLARE_STD_UNKNOWN()

  // --- The device's state ---

  // One control: its channels with their values (switches hold bytes) and, for levels, the range.
  struct Control {
    std::vector<LONG> values;
    LONG maximum = 0;
    LONG minimum = 0;
    LONG step = 0;
  };
  void AddControl(ULONG controlSelector, ULONG channels, LONG value = 0, LONG maximum = 0, LONG minimum = 0,
                  LONG step = 0);
  // The value the device holds (0 for none).
  LONG Value(ULONG controlSelector, ULONG channel) const;
  void SetDeviceValue(ULONG controlSelector, ULONG channel, LONG value);
  // Terminal types (first current) and the jacks of each type offset.
  void SetTerminal(std::vector<ULONG> types, std::vector<std::vector<JackRecord>> jacksPerType = {});
  ULONG CurrentType() const { return currentType_; }
  void SetCurrentType(ULONG type) { currentType_ = type; }
  std::vector<JackRecord>& Jacks(ULONG typeOffset = 0) { return jacks_[typeOffset]; }
  // A selector's inputs (1-based selection).
  void SetInputs(ULONG inputs, ULONG selected = 1);
  ULONG Selected() const { return selected_; }
  void SetSelected(ULONG input) { selected_ = input; }
  void SetRates(std::vector<ULONG> rates) { rates_ = std::move(rates); }
  ULONG CurrentRate() const { return currentRate_; }
  // How many sources the entity has (a mixer's node takes as many), all 0.
  NTSTATUS SetSourceCount(ULONG count) {
    std::vector<ULONG> zeros(count);
    return SetSources(count, zeros.data());
  }

  // --- Scripted failures ---

  // The operation fails with status from now on (times > 0: only that many times).
  void Fail(FakeOp op, NTSTATUS status, ULONG times = 0);
  // The interface is no longer answered.
  void Refuse(REFIID iid) { refused_.push_back(iid); }
  void ClearFailures();

  // --- What was asked of the device ---

  struct Call {
    FakeOp op;
    ULONG what;     // control selector, or nothing
    ULONG channel;  // channel, or nothing
    LONG value;     // value, level, type, input or rate sent
    bool operator==(const Call&) const = default;
  };
  const std::vector<Call>& Calls() const { return calls_; }
  void ClearCalls() { calls_.clear(); }

  // --- IFeatureUnitSwitch, IFeatureUnitLevel ---
  NTSTATUS GetSwitch(ULONG controlSelector, ULONG channel, BYTE* value) override;
  NTSTATUS SetSwitch(ULONG controlSelector, ULONG channel, BYTE value) override;
  NTSTATUS GetControlChannelCount(ULONG controlSelector, PULONG count) override;
  NTSTATUS BuildNodes(PADAPTERCOMMON) override { return STATUS_NOT_IMPLEMENTED; }
  NTSTATUS GetLevel(ULONG controlSelector, ULONG channel, PLONG level) override;
  NTSTATUS SetLevel(ULONG controlSelector, ULONG channel, LONG level) override;
  NTSTATUS GetRange(ULONG controlSelector, PLONG maximum, PLONG minimum, PLONG step) override;

  // --- ITopoTerminal ---
  NTSTATUS GetTerminalType(PULONG type) override;
  NTSTATUS GetTerminalTypeCount(PULONG count) override;
  NTSTATUS GetTerminalTypes(PULONG types) override;
  NTSTATUS SelectTerminalType(ULONG type) override;
  NTSTATUS GetJackCount(PULONG count, ULONG typeOffset) override;
  NTSTATUS GetJacks(ULONG size, JackRecord* jacks, ULONG typeOffset) override;
  NTSTATUS GetIdentity(EndpointInfo* identity) override;

  // --- ITopoSelector (listeners are not kept) ---
  NTSTATUS GetSelected(PULONG input) override;
  NTSTATUS Select(ULONG input) override;
  NTSTATUS GetInputCount(PULONG count) override;
  NTSTATUS AddListener(ITopoSelectorListener*) override { return STATUS_NOT_IMPLEMENTED; }

  // --- ITopoClock ---
  NTSTATUS GetSampleRates(PULONG count, PULONG rates) override;
  NTSTATUS GetSampleRateCount(PULONG count) override;
  NTSTATUS SetCurrentRate(ULONG rate) override;
  NTSTATUS GetCurrentRate(PULONG rate) override;
  NTSTATUS IsValid(BOOLEAN* valid) override;
  NTSTATUS SetSampleRates(ULONG, const ULONG*) override { return STATUS_NOT_IMPLEMENTED; }

 private:
  // The scripted failure of the operation, or STATUS_SUCCESS.
  NTSTATUS Scripted(FakeOp op);
  Control* Find(ULONG controlSelector, ULONG channel);

  struct Failure {
    NTSTATUS status;
    ULONG times;  // 0: always
  };
  std::map<ULONG, Control> controls_;
  std::vector<ULONG> types_;
  ULONG currentType_ = 0;
  std::map<ULONG, std::vector<JackRecord>> jacks_;
  ULONG inputs_ = 0;
  ULONG selected_ = 1;
  std::vector<ULONG> rates_;
  ULONG currentRate_ = 0;
  std::map<FakeOp, Failure> failures_;
  std::vector<GUID> refused_;
  std::vector<Call> calls_;
};

// A connected jack record (3.5 mm, front, detects presence), the usual jack of a headset terminal.
JackRecord FakeJack(bool connected, ULONG color = 0x00000000);
