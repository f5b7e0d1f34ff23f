/*
 * Picks the node class for each effect control of the Q1B1 feature unit. The two vendor effect
 * controls get a headphone or virtual-surround node, allocated non-paged under the Q1B1 tag. Every
 * other control falls back to the audio class 1.0 unit's effect node.
 */
#include "driver/usb/q1b1_feature_unit.h"

#include "driver/effect_nodes.h"
#include "driver/new_object.h"

namespace {

template <class Node>
PTOPONODE NewNode(PTOPONODE entity, ULONG controlSelector, ULONG id, PDEVICE_OBJECT deviceObject, NTSTATUS* init) {
  auto* node = NewCountedObject<Node>(NonPagedPool, Q1B1_TAG, nullptr, id);
  // init is written only when allocation succeeds; a null node leaves it as the caller set it.
  if (node) *init = node->Init(entity, controlSelector, deviceObject);
  return node;
}

}  // namespace

PTOPONODE CQ1B1FeatureUnit::NewEffectNode(ULONG controlSelector, ULONG id, PDEVICE_OBJECT deviceObject,
                                          NTSTATUS* init) {
  PAGED_CODE();
  PTOPONODE self = static_cast<CTopoNode*>(this);
  if (controlSelector == FU_VENDOR_EFFECT_CONTROL_1)
    return NewNode<CHeadphoneNode>(self, controlSelector, id, deviceObject, init);
  if (controlSelector == FU_VENDOR_EFFECT_CONTROL_2)
    return NewNode<CVirtualSurroundNode>(self, controlSelector, id, deviceObject, init);
  return CUac1FeatureUnit::NewEffectNode(controlSelector, id, deviceObject, init);
}
