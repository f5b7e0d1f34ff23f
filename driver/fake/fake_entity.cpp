/*
 * Implements a scriptable fake of a device entity that answers the feature-unit switch and level,
 * terminal, selector and clock interfaces from in-memory state. Tests seed that state through
 * AddControl, SetTerminal, SetInputs and the header's setters, and the interface methods then read
 * and change it. Most interface methods first consult Scripted, so a status queued with Fail is
 * returned before any parameter check or state change. The setters that reach the device append a
 * Call to calls_ before that check, so a failed or refused request is still recorded.
 * NonDelegatingQueryInterface consults refused_ before answering any interface.
 */
#include "driver/fake/fake_entity.h"

#include <algorithm>

// Builds a jack record with fixed channel mapping, connection type and location codes; only the
// connection flag and the colour vary, and presence detection is always reported.
JackRecord FakeJack(bool connected, ULONG color) {
  JackRecord jack{};
  jack.ChannelMapping = 3;
  jack.Color = color;
  jack.ConnectionType = 1;
  jack.GeoLocation = 2;
  jack.IsConnected = connected ? 1 : 0;
  jack.DetectsPresence = 1;
  return jack;
}

NTSTATUS CFakeEntity::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  // A refused IID goes straight to CUnknown's answer, skipping both this class's interfaces and
  // CTopoNode's, so Refuse can hide any of them.
  if (std::find(refused_.begin(), refused_.end(), iid) != refused_.end())
    return CUnknown::NonDelegatingQueryInterface(iid, object);
  if (IsEqualGUIDAligned(iid, IID_IFeatureUnitSwitch)) return AnswerInterface(object, static_cast<IFeatureUnitSwitch*>(this));
  if (IsEqualGUIDAligned(iid, IID_IFeatureUnitLevel)) return AnswerInterface(object, static_cast<IFeatureUnitLevel*>(this));
  if (IsEqualGUIDAligned(iid, IID_ITopoTerminal)) return AnswerInterface(object, static_cast<ITopoTerminal*>(this));
  if (IsEqualGUIDAligned(iid, IID_ITopoSelector)) return AnswerInterface(object, static_cast<ITopoSelector*>(this));
  if (IsEqualGUIDAligned(iid, IID_ITopoClock)) return AnswerInterface(object, static_cast<ITopoClock*>(this));
  // Any other IID is left to CTopoNode.
  return CTopoNode::NonDelegatingQueryInterface(iid, object);
}

// --- Script ---

void CFakeEntity::AddControl(ULONG controlSelector, ULONG channels, LONG value, LONG maximum, LONG minimum, LONG step) {
  // operator[] creates the control on first use; calling again with the same selector overwrites
  // channels, values and range, so AddControl(FU_VOLUME_CONTROL, 2, -10) leaves two channels both
  // at -10.
  Control& control = controls_[controlSelector];
  control.values.assign(channels, value);
  control.maximum = maximum;
  control.minimum = minimum;
  control.step = step;
}

// Returns 0 for an unknown selector or a channel beyond the control's count, so a test cannot tell
// an unset control from one holding 0.
LONG CFakeEntity::Value(ULONG controlSelector, ULONG channel) const {
  auto it = controls_.find(controlSelector);
  return it != controls_.end() && channel < it->second.values.size() ? it->second.values[channel] : 0;
}

// Changes the device's value without recording a Call or consulting scripted failures; an unknown
// selector or out-of-range channel is ignored.
void CFakeEntity::SetDeviceValue(ULONG controlSelector, ULONG channel, LONG value) {
  if (Control* control = Find(controlSelector, channel)) control->values[channel] = value;
}

void CFakeEntity::SetTerminal(std::vector<ULONG> types, std::vector<std::vector<JackRecord>> jacksPerType) {
  types_ = std::move(types);
  // The first type becomes current; with no types, the current type is 0.
  currentType_ = types_.empty() ? 0 : types_[0];
  jacks_.clear();
  // The i-th inner list is keyed by type offset i; jacks_ is cleared first so offsets from an
  // earlier call do not linger.
  for (ULONG i = 0; i < jacksPerType.size(); ++i) jacks_[i] = std::move(jacksPerType[i]);
}

