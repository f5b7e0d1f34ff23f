// The audio class 1.0 device's builders: the AudioControl interface's descriptors into entities and
// their nodes, wired together; each AudioStreaming interface of the same audio function into a stream
// engine with the nodes of its path, its formats and, where the device has no controls, software
// nodes. Every descriptor passes the framing walk and the length table before a field is read.
#include <algorithm>
#include <cstring>

#include "driver/new_object.h"
#include "driver/usb/uac1_entities.h"
#include "driver/usb/uac1_stream.h"
#include "driver/usb/uac_builder.h"
#include "platform/kernel/debug.h"
#include "platform/portcls/ks.h"
#include "platform/usb/usb_descriptors.h"
#include "platform/usb/usbd_lib.h"

namespace {

constexpr USHORT kVendorCorsair = 0x1B1C;
constexpr USHORT kProductCorsairVoid = 0x0A04;
constexpr ULONG kMaxRates = 255;
// wFormatTag bits that mark an IEC 61937 stream of a format type III interface.
constexpr USHORT kIec61937Tags = 0x2001;
constexpr GUID kSubtypeIec61937DolbyDigital = WaveSubtype(0x0092);
constexpr GUID kSubtypeIec61937WmaPro = WaveSubtype(0x0164);
// Audio class 1.0 format type I tags.
constexpr USHORT kTagUndefined = 0x0000;
constexpr USHORT kTagPcm = 0x0001;
constexpr USHORT kTagPcm8 = 0x0002;
constexpr USHORT kTagIeeeFloat = 0x0003;

// The subformat an audio class 1.0 format type I setting is offered as, from its AS_GENERAL
// wFormatTag and bSubframeSize: PCM in 2 bytes or more (an undefined tag 0 too, as such devices send
// PCM); PCM8 in 1 byte as PCM (both unsigned 8-bit); IEEE_FLOAT in 4 bytes as float. Null for what
// no wave format carries as the device does, which is not offered: 8-bit PCM is signed on the wire
// (a wave format's 8-bit PCM unsigned), A-law, mu-law and other tags or sizes have no path through
// the engine.
const GUID* Uac1TypeISubFormat(USHORT formatTag, ULONG subframeBytes) {
  switch (formatTag) {
    case kTagUndefined:  // devices that leave the tag undefined send PCM
    case kTagPcm: return subframeBytes >= 2 ? &KSDATAFORMAT_SUBTYPE_PCM : nullptr;
    case kTagPcm8: return subframeBytes == 1 ? &KSDATAFORMAT_SUBTYPE_PCM : nullptr;
    case kTagIeeeFloat: return subframeBytes == 4 ? &KSDATAFORMAT_SUBTYPE_IEEE_FLOAT : nullptr;
    default: return nullptr;
  }
}

}  // namespace

NTSTATUS AddFormatsFromDescriptor(CUsbStream* engine, const UCHAR* f, USHORT formatTag, ULONG alternateSetting,
                                  const EngineFormat& formatTemplate) {
  PAGED_CODE();
  if (!engine || !f) return STATUS_INVALID_PARAMETER;
  if (!UacFormatCarriesSamples(formatTemplate, "UAC1")) return STATUS_SUCCESS;
  ULONG rates[kMaxRates] = {};
  ULONG count = 0;
  const UCHAR* rateBytes = f + 8;
  if (f[7] == 0) {
    count = UacContinuousRates(UacTriple(rateBytes), UacTriple(rateBytes + 3), rates, kMaxRates);
  } else {
    for (ULONG r = 0; r < f[7]; ++r)
      if (ULONG rate = UacTriple(rateBytes + 3 * r)) rates[count++] = rate;
  }
  const GUID* subFormat = f[3] == UAC_FORMAT_TYPE_I ? Uac1TypeISubFormat(formatTag, f[5]) : nullptr;
  if (f[3] == UAC_FORMAT_TYPE_I && !subFormat) return STATUS_SUCCESS;
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  ULONG usable = 0;
  for (ULONG r = 0; r < count; ++r) {
    EngineFormat format = formatTemplate;
    if (!UacSetFormatRate(format, rates[r], "UAC1")) continue;
    ++usable;
    if (f[3] == UAC_FORMAT_TYPE_I) {
      format.SubFormat = *subFormat;
      status = engine->AddFormat(&format, alternateSetting);
    } else if (f[3] == UAC_FORMAT_TYPE_III && (formatTag & kIec61937Tags)) {
      format.SubFormat = kSubtypeIec61937DolbyDigital;
      status = engine->AddFormat(&format, alternateSetting);
      if (NT_SUCCESS(status)) {
        format.SubFormat = kSubtypeIec61937WmaPro;
        status = engine->AddFormat(&format, alternateSetting);
      }
    }
    if (!NT_SUCCESS(status)) break;
  }
  // A range or list without a usable rate offers nothing, which is no fault of the interface.
  if (usable == 0) status = STATUS_SUCCESS;
  return status;
}

