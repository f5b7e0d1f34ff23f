// IUacDevice: a UAC device object's own interface, as far as the nodes call it (the builders of the
// topology and the streams join it with the device classes).
#pragma once

#include "platform/kernel/wdm.h"

inline constexpr GUID IID_IUacDevice = {0xB00C6788, 0x253F, 0x4638, {0x94, 0x60, 0x33, 0x6A, 0x8B, 0xE6, 0xEE, 0x9A}};

class IUacDevice : public IUnknown {
 public:
  // Registers again the stream engines whose output terminal type changed (the argument is not used).
  virtual NTSTATUS RegisterEngines(ULONG unused) = 0;
  // The HAL callback object, not referenced; null out: STATUS_UNSUCCESSFUL.
  virtual NTSTATUS GetCallbackObject(PCALLBACK_OBJECT* callbackObject) = 0;
};
using PUACDEVICE = IUacDevice*;