// Sets the count and the selection directly; only Select checks the range 1..inputs.
void CFakeEntity::SetInputs(ULONG inputs, ULONG selected) {
  inputs_ = inputs;
  selected_ = selected;
}

// Replaces any earlier script for the same op; times 0 repeats the failure until ClearFailures or
// another Fail.
void CFakeEntity::Fail(FakeOp op, NTSTATUS status, ULONG times) { failures_[op] = Failure{status, times}; }

// Also forgets refused interfaces; recorded calls stay until ClearCalls.
void CFakeEntity::ClearFailures() {
  failures_.clear();
  refused_.clear();
}

// Counts down finite scripts: after Fail(op, s, 2) the next two calls return s, the second erases
// the entry, and later calls get STATUS_SUCCESS.
NTSTATUS CFakeEntity::Scripted(FakeOp op) {
  auto it = failures_.find(op);
  if (it == failures_.end()) return STATUS_SUCCESS;
  NTSTATUS status = it->second.status;
  // A times of 0 is never decremented, so that entry stays; a scripted success status is consumed
  // the same way, but callers carry on since it is not a failure.
  if (it->second.times && --it->second.times == 0) failures_.erase(it);
  return status;
}

// Returns the control only when the channel is within its value count, so callers can index
// values[channel] without another check.
CFakeEntity::Control* CFakeEntity::Find(ULONG controlSelector, ULONG channel) {
  auto it = controls_.find(controlSelector);
  return it != controls_.end() && channel < it->second.values.size() ? &it->second : nullptr;
}

// --- Feature unit ---