bool CUac1Device::IsControlInterface(PUSB_INTERFACE_DESCRIPTOR p, ULONG n, UCHAR protocol) {
  return p && n >= sizeof(USB_INTERFACE_DESCRIPTOR) && p->bLength >= sizeof(USB_INTERFACE_DESCRIPTOR) &&
         p->bLength <= n && p->bInterfaceClass == USB_DEVICE_CLASS_AUDIO &&
         p->bInterfaceSubClass == USB_AUDIO_SUBCLASS_AUDIOCONTROL && p->bInterfaceProtocol == protocol;
}

NTSTATUS CUac1Device::BuildControlTopology(PUSB_INTERFACE_DESCRIPTOR p, ULONG n) {
  PAGED_CODE();
  if (!IsControlInterface(p, n, USB_AUDIO_PROTOCOL_1_0)) {
    UacRefuseControlInterface("UAC1", p, n);
    return STATUS_INVALID_PARAMETER;
  }
  UacDescriptorWalk walk(reinterpret_cast<PUCHAR>(p) + p->bLength, n - p->bLength);
  while (const UCHAR* d = walk.Next()) {
    if (d[1] != USB_AUDIO_CS_INTERFACE) break;
    const ULONG bytes = walk.Remaining();
    if (!NT_SUCCESS(UacCheckDescriptor(UacVersion::Uac1, UacScope::Control, d, bytes).status))
      return STATUS_UNSUCCESSFUL;
    const UCHAR subtype = d[2];
    if (subtype == UAC_AC_HEADER) continue;
    if (subtype < UAC_AC_INPUT_TERMINAL || subtype > UAC_AC_FEATURE_UNIT) {
      DbgPrint("UAC1 topology refused: unit subtype 0x%02X (id %u) is not supported\n", subtype, d[3]);
      return STATUS_UNSUCCESSFUL;
    }
    // One id names one entity: a second one would silently shadow the first.
    PTOPONODE existing = nullptr;
    if (NT_SUCCESS(FindEntityNode(d[3], &existing))) {
      DbgPrint("UAC1 topology refused: entity id %u appears twice\n", d[3]);
      return STATUS_UNSUCCESSFUL;
    }
    AdjustControlDescriptor(const_cast<UCHAR*>(d));
    CUacEntity* entity = nullptr;
    NTSTATUS status = CreateEntity(d, bytes, &entity);
    if (!entity) return STATUS_INSUFFICIENT_RESOURCES;
    if (NT_SUCCESS(status)) status = AddEntityNode(static_cast<CTopoNode*>(entity));
    static_cast<CTopoNode*>(entity)->Release();
    if (!NT_SUCCESS(status)) {
      DbgPrint("UAC1 topology refused: entity %u (subtype 0x%02X) failed with %08X\n", d[3], subtype,
               static_cast<unsigned>(status));
      return status;
    }
  }
  if (!NT_SUCCESS(walk.Status())) {
    DbgPrint("UAC1 topology refused: AudioControl interface %u's class-specific descriptors break off at offset %u\n",
             p->bInterfaceNumber, static_cast<unsigned>(walk.Offset()));
    return STATUS_UNSUCCESSFUL;
  }
  NTSTATUS status = WireEntities(this);
  if (!NT_SUCCESS(status)) return status;
  return CheckControlTopology();
}

