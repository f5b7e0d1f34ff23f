// The device objects of the Q1A1, Q1A3 and Q1B1 chips: audio class 1.0 devices whose endpoint
// values are fixed by vendor and product instead of probed. They answer IAdapterCommon and the
// power interface only (no IUacDevice: the adapter keeps none for them) and call their builders
// themselves.
#pragma once

#include "driver/usb/uac_device.h"

inline constexpr ULONG Q1A1_DEVICE_TAG = PoolTag("Q1A1");
inline constexpr ULONG Q1A3_DEVICE_TAG = PoolTag("Q1A3");
inline constexpr ULONG Q1B1_DEVICE_TAG = PoolTag("Q1B1");

class CChipUac1Device : public CUac1Device {
 public:
  using CUac1Device::CUac1Device;
  DECLARE_STD_UNKNOWN()
  // The fixed endpoint values, then the topology, the streams and the vendor controls.
  NTSTATUS InitDeviceSpecific() override;

 protected:
  virtual void SetEndpointValues() = 0;
};

class CQ1A1Device : public CChipUac1Device {
 public:
  using CChipUac1Device::CChipUac1Device;

 protected:
  void SetEndpointValues() override;
};

class CQ1A3Device : public CChipUac1Device {
 public:
  using CChipUac1Device::CChipUac1Device;

 protected:
  void SetEndpointValues() override;
};

class CQ1B1Device : public CChipUac1Device {
 public:
  using CChipUac1Device::CChipUac1Device;

 protected:
  void SetEndpointValues() override;
};

NTSTATUS NewQ1A1Device(PNONDELEGATINGUNKNOWN* device, PUNKNOWN outerUnknown, USHORT vendorId, USHORT productId);
NTSTATUS NewQ1A3Device(PNONDELEGATINGUNKNOWN* device, PUNKNOWN outerUnknown, USHORT vendorId, USHORT productId);
NTSTATUS NewQ1B1Device(PNONDELEGATINGUNKNOWN* device, PUNKNOWN outerUnknown, USHORT vendorId, USHORT productId);
