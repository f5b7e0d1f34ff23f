/*
 * Creates the device objects for the Q1A1, Q1A3 and Q1B1 chips and adapts the class 1.0 device
 * build to each of them. The factory functions allocate a counted object tagged per chip, and
 * InitDeviceSpecific then runs four steps in order: fixed endpoint values, topology, streams and
 * vendor controls. During the topology build, each chip's CreateEntity picks its entity classes by
 * descriptor subtype and unit ID, and the Q1A3 patches one output terminal's type in place. The
 * Q1B1 swaps in its own render streams and render format. After streams are built, it also
 * attaches type-selector nodes to the render streams that feed an output terminal.
 */
#include "driver/usb/chip_devices.h"

#include "driver/effect_nodes.h"
#include "driver/new_object.h"
#include "driver/usb/chip_entities.h"
#include "driver/usb/chip_streams.h"
#include "driver/usb/q1b1_feature_unit.h"
#include "driver/usb/usb_stream.h"
#include "driver/usb/uac1_entities.h"
#include "driver/usb/usb_device.h"

namespace {

template <class T>
NTSTATUS NewChipDevice(PNONDELEGATINGUNKNOWN* device, PUNKNOWN outerUnknown, USHORT vendorId, USHORT productId,
                       ULONG tag) {
  // A null out pointer is rejected before anything is allocated.
  if (!device) return STATUS_INVALID_PARAMETER;
  *device = NewCountedObject<T>(NonPagedPool, tag, outerUnknown, vendorId, productId);
  // If allocation fails, *device is left null and the caller gets STATUS_INSUFFICIENT_RESOURCES.
  return *device ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

}  // namespace

NTSTATUS NewQ1A1Device(PNONDELEGATINGUNKNOWN* device, PUNKNOWN outerUnknown, USHORT vendorId, USHORT productId) {
  return NewChipDevice<CQ1A1Device>(device, outerUnknown, vendorId, productId, Q1A1_DEVICE_TAG);
}
NTSTATUS NewQ1A3Device(PNONDELEGATINGUNKNOWN* device, PUNKNOWN outerUnknown, USHORT vendorId, USHORT productId) {
  return NewChipDevice<CQ1A3Device>(device, outerUnknown, vendorId, productId, Q1A3_DEVICE_TAG);
}
NTSTATUS NewQ1B1Device(PNONDELEGATINGUNKNOWN* device, PUNKNOWN outerUnknown, USHORT vendorId, USHORT productId) {
  return NewChipDevice<CQ1B1Device>(device, outerUnknown, vendorId, productId, Q1B1_DEVICE_TAG);
}

NTSTATUS CChipUac1Device::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  // No IUacDevice (but on the Q1B1): these devices call their builders themselves.
  if (IsEqualGUIDAligned(iid, IID_IUacDevice) && !AnswersUacDevice()) {
    // The out pointer is cleared so a caller never sees a stale interface next to the failure
    // status.
    if (object) *object = nullptr;
    return STATUS_INVALID_PARAMETER;
  }
  return CUac1Device::NonDelegatingQueryInterface(iid, object);
}

NTSTATUS CChipUac1Device::InitDeviceSpecific() {
  PAGED_CODE();
  // The outer object must answer IUsbDevice; if it doesn't, its status is returned before the
  // endpoint values are touched.
  InterfaceRef<IUsbDevice> usb(Outer(), IID_IUsbDevice);
  if (!usb) return usb.Status();
  // The reset must come first: a chip sets only some fields (the Q1A3 only CapabilityFlags, most
  // Q1B1 products no AsioFlags), and the rest must read as zero.
  m_EndpointInfo = EndpointInfo{};
  SetEndpointValues();
  // Each build step runs only if the previous one succeeded, and the first failure is the status
  // returned.
  NTSTATUS status = BuildTopologyFromConfiguration();
  if (NT_SUCCESS(status)) status = BuildStreamsFromConfiguration();
  if (NT_SUCCESS(status)) status = InitVendorControls();
  return status;
}

void CQ1A1Device::SetEndpointValues() {
  m_EndpointInfo.CapabilityFlags = 0x3FE02F;
  m_EndpointInfo.DeviceSpecific = 12;
}

void CQ1A3Device::SetEndpointValues() {
  // Only that one vendor and product pair gets 0x24; every other Q1A3 gets 0x0F.
  m_EndpointInfo.CapabilityFlags = m_usVendorId == 0x1B1C && m_usProductId == 0x0A06 ? 0x24 : 0x0F;
}

