// The terminals and feature units of the Q1A1 and Q1A3 chips. The terminals are the class 1.0
// terminals without the chip's jack and output-type requests: no jacks, one type. The feature units: their level controls have fixed ranges and convert
// between the chip's raw register values and decibels (1/65536 dB) by their own rules; switches and
// levels go to the device as synchronous class requests. They build their nodes directly (mute,
// volume, bass, mid, treble, automatic gain, loudness) and read no vendor control block.
#pragma once

#include "driver/feature_unit.h"
#include "driver/usb/uac1_entities.h"
#include "driver/usb/uac_entity.h"

inline constexpr ULONG Q1A1_NODE_TAG = PoolTag("1A1Q");
inline constexpr ULONG Q1A3_NODE_TAG = PoolTag("Q1A3");

enum class ChipUnit : UCHAR { Q1A1Unit9, Q1A1Unit10, Q1A1Unit13, Q1A3Unit9, Q1A3Unit10, Q1A3Unit13 };

struct ChipLevelRange {
  LONG maximum, minimum, step;
};
// The unit's fixed range (every level control but the Q1A1 units' bass, mid and treble).
ChipLevelRange ChipUnitRange(ChipUnit unit);
// The Q1A1 unit-9 table: exposed level and device level of row 0 to 37, both 1/256 dB.
inline constexpr ULONG Q1A1_UNIT9_ROWS = 38;
extern const SHORT Q1A1Unit9Exposed[Q1A1_UNIT9_ROWS];
// A 2-byte control's raw value as a level, and a level (within the range) as the raw value; raw
// -0x8000 and LEVEL_MINUS_INFINITY stand for each other. Intermediates are 64-bit.
LONG ChipLevelFromRaw(ChipUnit unit, SHORT raw);
SHORT ChipRawFromLevel(ChipUnit unit, LONG level);
// Whether the control goes as one byte (bass, mid and treble of the Q1A1 units).
bool ChipControlIsByte(ChipUnit unit, ULONG controlSelector);

// The switch and level interfaces share the name of their channel count but not its rule on the
// chip units: each gets its own through these shims.
class IChipUnitSwitch : public IFeatureUnitSwitch {
 public:
  NTSTATUS GetControlChannelCount(ULONG controlSelector, PULONG count) final {
    return SwitchChannelCount(controlSelector, count);
  }
  virtual NTSTATUS SwitchChannelCount(ULONG controlSelector, PULONG count) = 0;
};
class IChipUnitLevel : public IFeatureUnitLevel {
 public:
  NTSTATUS GetControlChannelCount(ULONG controlSelector, PULONG count) final {
    return LevelChannelCount(controlSelector, count);
  }
  virtual NTSTATUS LevelChannelCount(ULONG controlSelector, PULONG count) = 0;
};

class CChipFeatureUnit : public IChipUnitSwitch, public IChipUnitLevel, public CUacEntity {
 public:
  CChipFeatureUnit(PUNKNOWN outerUnknown, ULONG id, ChipUnit unit) : CUacEntity(outerUnknown, id), m_Unit(unit) {}
  DECLARE_STD_UNKNOWN()

  // --- IFeatureUnitSwitch --- channel 0 only; the control bits are not looked at.
  NTSTATUS GetSwitch(ULONG controlSelector, ULONG channel, BYTE* value) override;
  NTSTATUS SetSwitch(ULONG controlSelector, ULONG channel, BYTE value) override;
  // IFeatureUnitSwitch's channel count: 1 for every control of a feature unit.
  NTSTATUS SwitchChannelCount(ULONG controlSelector, PULONG count) override;
  NTSTATUS BuildNodes(PADAPTERCOMMON adapter) override;
  // --- IFeatureUnitLevel ---
  NTSTATUS GetLevel(ULONG controlSelector, ULONG channel, PLONG level) override;
  NTSTATUS SetLevel(ULONG controlSelector, ULONG channel, LONG level) override;
  // The device's MAX, MIN and RES are read; the fixed range is returned (the Q1A1 units' bass, mid
  // and treble: the device's bytes × 16384).
  NTSTATUS GetRange(ULONG controlSelector, PLONG maximum, PLONG minimum, PLONG step) override;
  // IFeatureUnitLevel's channel count: the logical channels with the control; none: the master's 1,
  // else 0 and STATUS_UNSUCCESSFUL.
  NTSTATUS LevelChannelCount(ULONG controlSelector, PULONG count) override;

