// The feature unit of the headset chip with the headphone effects: the audio class 1.0 feature unit
// whose two effect controls (0x8B and 0x8C, marked in the unit's vendor control block) get the
// headphone node and the virtual-surround node in place of plain effect nodes.
#pragma once

#include "driver/usb/uac1_entities.h"

inline constexpr ULONG Q1B1_TAG = PoolTag("Q1B1");

class CQ1B1FeatureUnit : public CUac1FeatureUnit {
 public:
  CQ1B1FeatureUnit(PUNKNOWN outerUnknown, ULONG id) : CUac1FeatureUnit(outerUnknown, id) {}

 protected:
  ULONG NodeTag() const override { return Q1B1_TAG; }
  // 0x8B: a CHeadphoneNode; 0x8C: a CVirtualSurroundNode.
  PTOPONODE NewEffectNode(ULONG controlSelector, ULONG id, PDEVICE_OBJECT deviceObject, NTSTATUS* init) override;
};
