/*
 * Keeps the adapter's topology nodes and stream engines in two pointer lists and, per instance, a
 * named callback object through which node value changes are broadcast to registered callbacks.
 * Init builds the lists and callback object, then runs PostInit, which links each selector's
 * inputs to the listener nodes upstream of it, hands capture engines to their device-specific
 * nodes, sets render device-specific nodes to 0 and restores every node's settings. Those settings
 * are restored again when the device returns to D0. Start and Stop only pass through to each node.
 */
#include "driver/audio_hal.h"

#include "driver/new_object.h"
#include "driver/stubs.h"

namespace {

// The callback name's buffer in bytes (51 UTF-16 characters): "\Callback\AudioHalAddr" is 22
// characters, a 64-bit pointer in %p adds 16 and the terminator 1, so 39 characters or 78 bytes
// fit.
constexpr ULONG kNameBytes = 102;

// The one source of a node with exactly one source.
bool OnlySource(PTOPONODE node, PULONG sourceId) {
  // The count is checked first so that GetSources, given room for one id, is never asked for a
  // node with more sources; it must also report exactly one back.
  if (node->GetSourceCount() != 1) return false;
  ULONG count = 1;
  return NT_SUCCESS(node->GetSources(&count, sourceId)) && count == 1;
}

}  // namespace

// Without a callback object this does nothing; otherwise every registered callback gets the
// notification as its first argument and null as its second.
void NotifyNodeChanged(PCALLBACK_OBJECT callbackObject, ULONG nodeId) {
  if (!callbackObject) return;
  HalNotification notification{};
  notification.Kind = HAL_NOTIFICATION_NODE;
  notification.Change = HAL_NOTIFICATION_VALUE_CHANGED;
  notification.NodeId = nodeId;
  ExNotifyCallback(callbackObject, &notification, nullptr);
}

NTSTATUS RegisterOnCallbackObject(PCALLBACK_OBJECT callbackObject, PCALLBACK_FUNCTION callbackRoutine, PVOID context,
                                  PVOID* registration) {
  // With a valid slot, it is always written, null when there is no callback object or registration
  // fails, which gives STATUS_UNSUCCESSFUL.
  if (!registration) return STATUS_INVALID_PARAMETER;
  *registration = callbackObject ? ExRegisterCallback(callbackObject, callbackRoutine, context) : nullptr;
  return *registration ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

CAudioHal::~CAudioHal() {
  FreeLists();
  if (m_pCallbackObject) ObDereferenceObject(m_pCallbackObject);
}

void CAudioHal::FreeLists() {
  // The pointers are cleared after deletion because FreeLists can run twice, on an Init failure
  // and again in the destructor, and the accessors treat a null list as empty.
  DeleteCountedList(m_pNodes);
  DeleteCountedList(m_pEngines);
  m_pNodes = nullptr;
  m_pEngines = nullptr;
}

NTSTATUS CAudioHal::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  if (IsEqualGUIDAligned(iid, IID_IUnknown) || IsEqualGUIDAligned(iid, IID_IAdapterCommon))
    return AnswerInterface(object, static_cast<IAdapterCommon*>(this));
  if (IsEqualGUIDAligned(iid, IID_IAdapterPowerManagement))
    return AnswerInterface(object, static_cast<IAdapterPowerManagement*>(this));
  return CUnknown::NonDelegatingQueryInterface(iid, object);
}

// --- Lists ---

NTSTATUS CAudioHal::AddNode(PTOPONODE node) { return AddCountedItem(m_pNodes, node); }

NTSTATUS CAudioHal::AddStreamEngine(PSTREAMENGINE engine) { return AddCountedItem(m_pEngines, engine); }