  ChipUnit Unit() const { return m_Unit; }
  ULONG NodeTag() const;

 private:
  bool IsFeatureUnit();
  // Entries of bmaControls (the master first), never the trailing iFeature byte.
  ULONG ControlEntries();
  bool ChannelHasControl(ULONG controlSelector, ULONG logical);
  bool UnitHasControl(ULONG controlSelector);
  // The logical channel of a level request (a control only one logical channel carries is
  // addressed on that channel).
  NTSTATUS ResolveLevelChannel(ULONG controlSelector, ULONG channel, PULONG logical);

  ChipUnit m_Unit;
};

#define QM_CHIP_FEATURE_UNIT(Name, kind)                                                   \
  class Name : public CChipFeatureUnit {                                                   \
   public:                                                                                 \
    Name(PUNKNOWN outerUnknown, ULONG id) : CChipFeatureUnit(outerUnknown, id, kind) {}   \
  };
QM_CHIP_FEATURE_UNIT(CQ1A1FeatureUnit9, ChipUnit::Q1A1Unit9)
QM_CHIP_FEATURE_UNIT(CQ1A1FeatureUnit10, ChipUnit::Q1A1Unit10)
QM_CHIP_FEATURE_UNIT(CQ1A1FeatureUnit13, ChipUnit::Q1A1Unit13)
QM_CHIP_FEATURE_UNIT(CQ1A3FeatureUnit9, ChipUnit::Q1A3Unit9)
QM_CHIP_FEATURE_UNIT(CQ1A3FeatureUnit10, ChipUnit::Q1A3Unit10)
QM_CHIP_FEATURE_UNIT(CQ1A3FeatureUnit13, ChipUnit::Q1A3Unit13)
#undef QM_CHIP_FEATURE_UNIT

// The node builder of the chip units (the unit's node tag).
NTSTATUS BuildChipFeatureUnitNodes(CChipFeatureUnit* entity, PADAPTERCOMMON adapter);
// InitUacEntity of a class 1.0 feature unit: arguments present, a feature-unit descriptor within the
// bytes and of the length the class asks for (else STATUS_INVALID_PARAMETER or STATUS_UNSUCCESSFUL),
// SetDescriptor, the nodes, then ChainNodes.
inline constexpr auto InitQ1A1FeatureUnitEntity =
    &InitUacEntityOf<UacVersion::Uac1, UAC_AC_FEATURE_UNIT, CChipFeatureUnit>;
inline constexpr auto InitQ1A3FeatureUnitEntity = InitQ1A1FeatureUnitEntity;

// The chip terminals build their one node with the chip's node tag and send no request.
class CChipInputTerminal : public CUac1InputTerminal {
 public:
  CChipInputTerminal(PUNKNOWN outerUnknown, ULONG id, ULONG nodeTag)
      : CUac1InputTerminal(outerUnknown, id), m_ulNodeTag(nodeTag) {}
  // One input-terminal node identified by the capture type of wTerminalType; no jacks.
  NTSTATUS BuildNodes(PADAPTERCOMMON adapter) override;

 private:
  ULONG m_ulNodeTag;
};

class CChipOutputTerminal : public CUac1OutputTerminal {
 public:
  CChipOutputTerminal(PUNKNOWN outerUnknown, ULONG id, ULONG nodeTag)
      : CUac1OutputTerminal(outerUnknown, id), m_ulNodeTag(nodeTag) {}
  // Exactly one terminal type, wTerminalType's render type, without jacks; one output-terminal node
  // and no type selector.
  NTSTATUS BuildNodes(PADAPTERCOMMON adapter) override;

 private:
  ULONG m_ulNodeTag;
};

#define QM_CHIP_TERMINAL(Name, Base, tag)                                            \
  class Name : public Base {                                                         \
   public:                                                                           \
    Name(PUNKNOWN outerUnknown, ULONG id) : Base(outerUnknown, id, tag) {}           \
  };
QM_CHIP_TERMINAL(CQ1A1InputTerminal, CChipInputTerminal, Q1A1_NODE_TAG)
QM_CHIP_TERMINAL(CQ1A1OutputTerminal, CChipOutputTerminal, Q1A1_NODE_TAG)
QM_CHIP_TERMINAL(CQ1A3InputTerminal, CChipInputTerminal, Q1A3_NODE_TAG)
QM_CHIP_TERMINAL(CQ1A3OutputTerminal, CChipOutputTerminal, Q1A3_NODE_TAG)
#undef QM_CHIP_TERMINAL