void CUac1Device::AdjustControlDescriptor(UCHAR* d) {
  if (d[2] == UAC_AC_OUTPUT_TERMINAL && m_usVendorId == kVendorCorsair && d[3] == 16 &&
      UacWord(d + 4) == UAC_TERMINAL_SPEAKER) {
    // This maker's headsets call their headphone output a speaker.
    d[4] = static_cast<UCHAR>(UAC_TERMINAL_HEADPHONES);
    d[5] = static_cast<UCHAR>(UAC_TERMINAL_HEADPHONES >> 8);
  }
}

NTSTATUS CUac1Device::CreateEntity(const UCHAR* d, ULONG bytes, CUacEntity** entity) {
  switch (d[2]) {
    case UAC_AC_INPUT_TERMINAL:
      return MakeEntity<CUac1InputTerminal>(InitInputTerminalEntity, d, bytes, entity);
    case UAC_AC_OUTPUT_TERMINAL:
      return MakeEntity<CUac1OutputTerminal>(InitOutputTerminalEntity, d, bytes, entity);
    case UAC_AC_MIXER_UNIT:
      return MakeEntity<CUac1MixerUnit>(InitMixerUnitEntity, d, bytes, entity);
    case UAC_AC_SELECTOR_UNIT:
      return MakeEntity<CUac1SelectorUnit>(InitSelectorUnitEntity, d, bytes, entity);
    default:
      return MakeEntity<CUac1FeatureUnit>(InitFeatureUnitEntity, d, bytes, entity);
  }
}

NTSTATUS CUac1Device::CheckControlTopology() {
  if (m_usVendorId != kVendorCorsair || m_usProductId != kProductCorsairVoid) return STATUS_SUCCESS;
  for (ULONG id : {16u, 64u}) {
    PTOPONODE entity = nullptr;
    NTSTATUS status = FindEntityNode(id, &entity);
    if (NT_SUCCESS(status) && entity->GetKind() != UAC_AC_OUTPUT_TERMINAL) status = STATUS_UNSUCCESSFUL;
    if (!NT_SUCCESS(status)) {
      DbgPrint("UAC1 topology refused: this device needs output terminals 16 and 64\n");
      return status;
    }
  }
  return STATUS_SUCCESS;
}

NTSTATUS CUac1Device::CreateStreamEngine(ULONG direction, ULONG number, ULONG terminalNode, CUsbStream** engine) {
  if (direction == ENGINE_DIRECTION_CAPTURE) return MakeStream<CUac1CaptureStream>(direction, number, terminalNode, engine);
  return MakeStream<CUac1RenderStream>(direction, number, terminalNode, engine);
}

