// CAudioHal: the base that implements IAdapterCommon (and the adapter's power management) for the
// USB Audio Class device objects. It owns the node and engine lists, the named callback object
// through which nodes announce value changes, the device power state, and the wiring PostInit does
// between nodes and engines once the device class has built them.
#pragma once

#include "driver/stream_engine.h"
#include "driver/topo_interfaces.h"

inline constexpr ULONG HAL_LIST_TAG = PoolTag("HALB");
inline constexpr ULONG HAL_NAME_TAG = PoolTag("Temp");
// Selectors with more inputs are left alone when PostInit links the listeners.
inline constexpr ULONG HAL_MAX_SELECTOR_INPUTS = 10;

class CAudioHal : public IAdapterCommon, public IAdapterPowerManagement, public CUnknown {
 public:
  explicit CAudioHal(PUNKNOWN outerUnknown) : CUnknown(outerUnknown) {}
  // Releases the nodes and engines and the callback object.
  ~CAudioHal() override;
  DECLARE_STD_UNKNOWN()

  // --- IAdapterCommon ---
  NTSTATUS GetEngineInfo(ULONG engineIndex, EndpointInfo* info) override;
  NTSTATUS GetComponentId(PKSCOMPONENTID componentId) override;
  ULONG GetStreamEngineCount() override;
  NTSTATUS GetStreamEngine(ULONG index, PSTREAMENGINE* engine) override;
  ULONG GetNodeCount() override;
  NTSTATUS GetNode(ULONG index, PTOPONODE* node) override;
  PDEVICE_OBJECT GetDeviceObject() override { return m_pFunctionalDevice; }
  // Lists, the callback object "\Callback\AudioHalAddr%p" (temporary: it goes with the object),
  // the device objects, power state D0, then InitDeviceSpecific and PostInit. On failure the lists
  // and the callback object are given back.
  NTSTATUS Init(PRESOURCELIST resourceList, PDEVICE_OBJECT functionalDevice, PDEVICE_OBJECT lowerDevice,
                PDEVICE_OBJECT physicalDevice) override;
  // ITopoNode::Start of every node.
  NTSTATUS Start() override;
  // ITopoNode::Stop of every node.
  NTSTATUS Stop() override;
  NTSTATUS RegisterCallback(PCALLBACK_FUNCTION callbackRoutine, PVOID context, PVOID* registration) override;
  NTSTATUS UnregisterCallback(PVOID registration) override;
  NTSTATUS PrepareRemove() override;
  // STATUS_NOT_IMPLEMENTED; every device class has its own.
  NTSTATUS InitDeviceSpecific() override;
  // Links selector listeners, attaches engines to their device-specific nodes, restores the nodes.
  NTSTATUS PostInit() override;
  NTSTATUS GetEndpointInfo(ULONG direction, ULONG typeIndex, EndpointInfo* info) override;

  // --- IAdapterPowerManagement ---
  // Entering D0 writes every node's values to the device again; D1 to D3 are only recorded.
  void PowerChangeState(POWER_STATE newState) override;
  NTSTATUS QueryPowerChangeState(POWER_STATE) override { return STATUS_SUCCESS; }
  // Marks the device as safe to remove without warning.
  NTSTATUS QueryDeviceCapabilities(PDEVICE_CAPABILITIES capabilities) override;

  // --- Helpers for the device classes ---
  // Appends the node (counted).
  NTSTATUS AddNode(PTOPONODE node);
  // Appends the engine (counted).
  NTSTATUS AddStreamEngine(PSTREAMENGINE engine);
  // The last node with the id, no reference added; STATUS_UNSUCCESSFUL when none.
  NTSTATUS FindNodeById(ULONG id, PTOPONODE* node);
  // RestoreSettings of every node; the first failure ends the walk.
  NTSTATUS RestoreNodeSettings();
  // The HAL callback object (null outside Init … destruction).
  PCALLBACK_OBJECT CallbackObject() const { return m_pCallbackObject; }
  // The device power state: 1 (D0) … 4 (D3).
  ULONG PowerState() const { return m_ulPowerState; }

 protected:
  // Links the listeners on the single-source chain that feeds one input of a selector.
  void LinkSelectorInput(ITopoSelector* selector, ULONG input, ULONG sourceId);
  void LinkSelectors();
  void AttachEngines();
  void FreeLists();

  PDEVICE_OBJECT m_pFunctionalDevice = nullptr;
  PDEVICE_OBJECT m_pLowerDevice = nullptr;
  PDEVICE_OBJECT m_pPhysicalDevice = nullptr;
  ULONG m_ulPowerState = 0;
  PCALLBACK_OBJECT m_pCallbackObject = nullptr;
  CPointerList* m_pNodes = nullptr;    // counted ITopoNode
  CPointerList* m_pEngines = nullptr;  // counted IStreamEngine
  EndpointInfo m_EndpointInfo{};
};
