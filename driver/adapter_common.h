// IAdapterCommon: the adapter's private interface, through which the driver entry, the miniports and
// the low-latency path reach the device's topology nodes, stream engines and endpoint descriptions.
#pragma once

#include "platform/portcls/portcls.h"

class IStreamEngine;
class ITopoNode;

inline constexpr GUID IID_IAdapterCommon = {0x7284B608, 0x74F9, 0x4B95, {0xA5, 0xBB, 0xEC, 0x6D, 0xDD, 0x0B, 0x6F, 0x58}};

// What one endpoint offers; the device classes fill it per direction and stream type.
struct EndpointInfo {
  ULONG CapabilityFlags;
  ULONG Reserved1[3];
  ULONG DeviceSpecific;
  ULONG Reserved2;
  ULONG AsioFlags;  // ENDPOINT_ASIO_CAPABLE: the low-latency path may use the engine
  ULONG Reserved3;
};
static_assert(sizeof(EndpointInfo) == 32);
static_assert(offsetof(EndpointInfo, DeviceSpecific) == 16 && offsetof(EndpointInfo, AsioFlags) == 24);
inline constexpr ULONG ENDPOINT_ASIO_CAPABLE = 0x2;

// What a node or device class passes to ExNotifyCallback on the HAL callback object: a node's value
// changed (the topology miniport raises the control-change event for it).
struct HalNotification {
  ULONG Kind;       // HAL_NOTIFICATION_NODE
  ULONG Change;     // HAL_NOTIFICATION_VALUE_CHANGED
  ULONG NodeId;     // ITopoNode::GetId
  ULONG Reserved[5];
};
static_assert(sizeof(HalNotification) == 32);
inline constexpr ULONG HAL_NOTIFICATION_NODE = 1;
inline constexpr ULONG HAL_NOTIFICATION_VALUE_CHANGED = 1;

// Tells the callback object (none: nothing) that the node's value changed.
void NotifyNodeChanged(PCALLBACK_OBJECT callbackObject, ULONG nodeId);
// Registers the routine on the callback object; no object or a refused registration: STATUS_UNSUCCESSFUL.
NTSTATUS RegisterOnCallbackObject(PCALLBACK_OBJECT callbackObject, PCALLBACK_FUNCTION callbackRoutine, PVOID context,
                                  PVOID* registration);

class IAdapterCommon : public IUnknown {
 public:
  // The engine's endpoint description; null out: STATUS_INVALID_PARAMETER.
  virtual NTSTATUS GetEngineInfo(ULONG engineIndex, EndpointInfo* info) = 0;
  virtual NTSTATUS GetComponentId(PKSCOMPONENTID componentId) = 0;
  virtual ULONG GetStreamEngineCount() = 0;
  // The engine without an added reference; *engine cleared first. No list: STATUS_UNSUCCESSFUL;
  // index past the end: STATUS_INVALID_PARAMETER.
  virtual NTSTATUS GetStreamEngine(ULONG index, IStreamEngine** engine) = 0;
  virtual ULONG GetNodeCount() = 0;
  // As GetStreamEngine, on the node list.
  virtual NTSTATUS GetNode(ULONG index, ITopoNode** node) = 0;
  // The functional device object.
  virtual PDEVICE_OBJECT GetDeviceObject() = 0;
  // Builds the device's nodes and engines; see CAudioHal::Init.
  virtual NTSTATUS Init(PRESOURCELIST resourceList, PDEVICE_OBJECT functionalDevice, PDEVICE_OBJECT lowerDevice,
                        PDEVICE_OBJECT physicalDevice) = 0;
  virtual NTSTATUS Start() = 0;
  virtual NTSTATUS Stop() = 0;
  // Registers a routine on the HAL callback object (value changes of nodes, HalNotification).
  virtual NTSTATUS RegisterCallback(PCALLBACK_FUNCTION callbackRoutine, PVOID context, PVOID* registration) = 0;
  virtual NTSTATUS UnregisterCallback(PVOID registration) = 0;
  // Brings the device out of selective suspend before a request.
  virtual NTSTATUS PrepareRemove() = 0;
  // The device class's own part of Init (descriptor parsing).
  virtual NTSTATUS InitDeviceSpecific() = 0;
  // Wiring between nodes and engines once they exist; see CAudioHal::PostInit.
  virtual NTSTATUS PostInit() = 0;
  // The description of an endpoint of that direction and stream type; null out: STATUS_INVALID_PARAMETER.
  virtual NTSTATUS GetEndpointInfo(ULONG direction, ULONG typeIndex, EndpointInfo* info) = 0;
};
using PADAPTERCOMMON = IAdapterCommon*;
