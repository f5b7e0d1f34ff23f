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
  // Whether the device answers IUacDevice (so the adapter keeps it).
  virtual bool AnswersUacDevice() const { return false; }
  // The class 1.0 builder's corrections and checks for one maker's headsets are not the chips'.
  void AdjustControlDescriptor(UCHAR*) override {}
  NTSTATUS CheckControlTopology() override { return STATUS_SUCCESS; }
};

// Chip terminals for every terminal, chip feature units for units 9 to 14.
class CQ1A1Device : public CChipUac1Device {
 public:
  using CChipUac1Device::CChipUac1Device;

 protected:
  void SetEndpointValues() override;
  ULONG EntityTag() const override { return Q1A1_DEVICE_TAG; }
  NTSTATUS CreateEntity(const UCHAR* descriptor, ULONG bytes, CUacEntity** entity) override;
};

// Chip terminals for every terminal, chip feature units for units 9, 10 and 13; this maker's
// output terminal 6 called a speaker is built as headphones.
class CQ1A3Device : public CChipUac1Device {
 public:
  using CChipUac1Device::CChipUac1Device;

 protected:
  void SetEndpointValues() override;
  ULONG EntityTag() const override { return Q1A3_DEVICE_TAG; }
  void AdjustControlDescriptor(UCHAR* descriptor) override;
  NTSTATUS CreateEntity(const UCHAR* descriptor, ULONG bytes, CUacEntity** entity) override;
};

// The class 1.0 entities with the headset chip's feature unit (its effect nodes) for every feature
// unit; render engines that carry eight channels on the host side and send two. Its output
// terminal's type selector switches the terminal and then renames the engines through the
// device's IUacDevice, which this chip device answers; after each renaming the change is handled
// as the device's own report of it would be (a terminal: every engine's connection again).
class CQ1B1Device : public CChipUac1Device {
 public:
  using CChipUac1Device::CChipUac1Device;

 protected:
  void SetEndpointValues() override;
  bool AnswersUacDevice() const override { return true; }
  NTSTATUS CreateEntity(const UCHAR* descriptor, ULONG bytes, CUacEntity** entity) override;
  // Render: a CQ1B1RenderStream; capture as the class 1.0 device.
  NTSTATUS CreateStreamEngine(ULONG direction, ULONG interfaceNumber, ULONG terminalNode,
                              CUsbStream** engine) override;
  // Render formats have eight channels (mask 0x63F) whatever the interface says.
  void AdjustFormatTemplate(ULONG direction, EngineFormat* format) override;
  NTSTATUS AfterEngineRenamed(PSTREAMENGINE, ULONG entityId) override { return OnEntityChanged(entityId); }

 public:
  // The class 1.0 streams with the chip's render engines; then each render engine also takes the
  // type selector of every output terminal it feeds, so that its name follows the selected type.
  NTSTATUS BuildStreamingInterfaces(PUSB_CONFIGURATION_DESCRIPTOR configuration,
                                    PUSB_INTERFACE_DESCRIPTOR firstStreamingInterface, ULONG bytes) override;
};

NTSTATUS NewQ1A1Device(PNONDELEGATINGUNKNOWN* device, PUNKNOWN outerUnknown, USHORT vendorId, USHORT productId);
NTSTATUS NewQ1A3Device(PNONDELEGATINGUNKNOWN* device, PUNKNOWN outerUnknown, USHORT vendorId, USHORT productId);
NTSTATUS NewQ1B1Device(PNONDELEGATINGUNKNOWN* device, PUNKNOWN outerUnknown, USHORT vendorId, USHORT productId);