NTSTATUS CAudioHal::FindNodeById(ULONG id, PTOPONODE* node) {
  if (!node) return STATUS_INVALID_PARAMETER;
  *node = nullptr;
  if (!m_pNodes) return STATUS_UNSUCCESSFUL;
  POINTER_LIST_POSITION position = m_pNodes->GetHeadPosition();
  PVOID item;
  // The whole list is walked, so with duplicate ids the last match wins; no match leaves *node
  // null with STATUS_UNSUCCESSFUL.
  while (m_pNodes->GetNext(&position, &item))
    if (static_cast<PTOPONODE>(item)->GetId() == id) *node = static_cast<PTOPONODE>(item);
  return *node ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

ULONG CAudioHal::GetStreamEngineCount() { return m_pEngines ? m_pEngines->GetCount() : 0; }

NTSTATUS CAudioHal::GetStreamEngine(ULONG index, PSTREAMENGINE* engine) {
  if (!engine) return STATUS_INVALID_PARAMETER;
  *engine = nullptr;
  if (!m_pEngines) return STATUS_UNSUCCESSFUL;
  PVOID item = nullptr;
  // An index past the list's end leaves *engine null and returns STATUS_INVALID_PARAMETER.
  if (!m_pEngines->GetAt(index, &item)) return STATUS_INVALID_PARAMETER;
  *engine = static_cast<PSTREAMENGINE>(item);
  return STATUS_SUCCESS;
}

ULONG CAudioHal::GetNodeCount() { return m_pNodes ? m_pNodes->GetCount() : 0; }

NTSTATUS CAudioHal::GetNode(ULONG index, PTOPONODE* node) {
  if (!node) return STATUS_INVALID_PARAMETER;
  *node = nullptr;
  if (!m_pNodes) return STATUS_UNSUCCESSFUL;
  PVOID item = nullptr;
  if (!m_pNodes->GetAt(index, &item)) return STATUS_INVALID_PARAMETER;
  *node = static_cast<PTOPONODE>(item);
  return STATUS_SUCCESS;
}

// --- Endpoint descriptions ---

NTSTATUS CAudioHal::GetEngineInfo(ULONG, EndpointInfo* info) {
  // The engine index is ignored: every engine is described by the same m_EndpointInfo.
  if (!info) return STATUS_INVALID_PARAMETER;
  *info = m_EndpointInfo;
  return STATUS_SUCCESS;
}

NTSTATUS CAudioHal::GetEndpointInfo(ULONG, ULONG, EndpointInfo* info) {
  if (!info) return STATUS_INVALID_PARAMETER;
  *info = m_EndpointInfo;
  return STATUS_SUCCESS;
}

NTSTATUS CAudioHal::GetComponentId(PKSCOMPONENTID) { return STATUS_INVALID_DEVICE_REQUEST; }

NTSTATUS CAudioHal::PrepareRemove() { return StubSuccessPaged(); }

NTSTATUS CAudioHal::InitDeviceSpecific() { return StubNotImplementedPaged(); }

// --- Life cycle ---

NTSTATUS CAudioHal::Init(PRESOURCELIST, PDEVICE_OBJECT functionalDevice, PDEVICE_OBJECT lowerDevice,
                         PDEVICE_OBJECT physicalDevice) {
  PAGED_CODE();
  // Init runs once; a second call finds the lists and fails without touching any state.
  if (m_pNodes || m_pEngines) return STATUS_INVALID_DEVICE_STATE;
  m_pNodes = NewPointerList(NonPagedPool, HAL_LIST_TAG);
  m_pEngines = NewPointerList(NonPagedPool, HAL_LIST_TAG);
  auto* name = static_cast<PWCHAR>(ExAllocatePoolWithTag(PagedPool, kNameBytes, HAL_NAME_TAG));
  // The three allocations are judged together; whatever did succeed is freed by the shared failure
  // path below.
  NTSTATUS status = m_pNodes && m_pEngines && name ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
  if (NT_SUCCESS(status)) {
    // Not permanent: a permanent object would outlive the device (one leaked per start) and a
    // device started again at the same address would reach the old one's registrations.
    RtlStringCbPrintfW(name, kNameBytes, u"\\Callback\\AudioHalAddr%p", this);
    UNICODE_STRING text;
    RtlInitUnicodeString(&text, name);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    // Create TRUE makes the object when the name is new; the last TRUE lets several callbacks
    // register on it.
    status = ExCreateCallback(&m_pCallbackObject, &attributes, TRUE, TRUE);
  }
  if (NT_SUCCESS(status)) {
    m_pFunctionalDevice = functionalDevice;
    m_pLowerDevice = lowerDevice;
    m_pPhysicalDevice = physicalDevice;
    m_ulPowerState = PowerDeviceD0;
    status = InitDeviceSpecific();
    if (NT_SUCCESS(status)) status = PostInit();
  }
  // The name is only needed to create the object, so it is freed on every path.
  if (name) ExFreePoolWithTag(name, HAL_NAME_TAG);
  if (!NT_SUCCESS(status)) {
    FreeLists();
    if (m_pCallbackObject) ObDereferenceObject(m_pCallbackObject);
    // Cleared so the destructor does not dereference the object a second time.
    m_pCallbackObject = nullptr;
  }
  return status;
}

NTSTATUS CAudioHal::Start() {
  PAGED_CODE();
  for (ULONG i = 0; i < GetNodeCount(); ++i) {
    PTOPONODE node = nullptr;
    // A node that cannot be fetched is skipped; the nodes' own results are not checked.
    if (NT_SUCCESS(GetNode(i, &node))) node->Start();
  }
  return STATUS_SUCCESS;
}

NTSTATUS CAudioHal::Stop() {
  PAGED_CODE();
  for (ULONG i = 0; i < GetNodeCount(); ++i) {
    PTOPONODE node = nullptr;
    if (NT_SUCCESS(GetNode(i, &node))) node->Stop();
  }
  return STATUS_SUCCESS;
}

NTSTATUS CAudioHal::RegisterCallback(PCALLBACK_FUNCTION callbackRoutine, PVOID context, PVOID* registration) {
  return RegisterOnCallbackObject(m_pCallbackObject, callbackRoutine, context, registration);
}

NTSTATUS CAudioHal::UnregisterCallback(PVOID registration) {
  if (registration) ExUnregisterCallback(registration);
  return STATUS_SUCCESS;
}

NTSTATUS CAudioHal::RestoreNodeSettings() {
  for (ULONG i = 0; i < GetNodeCount(); ++i) {
    PTOPONODE node = nullptr;
    if (!NT_SUCCESS(GetNode(i, &node))) continue;
    NTSTATUS status = node->RestoreSettings();
    // The first failure stops the walk, leaving later nodes unrestored, and becomes PostInit's and
    // so Init's status.
    if (!NT_SUCCESS(status)) return status;
  }
  return STATUS_SUCCESS;
}

// --- PostInit ---

void CAudioHal::LinkSelectorInput(ITopoSelector* selector, ULONG input, ULONG sourceId) {
  // The chain: the node on the input and, upstream, each node's only source, as long as the node
  // has exactly one. A missing node ends it; a chain longer than the node list is a cycle.
  const ULONG limit = GetNodeCount();
  // Counts the nodes along the chain that have exactly one source. Example: input fed by A, A's
  // only source B, B's only source C, C with two sources: A and B are counted, length 2, and C is
  // not.
  ULONG length = 0;
  PTOPONODE node = nullptr;
  for (ULONG id = sourceId; NT_SUCCESS(FindNodeById(id, &node)) && OnlySource(node, &id);) {
    // A chain of distinct nodes cannot be longer than the node list, so passing the node count
    // means the sources loop back.
    if (++length > limit) {
      DbgPrint("PostInit: the nodes feeding selector input %u form a cycle\n", input);
      return;
    }
  }
  // Farthest upstream first.
  for (ULONG index = length; index-- > 0;) {
    ULONG id = sourceId;
    // The chain is walked again from the input for each index instead of being stored; with the
    // example above, index 1 stops on B and index 0 on A, so B is linked before A.
    for (ULONG step = 0; step <= index; ++step) {
      FindNodeById(id, &node);
      if (step < index) OnlySource(node, &id);
    }
    auto* listener = QueryAs<ITopoSelectorListener>(node, IID_ITopoSelectorListener);
    if (!listener) continue;
    ULONG current = 0;
    // The selection is read anew for each listener so it starts with the selector's current input.
    selector->GetSelected(&current);
    if (NT_SUCCESS(selector->AddListener(listener))) {
      listener->SetInputNumber(input);
      listener->SetSelectedInput(current);
    }
    // The queried reference is dropped whether or not AddListener succeeded.
    listener->Release();
  }
}

void CAudioHal::LinkSelectors() {
  for (ULONG i = 0; i < GetNodeCount(); ++i) {
    PTOPONODE node = nullptr;
    if (!NT_SUCCESS(GetNode(i, &node)) || node->GetKind() != NodeKindSelector) continue;
    ULONG sources[HAL_MAX_SELECTOR_INPUTS];
    ULONG count = HAL_MAX_SELECTOR_INPUTS;
    // A selector with more sources than the fixed array, or whose sources cannot be read, is
    // skipped as a whole.
    if (node->GetSourceCount() > HAL_MAX_SELECTOR_INPUTS || !NT_SUCCESS(node->GetSources(&count, sources))) continue;
    auto* selector = QueryAs<ITopoSelector>(node, IID_ITopoSelector);
    if (!selector) continue;
    // Inputs are numbered from 1: sources[0] is input 1.
    for (ULONG k = 0; k < count; ++k) LinkSelectorInput(selector, k + 1, sources[k]);
    selector->Release();
  }
}

void CAudioHal::AttachEngines() {
  for (ULONG e = 0; e < GetStreamEngineCount(); ++e) {
    PSTREAMENGINE engine = nullptr;
    if (!NT_SUCCESS(GetStreamEngine(e, &engine))) continue;
    const bool capture = engine->GetDirection() == ENGINE_DIRECTION_CAPTURE;
    for (ULONG n = 0; n < engine->GetNodeCount(); ++n) {
      PTOPONODE node = nullptr;
      if (!NT_SUCCESS(engine->GetNode(n, &node))) continue;
      if (capture) {
        auto* special = QueryAs<IDeviceSpecificNode>(node, IID_IDeviceSpecificNode15);
        // The two capture interface ids are tried in that order; the first a node answers is used.
        if (!special) special = QueryAs<IDeviceSpecificNode>(node, IID_IDeviceSpecificNode19);
        if (special) {
          special->SetStreamEngine(engine);
          special->Release();
        }
      } else if (auto* special = QueryAs<IDeviceSpecificNode>(node, IID_IRenderDeviceSpecificNode)) {
        special->SetValue(0);
        special->Release();
      }
    }
  }
}

NTSTATUS CAudioHal::PostInit() {
  PAGED_CODE();
  LinkSelectors();
  AttachEngines();
  return RestoreNodeSettings();
}

// --- Power ---

void CAudioHal::PowerChangeState(POWER_STATE newState) {
  PAGED_CODE();
  const ULONG state = static_cast<ULONG>(newState.DeviceState);
  // The same state changes nothing; D0 restores node settings (their status is not checked), D1 to
  // D3 are only recorded, and any other state is ignored without being recorded.
  if (state == m_ulPowerState) return;
  if (state == PowerDeviceD0) {
    RestoreNodeSettings();
  } else if (state < PowerDeviceD1 || state > PowerDeviceD3) {
    return;
  }
  m_ulPowerState = state;
}

NTSTATUS CAudioHal::QueryDeviceCapabilities(PDEVICE_CAPABILITIES capabilities) {
  if (!capabilities) return STATUS_INVALID_PARAMETER;
  // Only SurpriseRemovalOK is set; the other capability fields are left as received.
  capabilities->SurpriseRemovalOK = 1;
  return STATUS_SUCCESS;
}