void CQ1B1Device::SetEndpointValues() {
  const USHORT v = m_usVendorId, p = m_usProductId;
  // The first matching branch wins; anything unmatched takes the last branch's flags and keeps
  // AsioFlags at zero from the reset.
  if (v == 0x17EF && p == 0x6073) {
    m_EndpointInfo.CapabilityFlags = 0x3E0084;
    m_EndpointInfo.AsioFlags = 0x41;
  } else if (v == 0x264A && p == 20483) {
    m_EndpointInfo.CapabilityFlags = 0x3E0084;
  } else if ((v == 0x2B0D && p >= 0x0080 && p <= 0x008F) || (v == 0x0D8C && p == 0x0161)) {
    m_EndpointInfo.CapabilityFlags = 0x3E0084;
    m_EndpointInfo.AsioFlags = 0x40;
  } else {
    m_EndpointInfo.CapabilityFlags = 0x3E1084;
  }
}

NTSTATUS CQ1A1Device::CreateEntity(const UCHAR* d, ULONG bytes, CUacEntity** entity) {
  // d[2] is the descriptor subtype and d[3] the unit ID. For example, feature unit 12 is built as
  // CQ1A1FeatureUnit10, and feature units outside 9 to 14 fall through to the class 1.0 entities.
  switch (d[2]) {
    case UAC_AC_INPUT_TERMINAL:
      return MakeEntity<CQ1A1InputTerminal>(InitInputTerminalEntity, d, bytes, entity);
    case UAC_AC_OUTPUT_TERMINAL:
      return MakeEntity<CQ1A1OutputTerminal>(InitOutputTerminalEntity, d, bytes, entity);
    case UAC_AC_FEATURE_UNIT:
      switch (d[3]) {
        case 9:
          return MakeEntity<CQ1A1FeatureUnit9>(InitQ1A1FeatureUnitEntity, d, bytes, entity);
        case 10:
        case 11:
        case 12:
          return MakeEntity<CQ1A1FeatureUnit10>(InitQ1A1FeatureUnitEntity, d, bytes, entity);
        case 13:
        case 14:
          return MakeEntity<CQ1A1FeatureUnit13>(InitQ1A1FeatureUnitEntity, d, bytes, entity);
        default:
          break;
      }
      break;
    default:
      break;
  }
  return CUac1Device::CreateEntity(d, bytes, entity);
}

void CQ1A3Device::AdjustControlDescriptor(UCHAR* d) {
  // The patch runs in place, before the entity is built. It applies only to output terminal ID 6
  // of this vendor (any product) whose little-endian wTerminalType is a speaker. Bytes 4 and 5 are
  // rewritten low byte first.
  if (d[2] == UAC_AC_OUTPUT_TERMINAL && m_usVendorId == 0x1B1C && d[3] == 6 && UacWord(d + 4) == UAC_TERMINAL_SPEAKER) {
    d[4] = static_cast<UCHAR>(UAC_TERMINAL_HEADPHONES);
    d[5] = static_cast<UCHAR>(UAC_TERMINAL_HEADPHONES >> 8);
  }
}

NTSTATUS CQ1A3Device::CreateEntity(const UCHAR* d, ULONG bytes, CUacEntity** entity) {
  switch (d[2]) {
    case UAC_AC_INPUT_TERMINAL:
      return MakeEntity<CQ1A3InputTerminal>(InitInputTerminalEntity, d, bytes, entity);
    case UAC_AC_OUTPUT_TERMINAL:
      return MakeEntity<CQ1A3OutputTerminal>(InitOutputTerminalEntity, d, bytes, entity);
    case UAC_AC_FEATURE_UNIT:
      // Only units 9, 10 and 13 get chip classes here; feature units 11, 12 and 14 go to the class
      // 1.0 builder.
      if (d[3] == 9) return MakeEntity<CQ1A3FeatureUnit9>(InitQ1A3FeatureUnitEntity, d, bytes, entity);
      if (d[3] == 10) return MakeEntity<CQ1A3FeatureUnit10>(InitQ1A3FeatureUnitEntity, d, bytes, entity);
      if (d[3] == 13) return MakeEntity<CQ1A3FeatureUnit13>(InitQ1A3FeatureUnitEntity, d, bytes, entity);
      break;
    default:
      break;
  }
  return CUac1Device::CreateEntity(d, bytes, entity);
}

