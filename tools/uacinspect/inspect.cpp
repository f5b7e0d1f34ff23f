/*
 * Runs the driver's real Plug and Play start on a simulated USB audio device and renders what the
 * driver built as text lines. Inspect copies the descriptors, overlays the option strings and
 * refuses descriptors that are too short. It then installs a virtual kernel clock and a fresh
 * registry, plugs the device on a simulated bus, loads the driver, and adds and starts it. A
 * substitute adapter creator keeps its own adapter reference, so ReportDevice can walk entities,
 * nodes and engines even after a refused start; in that case the driver's captured debug lines are
 * quoted as reasons. The kernel clock, registry and adapter creator are process-wide, so each call
 * must finish before the next begins.
 */
#include "tools/uacinspect/inspect.h"

#include <cstdarg>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "driver/driver_entry.h"
#include "driver/new_object.h"
#include "driver/stream_names.h"
#include "driver/usb/adapter.h"
#include "driver/usb/chip_devices.h"
#include "driver/usb/q1a2_device.h"
#include "driver/usb/uac_device.h"
#include "driver/usb/uac_entity.h"
#include "platform/kernel/io_manager.h"
#include "platform/kernel/registry.h"
#include "platform/kernel/timer.h"
#include "platform/usb/bus_device.h"
#include "platform/usb/simulated_bus.h"
#include "platform/usb/simulated_device.h"
#include "platform/win/clock.h"
#include "platform/win/debug_log.h"
#include "platform/win/text.h"

