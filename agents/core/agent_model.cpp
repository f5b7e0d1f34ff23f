#include "agents/core/agent_model.h"

namespace qm {

namespace {

constexpr uint32_t kBrontellVendorId = 0x2E97;

AgentModel MakePx4() {
  AgentModel model;
  model.title = u"PX4_HID";
  model.deviceKind = 3;
  model.modelCode = u"PX4";
  model.stepPauseMs = 100;
  model.writePauseMs = 50;
  model.filter = {kBrontellVendorId, 0x2003, {{0x0001, 0xFF01}, {0xFF00, 0xFF03}}};
  model.commandCollection = {0x0001, 0xFF01};
  model.dataCollection = {0xFF00, 0xFF03};
  model.arrivalWParam = 3;
  model.removalWParam = 3;
  model.keyOrder = {0, 2, 1, 5, 4, 3, 7, 6};
  return model;
}

AgentModel MakePw6() {
  AgentModel model;
  model.title = u"PW6_HID";
  model.deviceKind = 2;
  model.modelCode = u"PW6";
  model.stepPauseMs = 50;
  model.writePauseMs = 20;
  model.filter = {kBrontellVendorId, 0x2002, {{0x0001, 0xFF01}, {0xFF00, 0xFF00}}};
  // Every report of the second mouse goes to the command collection.
  model.commandCollection = {0x0001, 0xFF01};
  model.dataCollection = {0x0001, 0xFF01};
  model.arrivalWParam = 2;
  model.removalWParam = 2;
  // The device's button code of each button number (KeyID), indexed by the KeyID itself.
  model.keyOrder = {0, 0, 2, 1, 5, 4, 3, 6, 7, 8, 9};
  model.firstKeyId = 0;
  return model;
}

AgentModel MakePl3() {
  AgentModel model;
  model.title = u"PL3_HID";
  model.deviceKind = 1;
  model.modelCode = u"PL3";
  model.stepPauseMs = 50;
  model.writePauseMs = 50;
  model.filter = {kBrontellVendorId,
                  0x2001,
                  {{0xFF00, 0xFF00}, {0x0001, 0xFF01}, {0x0002, 0x0001}, {0x0080, 0x0001}, {0x0001, 0x000C}}};
  // Every keyboard report goes to the command collection.
  model.commandCollection = {0x0001, 0xFF01};
  model.dataCollection = {0x0001, 0xFF01};
  model.stopMonitorOnReopen = false;
  model.openAlwaysSucceeds = true;
  model.arrivalFollowUp = WM_AGENT_READ_LAYOUT;
  // The keyboard agent announces (0, 1) on arrival and (1, 0) on removal.
  model.arrivalWParam = 0;
  model.arrivalLParam = 1;
  model.removalWParam = 1;
  model.removalLParam = 0;
  return model;
}

AgentModel MakePb8() {
  AgentModel model;
  model.title = u"PB8_HID";
  model.deviceKind = 0;
  model.modelCode = u"PB8";
  model.stepPauseMs = 50;
  model.writePauseMs = 0;
  model.filter = {kBrontellVendorId, 0x2004, {{0x0001, 0x000C}}};
  // The headset has no {1, 0xFF01} collection: its reports go to the last one listed.
  model.commandCollection = {0x0001, 0xFF01};
  model.dataCollection = {0x0001, 0xFF01};
  model.readyOnEvenCount = false;
  model.arrivalWParam = 0;
  model.removalWParam = 0;
  return model;
}

}  // namespace

const AgentModel& Px4AgentModel() {
  static const AgentModel model = MakePx4();
  return model;
}
const AgentModel& Pw6AgentModel() {
  static const AgentModel model = MakePw6();
  return model;
}
const AgentModel& Pl3AgentModel() {
  static const AgentModel model = MakePl3();
  return model;
}
const AgentModel& Pb8AgentModel() {
  static const AgentModel model = MakePb8();
  return model;
}

}  // namespace qm