NTSTATUS CUac1Device::BuildStreamingInterfaces(PUSB_CONFIGURATION_DESCRIPTOR configuration,
                                               PUSB_INTERFACE_DESCRIPTOR first, ULONG length) {
  PAGED_CODE();
  if (!configuration || !first || length <= 8 || first->bInterfaceClass != USB_DEVICE_CLASS_AUDIO ||
      first->bInterfaceSubClass != USB_AUDIO_SUBCLASS_AUDIOSTREAMING ||
      first->bInterfaceProtocol != USB_AUDIO_PROTOCOL_1_0) {
    if (first)
      DbgPrint("UAC1 streaming refused: the first AudioStreaming interface %u (alternate setting %u) has protocol "
               "0x%02X, not audio class 1.0's 0x00\n",
               first->bInterfaceNumber, first->bAlternateSetting, first->bInterfaceProtocol);
    else
      DbgPrint("UAC1 streaming refused: no AudioStreaming interface to build\n");
    return STATUS_INVALID_PARAMETER;
  }
  const auto* end = reinterpret_cast<const UCHAR*>(first) + length;
  const UacFunctionInterfaces function = FindFunctionInterfaces(configuration, m_bControlInterface);
  NTSTATUS status = STATUS_SUCCESS;
  for (PUSB_INTERFACE_DESCRIPTOR d = first; d;) {
    const UCHAR number = d->bInterfaceNumber;
    const bool ours = function.Has(number) && d->bInterfaceProtocol == USB_AUDIO_PROTOCOL_1_0;
    USHORT formatTag = 0;
    bool linked = true;  // the setting's AS_GENERAL links a terminal
    CUsbStream* engine = nullptr;
    UacStreamingWalk walk(UacVersion::Uac1, d, end, ours);
    while (const UCHAR* x = walk.Next()) {
      const ULONG alternate = walk.Alternate();
      if (x[2] == UAC_AS_GENERAL) {
        formatTag = UacWord(x + 5);
        if (engine) {
          linked = UacSettingLinksTerminal(this, x[3], number, alternate, "UAC1");
          continue;
        }
        PTOPONODE terminal = nullptr;
        status = FindEntityNode(x[3], &terminal);
        if (!NT_SUCCESS(status)) {
          DbgPrint("UAC1 streaming refused: interface %u links terminal %u, which does not exist\n", number, x[3]);
          break;
        }
        const ULONG kind = terminal->GetKind();
        if (kind != UAC_AC_INPUT_TERMINAL && kind != UAC_AC_OUTPUT_TERMINAL) {
          DbgPrint("UAC1 streaming refused: interface %u links entity %u, which is no terminal\n", number, x[3]);
          status = STATUS_INVALID_PARAMETER;
          break;
        }
        ULONG terminalNode = 0;
        PUACENTITY uac = AsUacEntity(terminal);
        status = uac ? uac->GetLastNodeId(&terminalNode) : STATUS_UNSUCCESSFUL;
        if (!NT_SUCCESS(status)) break;
        const ULONG direction = kind == UAC_AC_OUTPUT_TERMINAL ? ENGINE_DIRECTION_CAPTURE : ENGINE_DIRECTION_RENDER;
        status = CreateStreamEngine(direction, number, terminalNode, &engine);
        if (!engine) {
          status = STATUS_INSUFFICIENT_RESOURCES;
          break;
        }
        if (NT_SUCCESS(status)) status = AddStreamEngine(engine);
        if (NT_SUCCESS(status)) status = CollectEngineNodes(this, engine, terminalNode);
        // The HAL holds the engine from here on (or nobody does, and it goes).
        static_cast<IStreamEngine*>(engine)->Release();
        if (!NT_SUCCESS(status)) break;
      } else if (x[2] == UAC_AS_FORMAT_TYPE) {
        if (!engine || (x[3] != UAC_FORMAT_TYPE_I && x[3] != UAC_FORMAT_TYPE_III)) {
          DbgPrint("UAC1 streaming refused: interface %u has format type %u %s\n", number, x[3],
                   engine ? "(only I and III are supported)" : "before its AS_GENERAL");
          status = STATUS_INVALID_PARAMETER;
          break;
        }
        if (!linked || !UacSettingStreams(walk, engine, "UAC1")) continue;
        if (x[3] == UAC_FORMAT_TYPE_I && !Uac1TypeISubFormat(formatTag, x[5])) {
          DbgPrint("UAC1 streaming: interface %u alternate setting %u skipped: wFormatTag 0x%04X in %u-byte subframes "
                   "is no wave format the engine streams\n",
                   number, static_cast<unsigned>(alternate), formatTag, x[5]);
          continue;
        }
        const bool capture = engine->GetDirection() == ENGINE_DIRECTION_CAPTURE;
        EngineFormat format = UacFormatTemplate(x[4], x[5], x[6], UacChannelMask(x[4], capture));
        AdjustFormatTemplate(engine->GetDirection(), &format);
        status = AddFormatsFromDescriptor(engine, x, formatTag, alternate, format);
        if (NT_SUCCESS(status) && capture && x[4] < 4 && format.dwChannelMask != 0) {
          format.dwChannelMask = 0;
          status = AddFormatsFromDescriptor(engine, x, formatTag, alternate, format);
        }
        if (!NT_SUCCESS(status)) break;
      }
    }
    status = UacFinishStreamingInterface(status, walk, engine, "UAC1", number, [&](CUsbStream* made) {
      return AddSoftwareNodes(this, made, EntityTag());
    });
    if (!NT_SUCCESS(status)) return status;
    d = UacNextStreamingInterface(configuration, walk, end);
  }
  return PropagateTerminalTypes(this);
}
