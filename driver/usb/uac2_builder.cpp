// The audio class 2.0 device's builders: the AudioControl interface's descriptors into entities
// (clock sources and extension units among them) wired together; each AudioStreaming interface of
// the same audio function into a stream engine bound to its terminal's clock, with the nodes of its
// path, its formats from the clock's rates and the interface's bmFormats, and software nodes where the
// device has no controls. Every descriptor passes the framing walk and the length table before a
// field is read.
#include <algorithm>

#include "driver/new_object.h"
#include "driver/usb/uac2_entities.h"
#include "driver/usb/uac2_stream.h"
#include "driver/usb/uac_builder.h"
#include "platform/kernel/debug.h"
#include "platform/portcls/ks.h"
#include "platform/usb/usb_descriptors.h"
#include "platform/usb/usbd_lib.h"

namespace {

constexpr GUID kSubtypeIec61937DolbyDigital = WaveSubtype(0x0092);
constexpr GUID kSubtypeIec61937WmaPro = WaveSubtype(0x0164);
// bmFormats of format type I: PCM, and the bits that announce native DSD; of format type III: the
// IEC 61937 streams.
constexpr ULONG kFormatPcm = 1u << 0;
constexpr ULONG kFormatDsd = (1u << 15) | (1u << 31);
constexpr ULONG kFormatIecDolbyDigital = 1u << 0;
constexpr ULONG kFormatIecWmaPro = 1u << 12;

// AS_GENERAL of audio class 2.0: bTerminalLink, bFormatType, bmFormats, bNrChannels, bmChannelConfig.
struct StreamingGeneral {
  UCHAR formatType = 0;
  ULONG formats = 0;
  UCHAR channels = 0;
  ULONG channelConfig = 0;
};

// Creates the entity of the class, runs its init and hands it to the device's list.
template <class T>
NTSTATUS BuildEntity(CUac2Device* device, PUNKNOWN deviceObject, const UCHAR* d, ULONG bytes,
                     NTSTATUS (*init)(T*, const UCHAR*, ULONG, PUNKNOWN, PADAPTERCOMMON)) {
  T* entity = NewCountedObject<T>(NonPagedPool, UAC2_DEVICE_TAG, nullptr, device->EntityCount());
  if (!entity) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS status = init(entity, d, bytes, deviceObject, static_cast<IAdapterCommon*>(device));
  if (NT_SUCCESS(status)) status = device->AddEntityNode(static_cast<CTopoNode*>(entity));
  static_cast<CTopoNode*>(entity)->Release();
  return status;
}

}  // namespace

