// IMiniportInfo: the driver's private miniport interface, answered by the topology and wave miniports.
#pragma once

#include "platform/kernel/wdm.h"

inline constexpr GUID IID_IMiniportInfo = {0x1C704CEB, 0x6111, 0x4878, {0xA9, 0xAF, 0x05, 0x75, 0xE1, 0xC9, 0x7F, 0x76}};

class IMiniportInfo : public IUnknown {
 public:
  // Topology miniport: in an entity id, out its pin number. Wave miniport: out the id of the
  // engine's streaming terminal.
  virtual NTSTATUS MapBridgePin(PULONG value) = 0;
  // The subdevice name to register under; it stays the miniport's. Null out: STATUS_INVALID_PARAMETER.
  virtual NTSTATUS GetSubdeviceName(PCWSTR* name) = 0;
};
using PMINIPORTINFO = IMiniportInfo*;