NTSTATUS CFakeEntity::GetControlChannelCount(ULONG controlSelector, PULONG count) {
  // A scripted failure comes first; then an unknown selector or a null count gives
  // STATUS_INVALID_PARAMETER.
  if (NTSTATUS status = Scripted(FakeOp::GetControlChannelCount); !NT_SUCCESS(status)) return status;
  auto it = controls_.find(controlSelector);
  if (!count || it == controls_.end()) return STATUS_INVALID_PARAMETER;
  *count = static_cast<ULONG>(it->second.values.size());
  // A control added with zero channels reports a count of 0 together with STATUS_UNSUCCESSFUL.
  return *count ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS CFakeEntity::GetSwitch(ULONG controlSelector, ULONG channel, BYTE* value) {
  if (NTSTATUS status = Scripted(FakeOp::GetSwitch); !NT_SUCCESS(status)) return status;
  // The stored LONG is narrowed to a byte, so a value of 256 set with SetDeviceValue reads back as
  // 0.
  Control* control = Find(controlSelector, channel);
  if (!control || !value) return STATUS_INVALID_PARAMETER;
  *value = static_cast<BYTE>(control->values[channel]);
  return STATUS_SUCCESS;
}

NTSTATUS CFakeEntity::SetSwitch(ULONG controlSelector, ULONG channel, BYTE value) {
  // Recorded before the scripted check, so Calls() shows the request even when it then fails.
  calls_.push_back(Call{FakeOp::SetSwitch, controlSelector, channel, value});
  if (NTSTATUS status = Scripted(FakeOp::SetSwitch); !NT_SUCCESS(status)) return status;
  Control* control = Find(controlSelector, channel);
  // The new value is written through, so GetSwitch and Value see it at once.
  if (!control) return STATUS_INVALID_PARAMETER;
  control->values[channel] = value;
  return STATUS_SUCCESS;
}

NTSTATUS CFakeEntity::GetLevel(ULONG controlSelector, ULONG channel, PLONG level) {
  if (NTSTATUS status = Scripted(FakeOp::GetLevel); !NT_SUCCESS(status)) return status;
  Control* control = Find(controlSelector, channel);
  if (!control || !level) return STATUS_INVALID_PARAMETER;
  *level = control->values[channel];
  return STATUS_SUCCESS;
}

NTSTATUS CFakeEntity::SetLevel(ULONG controlSelector, ULONG channel, LONG level) {
  calls_.push_back(Call{FakeOp::SetLevel, controlSelector, channel, level});
  if (NTSTATUS status = Scripted(FakeOp::SetLevel); !NT_SUCCESS(status)) return status;
  Control* control = Find(controlSelector, channel);
  if (!control) return STATUS_INVALID_PARAMETER;
  // Any LONG is stored as given; the control's range is not applied.
  control->values[channel] = level;
  return STATUS_SUCCESS;
}

NTSTATUS CFakeEntity::GetRange(ULONG controlSelector, PLONG maximum, PLONG minimum, PLONG step) {
  if (NTSTATUS status = Scripted(FakeOp::GetRange); !NT_SUCCESS(status)) return status;
  auto it = controls_.find(controlSelector);
  // The range belongs to the control, not to a channel, and all three out pointers are required.
  if (it == controls_.end() || !maximum || !minimum || !step) return STATUS_INVALID_PARAMETER;
  *maximum = it->second.maximum;
  *minimum = it->second.minimum;
  *step = it->second.step;
  return STATUS_SUCCESS;
}

// --- Terminal ---

NTSTATUS CFakeEntity::GetTerminalType(PULONG type) {
  if (NTSTATUS status = Scripted(FakeOp::GetTerminalType); !NT_SUCCESS(status)) return status;
  if (!type) return STATUS_INVALID_PARAMETER;
  *type = currentType_;
  return STATUS_SUCCESS;
}

NTSTATUS CFakeEntity::GetTerminalTypeCount(PULONG count) {
  if (NTSTATUS status = Scripted(FakeOp::GetTerminalTypeCount); !NT_SUCCESS(status)) return status;
  if (!count) return STATUS_INVALID_PARAMETER;
  *count = static_cast<ULONG>(types_.size());
  return STATUS_SUCCESS;
}

NTSTATUS CFakeEntity::GetTerminalTypes(PULONG types) {
  if (NTSTATUS status = Scripted(FakeOp::GetTerminalTypes); !NT_SUCCESS(status)) return status;
  if (!types) return STATUS_INVALID_PARAMETER;
  // There is no capacity argument: the caller must size types from GetTerminalTypeCount
  // beforehand.
  std::copy(types_.begin(), types_.end(), types);
  return STATUS_SUCCESS;
}

NTSTATUS CFakeEntity::SelectTerminalType(ULONG type) {
  // The type travels in value, with what and channel set to 0.
  calls_.push_back(Call{FakeOp::SelectTerminalType, 0, 0, static_cast<LONG>(type)});
  if (NTSTATUS status = Scripted(FakeOp::SelectTerminalType); !NT_SUCCESS(status)) return status;
  // Only a type listed by SetTerminal may become current; SetCurrentType sets it without this
  // check.
  if (std::find(types_.begin(), types_.end(), type) == types_.end()) return STATUS_INVALID_PARAMETER;
  currentType_ = type;
  return STATUS_SUCCESS;
}

NTSTATUS CFakeEntity::GetJackCount(PULONG count, ULONG typeOffset) {
  if (NTSTATUS status = Scripted(FakeOp::GetJackCount); !NT_SUCCESS(status)) return status;
  if (!count) return STATUS_INVALID_PARAMETER;
  // An offset with no list reports 0 jacks with success.
  auto it = jacks_.find(typeOffset);
  *count = it == jacks_.end() ? 0 : static_cast<ULONG>(it->second.size());
  return STATUS_SUCCESS;
}

NTSTATUS CFakeEntity::GetJacks(ULONG size, JackRecord* jacks, ULONG typeOffset) {
  if (NTSTATUS status = Scripted(FakeOp::GetJacks); !NT_SUCCESS(status)) return status;
  auto it = jacks_.find(typeOffset);
  // size is in bytes; unlike GetJackCount, an offset with no jacks is an error here.
  if (!jacks || size == 0 || it == jacks_.end() || it->second.empty()) return STATUS_INVALID_PARAMETER;
  // Copies the smaller of size and the list's bytes: with two records and room for three, two are
  // copied and the rest of the caller's buffer is untouched.
  RtlCopyMemory(jacks, it->second.data(), std::min<size_t>(size, it->second.size() * sizeof(JackRecord)));
  return STATUS_SUCCESS;
}

NTSTATUS CFakeEntity::GetIdentity(EndpointInfo* identity) {
  // Not scriptable: a non-null pointer always receives a zeroed EndpointInfo.
  if (!identity) return STATUS_INVALID_PARAMETER;
  *identity = EndpointInfo{};
  return STATUS_SUCCESS;
}

// --- Selector ---

NTSTATUS CFakeEntity::GetSelected(PULONG input) {
  if (NTSTATUS status = Scripted(FakeOp::GetSelected); !NT_SUCCESS(status)) return status;
  if (!input) return STATUS_INVALID_PARAMETER;
  *input = selected_;
  return STATUS_SUCCESS;
}

NTSTATUS CFakeEntity::Select(ULONG input) {
  calls_.push_back(Call{FakeOp::Select, 0, 0, static_cast<LONG>(input)});
  if (NTSTATUS status = Scripted(FakeOp::Select); !NT_SUCCESS(status)) return status;
  // Inputs count from 1: after SetInputs(3), only 1, 2 or 3 succeed; 0 and 4 give
  // STATUS_INVALID_PARAMETER.
  if (input == 0 || input > inputs_) return STATUS_INVALID_PARAMETER;
  selected_ = input;
  return STATUS_SUCCESS;
}

NTSTATUS CFakeEntity::GetInputCount(PULONG count) {
  if (NTSTATUS status = Scripted(FakeOp::GetInputCount); !NT_SUCCESS(status)) return status;
  if (!count) return STATUS_INVALID_PARAMETER;
  *count = inputs_;
  return STATUS_SUCCESS;
}

// --- Clock ---

NTSTATUS CFakeEntity::GetSampleRates(PULONG count, PULONG rates) {
  if (NTSTATUS status = Scripted(FakeOp::GetSampleRates); !NT_SUCCESS(status)) return status;
  // count is in and out: on entry the caller's capacity, which must cover every rate; on success
  // it is overwritten with the number copied.
  if (!count || !rates || *count < rates_.size()) return STATUS_INVALID_PARAMETER;
  *count = static_cast<ULONG>(rates_.size());
  std::copy(rates_.begin(), rates_.end(), rates);
  return STATUS_SUCCESS;
}

NTSTATUS CFakeEntity::GetSampleRateCount(PULONG count) {
  // Not scriptable, unlike GetSampleRates.
  if (!count) return STATUS_INVALID_PARAMETER;
  *count = static_cast<ULONG>(rates_.size());
  return STATUS_SUCCESS;
}

NTSTATUS CFakeEntity::SetCurrentRate(ULONG rate) {
  calls_.push_back(Call{FakeOp::SetCurrentRate, 0, 0, static_cast<LONG>(rate)});
  if (NTSTATUS status = Scripted(FakeOp::SetCurrentRate); !NT_SUCCESS(status)) return status;
  // Only a rate passed to SetRates is accepted, so with no rates set every request fails.
  if (std::find(rates_.begin(), rates_.end(), rate) == rates_.end()) return STATUS_INVALID_PARAMETER;
  currentRate_ = rate;
  return STATUS_SUCCESS;
}

NTSTATUS CFakeEntity::GetCurrentRate(PULONG rate) {
  // Reports 0 until a SetCurrentRate succeeds; not scriptable.
  if (!rate) return STATUS_INVALID_PARAMETER;
  *rate = currentRate_;
  return STATUS_SUCCESS;
}

NTSTATUS CFakeEntity::IsValid(BOOLEAN* valid) {
  if (NTSTATUS status = Scripted(FakeOp::IsValid); !NT_SUCCESS(status)) return status;
  // Reports valid whenever no failure is scripted.
  if (!valid) return STATUS_INVALID_PARAMETER;
  *valid = TRUE;
  return STATUS_SUCCESS;
}