NTSTATUS CUac2Device::BuildControlTopology(PUSB_INTERFACE_DESCRIPTOR p, ULONG n) {
  PAGED_CODE();
  if (!IsControlInterface(p, n, USB_AUDIO_PROTOCOL_2_0)) {
    UacRefuseControlInterface("UAC2", p, n);
    return STATUS_INVALID_PARAMETER;
  }
  UacDescriptorWalk walk(reinterpret_cast<PUCHAR>(p) + p->bLength, n - p->bLength);
  while (const UCHAR* d = walk.Next()) {
    if (d[1] != USB_AUDIO_CS_INTERFACE) break;
    const ULONG bytes = walk.Remaining();
    if (!NT_SUCCESS(UacCheckDescriptor(UacVersion::Uac2, UacScope::Control, d, bytes).status))
      return STATUS_UNSUCCESSFUL;
    const UCHAR subtype = d[2];
    if (subtype == UAC_AC_HEADER) continue;
    // One id names one entity: a second one would silently shadow the first.
    PTOPONODE existing = nullptr;
    if (NT_SUCCESS(FindEntityNode(d[3], &existing))) {
      DbgPrint("UAC2 topology refused: entity id %u appears twice\n", d[3]);
      return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS status;
    switch (subtype) {
      case UAC_AC_INPUT_TERMINAL: status = BuildEntity(this, Outer(), d, bytes, InitUac2InputTerminalEntity); break;
      case UAC_AC_OUTPUT_TERMINAL: status = BuildEntity(this, Outer(), d, bytes, InitUac2OutputTerminalEntity); break;
      case UAC_AC_MIXER_UNIT: status = BuildEntity(this, Outer(), d, bytes, InitUac2MixerUnitEntity); break;
      case UAC_AC_SELECTOR_UNIT: status = BuildEntity(this, Outer(), d, bytes, InitUac2SelectorUnitEntity); break;
      case UAC_AC_FEATURE_UNIT: status = BuildEntity(this, Outer(), d, bytes, InitUac2FeatureUnitEntity); break;
      case UAC2_AC_EXTENSION_UNIT: status = BuildEntity(this, Outer(), d, bytes, InitUac2ExtensionUnitEntity); break;
      case UAC2_AC_CLOCK_SOURCE: status = BuildEntity(this, Outer(), d, bytes, InitUac2ClockSourceEntity); break;
      default:
        // Effect and processing units, clock selectors, multipliers and rate converters.
        DbgPrint("UAC2 topology refused: unit subtype 0x%02X (id %u) is not supported\n", subtype, d[3]);
        return STATUS_UNSUCCESSFUL;
    }
    if (!NT_SUCCESS(status)) {
      DbgPrint("UAC2 topology refused: entity %u (subtype 0x%02X) failed with %08X\n", d[3], subtype,
               static_cast<unsigned>(status));
      return status;
    }
  }
  if (!NT_SUCCESS(walk.Status())) {
    DbgPrint("UAC2 topology refused: AudioControl interface %u's class-specific descriptors break off at offset %u\n",
             p->bInterfaceNumber, static_cast<unsigned>(walk.Offset()));
    return STATUS_UNSUCCESSFUL;
  }
  return WireEntities(this);
}

NTSTATUS CUac2Device::CreateEngine(const UCHAR* general, ULONG interfaceNumber, CUsbStream** created,
                                   PULONG clockNode) {
  *created = nullptr;
  PTOPONODE terminal = nullptr;
  NTSTATUS status = FindEntityNode(general[3], &terminal);
  if (!NT_SUCCESS(status)) {
    DbgPrint("UAC2 streaming refused: interface %u links terminal %u, which does not exist\n", interfaceNumber,
             general[3]);
    return status;
  }
  const ULONG kind = terminal->GetKind();
  if (kind != UAC_AC_INPUT_TERMINAL && kind != UAC_AC_OUTPUT_TERMINAL) {
    DbgPrint("UAC2 streaming refused: interface %u links entity %u, which is no terminal\n", interfaceNumber,
             general[3]);
    return STATUS_INVALID_PARAMETER;
  }
  PUACENTITY uac = AsUacEntity(terminal);
  ULONG terminalNode = 0;
  status = uac ? uac->GetLastNodeId(&terminalNode) : STATUS_UNSUCCESSFUL;
  if (!NT_SUCCESS(status)) return status;
  // The engine runs on its terminal's clock: without that clock entity there are no rates.
  ULONG clockId = 0;
  {
    InterfaceRef<IUac2TerminalClock> link(terminal, IID_IUac2TerminalClock);
    status = link ? link->GetClockSourceId(&clockId) : link.Status();
  }
  PTOPONODE clock = nullptr;
  if (NT_SUCCESS(status)) status = FindEntityNode(clockId, &clock);
  PUACENTITY clockEntity = NT_SUCCESS(status) ? AsUacEntity(clock) : nullptr;
  if (NT_SUCCESS(status)) status = clockEntity ? clockEntity->GetLastNodeId(clockNode) : STATUS_UNSUCCESSFUL;
  if (!NT_SUCCESS(status)) {
    DbgPrint("UAC2 streaming refused: terminal %u names clock %u, which does not exist\n", general[3],
             static_cast<unsigned>(clockId));
    return status;
  }
  const bool capture = kind == UAC_AC_OUTPUT_TERMINAL;
  CUsbStream* engine =
      capture ? static_cast<CUsbStream*>(NewCountedObject<CUac2CaptureStream>(NonPagedPool, UAC2_DEVICE_TAG, nullptr,
                                                                              interfaceNumber, terminalNode, *clockNode))
              : NewCountedObject<CUac2RenderStream>(NonPagedPool, UAC2_DEVICE_TAG, nullptr, interfaceNumber,
                                                    terminalNode, *clockNode);
  if (!engine) return STATUS_INSUFFICIENT_RESOURCES;
  status = engine->Init(capture ? ENGINE_DIRECTION_CAPTURE : ENGINE_DIRECTION_RENDER, static_cast<IAdapterCommon*>(this));
  if (NT_SUCCESS(status)) status = AddStreamEngine(engine);
  if (NT_SUCCESS(status)) status = CollectEngineNodes(this, engine, terminalNode);
  // The HAL holds the engine from here on (or nobody does, and it goes).
  static_cast<IStreamEngine*>(engine)->Release();
  if (NT_SUCCESS(status)) *created = engine;
  return status;
}

NTSTATUS CUac2Device::AddFormatsFromClock(CUsbStream* engine, ULONG clockNodeId, ULONG formatType, ULONG formats,
                                          ULONG alternateSetting, const EngineFormat& formatTemplate) {
  PAGED_CODE();
  if (!UacFormatCarriesSamples(formatTemplate, "UAC2")) return STATUS_SUCCESS;
  PTOPONODE node = nullptr;
  NTSTATUS status = FindNodeById(clockNodeId, &node);
  if (!NT_SUCCESS(status)) return status;
  InterfaceRef<ITopoClock> clock(node, IID_ITopoClock);
  if (!clock) return clock.Status();
  ULONG count = 0;
  status = clock->GetSampleRateCount(&count);
  if (!NT_SUCCESS(status) || count == 0) return status;
  auto* rates = static_cast<PULONG>(ExAllocatePoolZero(PagedPool, count * sizeof(ULONG), UAC2_DEVICE_TAG));
  if (!rates) return STATUS_INSUFFICIENT_RESOURCES;
  status = clock->GetSampleRates(&count, rates);
  for (ULONG r = 0; NT_SUCCESS(status) && r < count; ++r) {
    EngineFormat format = formatTemplate;
    if (!UacSetFormatRate(format, rates[r], "UAC2")) continue;
    if (formatType == UAC_FORMAT_TYPE_I && (formats & kFormatPcm)) {
      format.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
      status = engine->AddFormat(&format, alternateSetting);
    } else if (formatType == UAC_FORMAT_TYPE_I && (formats & kFormatDsd)) {
      // Native DSD only at the rates the clock takes and the interface confirms.
      if (!NT_SUCCESS(clock->SetCurrentRate(rates[r])) || !engine->IsAlternateSettingValid(alternateSetting, rates[r]))
        continue;
      format.SubFormat = KSDATAFORMAT_SUBTYPE_DSD_STREAM;
      status = engine->AddFormat(&format, alternateSetting);
    } else if (formatType == UAC_FORMAT_TYPE_III) {
      if (formats & kFormatIecDolbyDigital) {
        format.SubFormat = kSubtypeIec61937DolbyDigital;
        status = engine->AddFormat(&format, alternateSetting);
      }
      if (NT_SUCCESS(status) && (formats & kFormatIecWmaPro)) {
        format.SubFormat = kSubtypeIec61937WmaPro;
        status = engine->AddFormat(&format, alternateSetting);
      }
    }
  }
  ExFreePoolWithTag(rates, UAC2_DEVICE_TAG);
  return status;
}

NTSTATUS CUac2Device::SetCaptureMixersPassThrough(CUsbStream* engine) {
  for (ULONG i = 0; i < engine->GetNodeCount(); ++i) {
    PTOPONODE node = nullptr;
    if (!NT_SUCCESS(engine->GetNode(i, &node)) || !node || node->GetKind() != NodeKindMixer) continue;
    InterfaceRef<ITopoMixer> mixer(node, IID_ITopoMixer);
    if (mixer) mixer->SetPassThrough(TRUE);
  }
  return STATUS_SUCCESS;
}

NTSTATUS CUac2Device::AddSoftwareNodes(CUsbStream* engine) {
  // A capture path's mixers stand for its inputs: as terminals they count for the selector rule, and
  // a path of only its terminal and a mixer gets its software mute behind the mixer.
  if (engine->GetDirection() == ENGINE_DIRECTION_CAPTURE) SetCaptureMixersPassThrough(engine);
  return ::AddSoftwareNodes(this, engine, UAC2_DEVICE_TAG);
}

NTSTATUS CUac2Device::BuildStreamingInterfaces(PUSB_CONFIGURATION_DESCRIPTOR configuration,
                                               PUSB_INTERFACE_DESCRIPTOR first, ULONG length) {
  PAGED_CODE();
  // The first streaming interface may belong to another audio function (of another class version):
  // it is then passed over like every interface that is not this function's.
  if (!configuration || !first || length < sizeof(USB_INTERFACE_DESCRIPTOR) ||
      first->bInterfaceClass != USB_DEVICE_CLASS_AUDIO || first->bInterfaceSubClass != USB_AUDIO_SUBCLASS_AUDIOSTREAMING)
    return STATUS_INVALID_PARAMETER;
  const auto* end = reinterpret_cast<const UCHAR*>(first) + length;
  const UacFunctionInterfaces function = FindFunctionInterfaces(configuration, m_bControlInterface);
  NTSTATUS status = STATUS_SUCCESS;
  for (PUSB_INTERFACE_DESCRIPTOR d = first; d;) {
    const UCHAR number = d->bInterfaceNumber;
    const bool ours = function.Has(number) && d->bInterfaceProtocol == USB_AUDIO_PROTOCOL_2_0;
    StreamingGeneral general;
    bool linked = true;  // the setting's AS_GENERAL links a terminal
    CUsbStream* engine = nullptr;
    ULONG clockNode = 0;
    UacStreamingWalk walk(UacVersion::Uac2, d, end, ours);
    while (const UCHAR* x = walk.Next()) {
      const ULONG alternate = walk.Alternate();
      if (x[2] == UAC_AS_GENERAL) {
        general = {x[5], UacLong(x + 6), x[10], UacLong(x + 11)};
        if (engine) {
          // Without its terminal a setting has no clock: the device would stream it at none.
          linked = UacSettingLinksTerminal(this, x[3], number, alternate, "UAC2");
          continue;
        }
        status = CreateEngine(x, number, &engine, &clockNode);
        if (!NT_SUCCESS(status)) break;
      } else if (x[2] == UAC_AS_FORMAT_TYPE) {
        if (!engine || (general.formatType != UAC_FORMAT_TYPE_I && general.formatType != UAC_FORMAT_TYPE_III)) {
          DbgPrint("UAC2 streaming refused: interface %u has format type %u %s\n", number, general.formatType,
                   engine ? "(only I and III are supported)" : "before its AS_GENERAL");
          status = STATUS_INVALID_PARAMETER;
          break;
        }
        if (!linked || !UacSettingStreams(walk, engine, "UAC2")) continue;
        EngineFormat format = UacFormatTemplate(general.channels, x[4], x[5], general.channelConfig);
        status = AddFormatsFromClock(engine, clockNode, general.formatType, general.formats, alternate, format);
        if (!NT_SUCCESS(status)) break;
      }
    }
    status = UacFinishStreamingInterface(status, walk, engine, "UAC2", number,
                                         [&](CUsbStream* made) { return AddSoftwareNodes(made); });
    if (!NT_SUCCESS(status)) return status;
    d = UacNextStreamingInterface(configuration, walk, end);
  }
  return PropagateTerminalTypes(this);
}