NTSTATUS CQ1B1Device::CreateEntity(const UCHAR* d, ULONG bytes, CUacEntity** entity) {
  // Every feature unit gets the chip class, whatever its ID; terminals and other units take the
  // class 1.0 path.
  if (d[2] == UAC_AC_FEATURE_UNIT) return MakeEntity<CQ1B1FeatureUnit>(InitFeatureUnitEntity, d, bytes, entity);
  return CUac1Device::CreateEntity(d, bytes, entity);
}

NTSTATUS CQ1B1Device::CreateStreamEngine(ULONG direction, ULONG number, ULONG terminalNode, CUsbStream** engine) {
  if (direction != ENGINE_DIRECTION_RENDER) return CUac1Device::CreateStreamEngine(direction, number, terminalNode, engine);
  return MakeStream<CQ1B1RenderStream>(direction, number, terminalNode, engine);
}

void CQ1B1Device::AdjustFormatTemplate(ULONG direction, EngineFormat* format) {
  // Capture formats are left exactly as the interface describes them.
  if (direction != ENGINE_DIRECTION_RENDER) return;
  // The subframe size in bytes comes from the bit depth: with 16 bits and the header's eight
  // channels, nBlockAlign is 8 × 2 = 16.
  const USHORT subframe = format->Format.wBitsPerSample / 8;
  format->Format.nChannels = Q1B1_HOST_CHANNELS;
  format->Format.nBlockAlign = static_cast<USHORT>(Q1B1_HOST_CHANNELS * subframe);
  format->dwChannelMask = Q1B1_HOST_CHANNEL_MASK;
}

NTSTATUS CQ1B1Device::BuildStreamingInterfaces(PUSB_CONFIGURATION_DESCRIPTOR configuration,
                                               PUSB_INTERFACE_DESCRIPTOR first, ULONG bytes) {
  PAGED_CODE();
  // The class 1.0 streams must exist first, because the engines are looked up by index below.
  NTSTATUS status = CUac1Device::BuildStreamingInterfaces(configuration, first, bytes);
  for (ULONG i = 0; NT_SUCCESS(status) && i < GetStreamEngineCount(); ++i) {
    PSTREAMENGINE engine = nullptr;
    status = GetStreamEngine(i, &engine);
    // A failed lookup leaves its status set, so the loop condition ends the scan and that status
    // is returned. Non-render engines are only skipped.
    if (!NT_SUCCESS(status) || engine->GetDirection() != ENGINE_DIRECTION_RENDER) continue;
    auto* stream = static_cast<CUsbStream*>(engine);
    for (ULONG e = 0; NT_SUCCESS(status) && e < EntityCount(); ++e) {
      PTOPONODE entity = nullptr;
      // Entities that can't be fetched, and every entity that isn't an output terminal, are
      // skipped without changing the status.
      if (!NT_SUCCESS(GetEntity(e, &entity)) || entity->GetKind() != UAC_AC_OUTPUT_TERMINAL) continue;
      PUACENTITY uac = AsUacEntity(entity);
      ULONG count = 0;
      if (!uac || !NT_SUCCESS(uac->GetNodeCount(&count))) continue;
      // Does the engine play into this terminal, and which node selects its type?
      bool feeds = false;
      PTOPONODE select = nullptr;
      for (ULONG n = 0; n < count; ++n) {
        PTOPONODE node = nullptr, found = nullptr;
        if (!NT_SUCCESS(uac->GetNodeAt(n, &node)) || !node) continue;
        // If a terminal has several type-select nodes, the last one in node order is kept.
        if (node->GetKind() == NodeKindTypeSelect) select = node;
        if (node->GetKind() == NodeKindOutputTerminal && NT_SUCCESS(stream->FindNode(node->GetId(), &found)))
          feeds = true;
      }
      PTOPONODE present = nullptr;
      // The selector is added only when the engine already holds one of this terminal's
      // output-terminal nodes and doesn't hold the selector yet, so no engine gets it twice.
      if (feeds && select && !NT_SUCCESS(stream->FindNode(select->GetId(), &present))) status = stream->AddNode(select);
    }
    // Its headphone effects run one after the other: the stream is down-mixed once.
    if (NT_SUCCESS(status)) ChainEffectNodes(stream);
  }
  return status;
}