namespace qm::uacinspect {
namespace {

// The class of the device object the adapter created.
const char* DeviceClassName(PNONDELEGATINGUNKNOWN device) {
  // The first matching cast wins. Any object matching none of the five classes is named
  // CUac1Device.
  if (dynamic_cast<CQ1A1Device*>(device)) return "CQ1A1Device";
  if (dynamic_cast<CQ1A3Device*>(device)) return "CQ1A3Device";
  if (dynamic_cast<CQ1B1Device*>(device)) return "CQ1B1Device";
  if (dynamic_cast<CQ1A2Device*>(device)) return "CQ1A2Device";
  if (dynamic_cast<CUac2Device*>(device)) return "CUac2Device";
  return "CUac1Device";
}

constexpr char16_t kEnumRoot[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\";
constexpr char16_t kDriverKey[] =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\{4d36e96c-e325-11ce-bfc1-08002be10318}\\0001";

// Collects the report as one string. Each Line is formatted into 512 bytes, so longer lines are
// cut at 511 characters before the newline is appended.
class Report {
 public:
  void Line(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    char buffer[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    text_ += buffer;
    text_ += '\n';
  }
  std::string& Text() { return text_; }

 private:
  std::string text_;
};

const char* KindName(ULONG kind) {
  switch (kind) {
    case NodeKindInputTerminal: return "input terminal";
    case NodeKindOutputTerminal: return "output terminal";
    case NodeKindMute: return "mute";
    case NodeKindVolume: return "volume";
    case NodeKindSelector: return "selector";
    case NodeKindMixer: return "mixer";
    case NodeKindAgc: return "agc";
    case NodeKindLoudness: return "loudness";
    case NodeKindInputGainPad: return "input gain pad";
    case NodeKindBass: return "bass";
    case NodeKindMid: return "mid";
    case NodeKindTreble: return "treble";
    case NodeKindClock: return "clock";
    case NodeKindTypeSelect: return "type select";
    case NodeKindVendorSwitch: return "vendor switch";
    case NodeKindChipSwitch: return "chip switch";
    case NodeKindEffect: return "effect";
    default: return "other";
  }
}

const char* EntityKindName(ULONG kind) {
  switch (kind) {
    case 2: return "input terminal";
    case 3: return "output terminal";
    case 4: return "mixer unit";
    case 5: return "selector unit";
    case 6: return "feature unit";
    case 9: return "extension unit";
    case 10: return "clock source";
    default: return "entity";
  }
}

// Values below STREAM_NAME_COUNT index StreamNameTable; any larger value prints as its decimal
// number.
std::string TypeName(ULONG type) {
  return type < STREAM_NAME_COUNT ? qm::win::Utf16ToUtf8(StreamNameTable[type]) : std::to_string(type);
}

// The vector is sized from GetSourceCount, and GetSources may lower count. The result looks like
// "[3 5]", or "[]" for a node with no sources.
std::string Sources(PTOPONODE node) {
  std::vector<ULONG> ids(node->GetSourceCount());
  ULONG count = static_cast<ULONG>(ids.size());
  if (count) node->GetSources(&count, ids.data());
  std::string text = "[";
  for (ULONG i = 0; i < count; ++i) text += (i ? " " : "") + std::to_string(ids[i]);
  return text + "]";
}

// Levels are fixed point, 65536 to one dB. For example, 98304 prints "1.5". %.4g keeps at most
// four significant digits.
std::string Db(LONG level) {
  if (level == LEVEL_MINUS_INFINITY) return "-inf";
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.4g", level / 65536.0);
  return buffer;
}

// What one node holds beyond its id, kind and sources.
std::string NodeDetails(PTOPONODE node) {
  std::string text;
  if (InterfaceRef<ITopoSwitchControl> sw(node, IID_ITopoSwitchControl); sw) {
    ULONG channels = 0;
    sw->GetChannelCount(&channels);
    text += " channels " + std::to_string(channels);
  }
  if (InterfaceRef<ITopoLevelControl> level(node, IID_ITopoLevelControl); level) {
    ULONG channels = 0;
    LONG maximum = 0, minimum = 0, step = 0;
    level->GetChannelCount(&channels);
    level->GetRange(&maximum, &minimum, &step);
    text += " channels " + std::to_string(channels) + " range " + Db(minimum) + ".." + Db(maximum) + " dB step " +
            Db(step);
  }
  if (InterfaceRef<ITopoTerminal> terminal(node, IID_ITopoTerminal); terminal) {
    ULONG count = 0, current = 0, jacks = 0;
    terminal->GetTerminalTypeCount(&count);
    std::vector<ULONG> types(count);
    if (count) terminal->GetTerminalTypes(types.data());
    terminal->GetTerminalType(&current);
    terminal->GetJackCount(&jacks, 0);
    text += " type " + TypeName(current);
    // The list of possible types follows " of" only when the terminal offers more than one.
    if (count > 1) {
      text += " of";
      for (ULONG t : types) text += " " + TypeName(t);
    }
    if (jacks) text += " jacks " + std::to_string(jacks);
  }
  if (InterfaceRef<ITopoTypeSelect> select(node, IID_ITopoTypeSelect); select) {
    ULONG current = 0;
    select->GetTerminalType(&current);
    text += " type " + TypeName(current);
  }
  if (InterfaceRef<ITopoSelector> selector(node, IID_ITopoSelector); selector) {
    ULONG inputs = 0, selected = 0;
    selector->GetInputCount(&inputs);
    selector->GetSelected(&selected);
    text += " inputs " + std::to_string(inputs) + " selected " + std::to_string(selected);
  }
  if (InterfaceRef<ITopoClock> clock(node, IID_ITopoClock); clock) {
    ULONG count = 0;
    clock->GetSampleRateCount(&count);
    std::vector<ULONG> rates(count);
    if (count) clock->GetSampleRates(&count, rates.data());
    text += " rates";
    for (ULONG r : rates) text += " " + std::to_string(r);
  }
  if (InterfaceRef<IProcessNode> process(node, IID_IProcessNode); process) text += " (software)";
  return text;
}

// Only Data1 is compared, so any GUID whose first field matches a listed value gets that name.
std::string SubformatName(const GUID& g) {
  switch (g.Data1) {
    case 0x0001: return "PCM";
    case 0x0003: return "float";
    case 0x0092: return "IEC61937-AC3";
    case 0x0164: return "IEC61937-WMAPro";
    case 0x0D8C: return "DSD";
    default: return "other";
  }
}

void ReportDevice(Report& out, CAdapterCommon* adapter) {
  // The chip devices answer no IUacDevice: the device object itself.
  auto* device = dynamic_cast<CUac1Device*>(adapter->DeviceObject());
  // A device object that is not a CUac1Device yields no entity, node or engine section at all.
  if (!device) return;
  out.Line("entities: %u", static_cast<unsigned>(device->EntityCount()));
  // The list holds the last one built first: reported in building order.
  for (ULONG e = device->EntityCount(); e-- > 0;) {
    PTOPONODE entity = nullptr;
    if (!NT_SUCCESS(device->GetEntity(e, &entity)) || !entity) continue;
    std::string nodes;
    if (PUACENTITY uac = AsUacEntity(entity)) {
      ULONG count = 0;
      uac->GetNodeCount(&count);
      for (ULONG n = 0; n < count; ++n) {
        PTOPONODE node = nullptr;
        if (NT_SUCCESS(uac->GetNodeAt(n, &node))) nodes += (n ? " " : "") + std::to_string(node->GetId());
      }
    }
    // Entities list their nodes by id only; each node's details are printed once, in the node
    // section below.
    out.Line("  entity %u %s sources %s nodes [%s]", static_cast<unsigned>(entity->GetId()),
             EntityKindName(entity->GetKind()), Sources(entity).c_str(), nodes.c_str());
  }
  out.Line("nodes: %u", static_cast<unsigned>(device->GetNodeCount()));
  for (ULONG n = 0; n < device->GetNodeCount(); ++n) {
    PTOPONODE node = nullptr;
    if (!NT_SUCCESS(device->GetNode(n, &node)) || !node) continue;
    out.Line("  node %u %s sources %s%s", static_cast<unsigned>(node->GetId()), KindName(node->GetKind()),
             Sources(node).c_str(), NodeDetails(node).c_str());
  }
  out.Line("engines: %u", static_cast<unsigned>(device->GetStreamEngineCount()));
  for (ULONG i = 0; i < device->GetStreamEngineCount(); ++i) {
    PSTREAMENGINE engine = nullptr;
    if (!NT_SUCCESS(device->GetStreamEngine(i, &engine)) || !engine) continue;
    WCHAR name[64] = {};
    engine->GetName(name, sizeof name);
    std::string nodes;
    for (ULONG n = 0; n < engine->GetNodeCount(); ++n) {
      PTOPONODE node = nullptr;
      if (NT_SUCCESS(engine->GetNode(n, &node)) && node) nodes += (n ? " " : "") + std::to_string(node->GetId());
    }
    out.Line("  engine %u %s type %s subdevice \"%s\" nodes [%s]", static_cast<unsigned>(i),
             engine->GetDirection() == ENGINE_DIRECTION_CAPTURE ? "capture" : "render",
             TypeName(engine->GetTypeIndex()).c_str(), qm::win::Utf16ToUtf8(name).c_str(), nodes.c_str());
    // Writing an explicit line makes an engine without formats visible in the text instead of
    // silently absent.
    if (engine->GetFormatCount() == 0) out.Line("    no format the engine offers");
    for (ULONG f = 0; f < engine->GetFormatCount(); ++f) {
      EngineFormat format{};
      if (!NT_SUCCESS(engine->GetFormat(f, &format))) continue;
      out.Line("    format %s %u ch %u/%u bit %u Hz mask 0x%X", SubformatName(format.SubFormat).c_str(),
               format.Format.nChannels, format.Samples.wValidBitsPerSample, format.Format.wBitsPerSample,
               static_cast<unsigned>(format.Format.nSamplesPerSec), static_cast<unsigned>(format.dwChannelMask));
    }
  }
}

// The audio class the first configuration's first AudioControl interface names.
const char* ControlClass(const std::vector<uint8_t>& config) {
  // Uses the standard interface descriptor layout: class at offset 5, subclass at 6, protocol at
  // 7. Descriptors shorter than 9 bytes are skipped, and the first AudioControl interface found
  // decides the result.
  UacDescriptorWalk walk(config.data(), static_cast<ULONG>(config.size()));
  while (const UCHAR* d = walk.Next()) {
    if (d[1] != USB_INTERFACE_DESCRIPTOR_TYPE || d[0] < 9 || d[5] != USB_DEVICE_CLASS_AUDIO ||
        d[6] != USB_AUDIO_SUBCLASS_AUDIOCONTROL)
      continue;
    switch (d[7]) {
      case USB_AUDIO_PROTOCOL_1_0: return "audio class 1.0";
      case USB_AUDIO_PROTOCOL_2_0: return "audio class 2.0";
      case USB_AUDIO_PROTOCOL_3_0: return "audio class 3.0";
      default: return "audio class, unknown protocol";
    }
  }
  return "no audio control interface";
}

// Writes one line per control request: the setup fields, " stall" if the request stalled, and its
// data bytes. A 40-byte reply shows 24 bytes followed by " ... (40 bytes)".
void ReportRequests(Report& out, const qm::usb::SimulatedUacDevice& device) {
  const auto log = device.RequestLog();
  out.Line("requests: %zu", log.size());
  for (const auto& r : log) {
    // Long replies (descriptors) are cut: their bytes are the descriptor files' own.
    constexpr size_t kShown = 24;
    std::string data;
    for (size_t i = 0; i < r.data.size() && i < kShown; ++i) {
      char hex[4];
      std::snprintf(hex, sizeof hex, " %02X", r.data[i]);
      data += hex;
    }
    if (r.data.size() > kShown) data += " ... (" + std::to_string(r.data.size()) + " bytes)";
    out.Line("  %02X %02X %04X %04X %4u%s%s", r.setup.bmRequestType, r.setup.bRequest, r.setup.wValue, r.setup.wIndex,
             r.setup.wLength, r.stalled ? " stall" : "", data.empty() ? "" : (" :" + data).c_str());
  }
}

// The adapter creator of the driver frame, keeping a reference of its own so that what a failed start
// built can still be reported.
NTSTATUS KeepingAdapterCreator(PVOID context, PUNKNOWN* unknown, PUNKNOWN outerUnknown, POOL_TYPE poolType) {
  // The driver frame's context is not passed on; NewUsbAdapter gets nullptr. The extra AddRef is
  // balanced by the Release in Inspect after ReportDevice.
  NTSTATUS status = NewUsbAdapter(nullptr, unknown, outerUnknown, poolType);
  if (NT_SUCCESS(status) && *unknown) {
    (*unknown)->AddRef();
    *static_cast<PUNKNOWN*>(context) = *unknown;
  }
  return status;
}

}  // namespace

std::string Inspect(const qm::usb::UsbDescriptorSet& descriptors, const InspectOptions& options) {
  Report out;
  qm::usb::UsbDescriptorSet set = descriptors;
  // Option strings replace any descriptor string at the same index.
  for (const auto& [index, text] : options.strings) set.strings[index] = text;
  // 18 bytes is the size of a standard USB device descriptor. Refusing here returns before any
  // kernel state is touched, so no teardown is needed.
  if (set.device.size() < 18 || set.configurations.empty()) {
    out.Line("refused: no device or configuration descriptor");
    return out.Text();
  }
  const USHORT vendor = set.VendorId();
  const USHORT product = set.ProductId();
  out.Line("device %04X:%04X %s", vendor, product, qm::usb::UsbSpeedName(set.speed));
  out.Line("class: %s", ControlClass(set.configurations[0]));

  // The clock lives on this stack frame, so SetKernelClock(nullptr) at the end must stay before
  // the return.
  qm::win::VirtualClock clock;
  qm::kernel::SetKernelClock(&clock);
  qm::kernel::RegistryReset();
  auto bus = std::make_unique<qm::usb::SimulatedBus>(clock);
  auto device = std::make_unique<qm::usb::SimulatedUacDevice>(set);
  // prepare runs before Plug so the knobs are already in place when the driver sends its first
  // request.
  if (options.prepare) options.prepare(*device);
  bus->Plug(*device);
  char id[40];
  std::snprintf(id, sizeof id, "USB\\VID_%04X&PID_%04X", vendor, product);
  const std::u16string hardwareId = qm::win::Utf8ToUtf16(id);
  qm::kernel::DeviceNode node;
  node.hardwareIds = {hardwareId};
  node.driverKey = kDriverKey;
  node.deviceKey = std::u16string(kEnumRoot) + hardwareId + u"\\5&1a2b3c&0&1";
  // The device key is created before the bus device is built from this node.
  qm::kernel::RegistryCreateKeyPath(node.deviceKey);
  auto busDevice = std::make_unique<qm::usb::UsbBusDevice>(*bus, node);

  PUNKNOWN kept = nullptr;
  // Installed before LoadDriver so the start path uses it; it is cleared again only after the
  // driver is unloaded.
  SetAdapterCreator(KeepingAdapterCreator, &kept);
  PDRIVER_OBJECT driver = nullptr;
  NTSTATUS status = qm::kernel::LoadDriver(u"PB8V2", DriverEntry, &driver);
  PDEVICE_OBJECT functional = nullptr;
  if (NT_SUCCESS(status)) status = qm::kernel::AddDevice(driver, busDevice->PhysicalDevice());
  if (NT_SUCCESS(status)) {
    // The attached device comes back referenced and is dereferenced at once. The pointer is kept
    // only to send the remove request later.
    functional = IoGetAttachedDeviceReference(busDevice->PhysicalDevice());
    ObDereferenceObject(functional);
    // Lives across the start and the settling wait. Its text is read only when the start fails.
    qm::win::DebugCapture debug;
    status = qm::kernel::SendRequestAndWait(functional, IRP_MJ_PNP, IRP_MN_START_DEVICE);
    // The threads the start left (the status thread refreshes the entities first) settle before the
    // report: each waits for its next event.
    const auto settle = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // After 5 seconds the report goes ahead even if kernel threads are still busy.
    while (!qm::kernel::KernelIdle() && std::chrono::steady_clock::now() < settle)
      std::this_thread::yield();
    InterfaceRef<IAdapterCommon> common(kept, IID_IAdapterCommon);
    // The static_cast assumes the object behind IAdapterCommon is a CAdapterCommon.
    auto* adapter = common ? static_cast<CAdapterCommon*>(common.get()) : nullptr;
    if (adapter && adapter->DeviceObject()) out.Line("device object: %s", DeviceClassName(adapter->DeviceObject()));
    if (NT_SUCCESS(status)) {
      out.Line("started");
    } else {
      out.Line("refused: start failed with 0x%08X", static_cast<unsigned>(status));
      // The driver's own words on what it refused.
      std::string reasons = debug.Text();
      size_t from = 0;
      // Splits the captured text at newlines, drops empty lines and indents each remaining line by
      // two spaces.
      while (from < reasons.size()) {
        size_t to = reasons.find('\n', from);
        if (to == std::string::npos) to = reasons.size();
        const std::string line = reasons.substr(from, to - from);
        if (!line.empty()) out.Line("  %s", line.c_str());
        from = to + 1;
      }
    }
    // What was built, also when the start failed after building.
    if (adapter) ReportDevice(out, adapter);
  }
  if (kept) kept->Release();
  // The log is printed even when LoadDriver or AddDevice failed, because the device was already
  // plugged.
  if (options.requests) ReportRequests(out, *device);
  // functional is set only after a successful AddDevice, so the remove request goes only to a
  // device that was added.
  if (functional) qm::kernel::SendRequestAndWait(functional, IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE);
  // Teardown order: work items finish, the bus device goes, the driver unloads and the creator is
  // cleared. The bus and device are freed only once no system thread is running.
  qm::kernel::WaitForWorkItems();
  busDevice.reset();
  if (driver) qm::kernel::UnloadDriver(driver);
  SetAdapterCreator(nullptr, nullptr);
  while (qm::kernel::RunningSystemThreadCount() > 0) std::this_thread::yield();
  bus.reset();
  device.reset();
  qm::kernel::RegistryReset();
  qm::kernel::SetKernelClock(nullptr);
  return out.Text();
}

}  // namespace qm::uacinspect
