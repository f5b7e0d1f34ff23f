// Any bytes as a USB audio device's descriptors (device descriptor, then its configurations), plugged
// as a simulated device and started the way Plug and Play starts the driver: the adapter reads the
// configuration, identifies the device and its audio class, and the device object parses the
// AudioControl and AudioStreaming interfaces into entities, nodes and engines, asking the device for
// its controls on the way. Then the status thread runs a moment; the engines are named as
// StartDevice names them and each runs a moment in one of its formats (the streams, the chips'
// render paths and the effect nodes on them meet what the descriptors declared); a terminal that
// switches between output types goes through each, the engines named again and run after each
// switch as after a client's (the chips' render streams add their extra formats, S/PDIF AC-3 and
// PCM at 96 kHz, by the type and drop them again); and everything is released: no pool block,
// handle or kernel object may be left behind.
//
// The first input byte chooses the bus speed (bit 0: high speed) and the identification string the
// device answers the chip probe with (bits 1-3: none, a plain audio-class device's, or the Q1A2,
// Q1A1, Q1A3 or Q1B1 chip's; a class 1.0 device needs one to start); the device then answers as that
// chip does (bit 4: the Q1A2's probe bytes another chip's), and the format each engine runs in (bits
// 5-7: 0 the first of its list, n the n-th from its end, where the chips add theirs; the first when
// the list is shorter). The rest are the descriptors. Bytes that the loader refuses as a device are
// served all the same, the first 18 as the device descriptor and the rest as its one configuration,
// so the driver's own descriptor walk and length table meet what a device may send: bLength 0,
// lengths past the end, short class-specific descriptors, a wTotalLength other than what arrives.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "driver/new_object.h"
#include "driver/stream_names.h"
#include "driver/topo_node.h"
#include "driver/usb/adapter.h"
#include "driver/usb/uac_device.h"
#include "driver/usb/usb_stream.h"
#include "platform/kernel/format.h"
#include "platform/kernel/io_manager.h"
#include "platform/kernel/objects.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/registry.h"
#include "platform/kernel/sync.h"
#include "platform/kernel/rtl.h"
#include "platform/kernel/timer.h"
#include "platform/usb/bus_device.h"
#include "platform/usb/descriptor_set.h"
#include "platform/usb/simulated_bus.h"
#include "platform/usb/simulated_chips.h"
#include "platform/usb/simulated_device.h"
#include "platform/win/clock.h"

namespace {

// The function driver's device on top of the bus's: every request goes down, and device power
// changes reach the adapter first, as port-class passes them.
CAdapterCommon* g_adapter = nullptr;

NTSTATUS PassDown(PDEVICE_OBJECT device, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  if (stack->MajorFunction == IRP_MJ_POWER && stack->MinorFunction == IRP_MN_SET_POWER &&
      stack->Parameters.Power.Type == DevicePowerState && g_adapter)
    static_cast<IAdapterPowerManagement*>(g_adapter)->PowerChangeState(stack->Parameters.Power.State);
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(device->DeviceObjectExtension->AttachedTo, irp);
}

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  for (PDRIVER_DISPATCH& dispatch : driver->MajorFunction) dispatch = PassDown;
  return STATUS_SUCCESS;
}

// The set the simulated device serves: as loaded, or else the bytes as they are.
bool ServedSet(std::span<const uint8_t> descriptors, qm::usb::UsbSpeed speed, qm::usb::UsbDescriptorSet* set) {
  qm::usb::DescriptorLoadResult loaded = qm::usb::LoadDescriptorBytes(descriptors, speed);
  if (loaded.ok) {
    *set = std::move(loaded.set);
    return true;
  }
  constexpr size_t kDeviceBytes = 18;
  if (descriptors.size() <= kDeviceBytes) return false;
  set->speed = speed;
  set->device.assign(descriptors.begin(), descriptors.begin() + kDeviceBytes);
  // A device descriptor with one configuration, so the driver goes on to read it.
  set->device[0] = kDeviceBytes;
  set->device[1] = 1;
  set->device[17] = 1;
  set->configurations.assign(1, std::vector<uint8_t>(descriptors.begin() + kDeviceBytes, descriptors.end()));
  return true;
}

// What the first byte's bits 1-3 name: no identification string, a plain audio-class device's, or a
// chip's (in AudioChip order); the values past the chips name none.
constexpr uint8_t kNoIdentity = 0, kPlainIdentity = 1, kFirstChipIdentity = 2;

struct Identity {
  uint8_t value = kNoIdentity;
  bool otherChipBytes = false;  // the Q1A2's probe bytes name another chip

  bool IsChip() const { return value >= kFirstChipIdentity && value < kFirstChipIdentity + qm::usb::kAudioChipCount; }
  qm::usb::AudioChip Chip() const { return static_cast<qm::usb::AudioChip>(value - kFirstChipIdentity); }
};

// The identification string, then the chip's answers to the driver's vendor requests and controls.
void Identify(const Identity& identity, qm::usb::UsbDescriptorSet& set) {
  if (identity.value == kPlainIdentity) set.strings[qm::usb::kChipProbeStringIndex] = u"Plain";
  if (identity.IsChip()) qm::usb::SetChipIdentity(set, identity.Chip());
}

void AnswerAsTheChip(const Identity& identity, qm::usb::SimulatedUacDevice& device) {
  if (!identity.IsChip()) return;
  switch (identity.Chip()) {
    case qm::usb::AudioChip::kQ1A2:
      if (identity.otherChipBytes) qm::usb::InstallQ1A2Chip(device, 0, 0);
      else qm::usb::InstallQ1A2Chip(device, qm::usb::kQ1A2ChipByteT, qm::usb::kQ1A2ChipByteU);
      break;
    case qm::usb::AudioChip::kQ1B1: qm::usb::InstallQ1B1Chip(device); break;
    default: break;  // the Q1A1 and Q1A3 answer the class requests only
  }
}

// How long each engine runs.
constexpr int kStreamMs = 12;

void NoNotices(PVOID, PVOID, PVOID) {}

// Names every engine "%sIn%02d" / "%sOut%02d" from its type, as StartDevice does and as the device
// does again after an output-type switch (the chips' render streams add and drop their extra formats
// by the type).
void NameEngines(IAdapterCommon* common) {
  for (ULONG i = 0; i < common->GetStreamEngineCount(); ++i) {
    PSTREAMENGINE engine = nullptr;
    if (!NT_SUCCESS(common->GetStreamEngine(i, &engine)) || !engine) continue;
    WCHAR name[ENGINE_NAME_MAX_CHARS + 1] = {};
    const ULONG type = std::min(engine->GetTypeIndex(), STREAM_NAME_COUNT - 1);
    const bool capture = engine->GetDirection() == ENGINE_DIRECTION_CAPTURE;
    if (NT_SUCCESS(RtlStringCbPrintfW(name, sizeof name, capture ? u"%sIn%02d" : u"%sOut%02d", StreamNameTable[type], i)))
      engine->SetName(name);
  }
}

// The format of the engine's list the input chose: 0 the first, n the n-th from the end.
ULONG FormatIndex(PSTREAMENGINE engine, uint8_t choice) {
  const ULONG count = engine->GetFormatCount();
  return choice && choice <= count ? count - choice : 0;
}

// Each engine runs a moment through one client in the chosen format, as the wave stream runs it.
void RunEachEngine(IAdapterCommon* common, qm::win::VirtualClock& clock, uint8_t formatChoice) {
  constexpr auto kStep = std::chrono::milliseconds(1);
  for (ULONG i = 0; i < common->GetStreamEngineCount(); ++i) {
    PSTREAMENGINE engine = nullptr;
    EngineFormat format{};
    if (!NT_SUCCESS(common->GetStreamEngine(i, &engine)) || !engine ||
        !NT_SUCCESS(engine->GetFormat(FormatIndex(engine, formatChoice), &format)))
      continue;
    InterfaceRef<IUsbStream> stream(engine, IID_IUsbStream);
    UsbStreamClient* client = nullptr;
    if (!stream || !NT_SUCCESS(stream->RegisterClient(USB_CLIENT_KEY_WAVE, &format, 10, 3, NoNotices, nullptr, &client)))
      continue;
    const PVOID id = client->registration;
    bool started = false;
    qm::kernel::RunWithClock(clock, [&] {
      ULONG ms = 0, frame = 0;
      started = NT_SUCCESS(stream->AcquireClient(id, &ms, &frame)) &&
                NT_SUCCESS(stream->StartClient(id, frame + 2, &ms, nullptr));
    }, kStep);
    for (int t = 0; started && t < kStreamMs; ++t) clock.Advance(kStep);
    qm::kernel::RunWithClock(clock, [&] {
      if (started) stream->StopClient(id, nullptr);
      stream->ReleaseClient(id);  // nothing when it was not acquired
    }, kStep);
    stream->UnregisterClient(id);
  }
}

// The device's terminals that switch between output types (a chip's S/PDIF, headphones and
// speakers), with the types they offer and the one they start at.
struct TypeSwitch {
  PTOPOTERMINAL terminal = nullptr;  // the device's entity, not counted
  std::vector<ULONG> types;
  ULONG initial = 0;
};

std::vector<TypeSwitch> TypeSwitches(CAdapterCommon* adapter) {
  std::vector<TypeSwitch> switches;
  auto* device = static_cast<CUac1Device*>(adapter->UacDevice());
  for (ULONG i = 0; device && i < device->EntityCount(); ++i) {
    PTOPONODE entity = nullptr;
    if (!NT_SUCCESS(device->GetEntity(i, &entity)) || !entity) continue;
    InterfaceRef<ITopoTerminal> terminal(entity, IID_ITopoTerminal);
    ULONG count = 0;
    TypeSwitch s;
    if (!terminal || !NT_SUCCESS(terminal->GetTerminalTypeCount(&count)) || count < 2 || count > TERMINAL_MAX_TYPES ||
        !NT_SUCCESS(terminal->GetTerminalType(&s.initial)))
      continue;
    s.types.resize(count);
    if (!NT_SUCCESS(terminal->GetTerminalTypes(s.types.data()))) continue;
    s.terminal = terminal.get();
    switches.push_back(std::move(s));
  }
  return switches;
}

// The engines named and run; then, for each output type a terminal switches to, as after a client's
// switch, named and run again, and last named back at the type the terminal started at.
void RunThroughTheOutputTypes(CAdapterCommon* adapter, qm::win::VirtualClock& clock, uint8_t formatChoice) {
  auto* common = static_cast<IAdapterCommon*>(adapter);
  NameEngines(common);
  RunEachEngine(common, clock, formatChoice);
  for (const TypeSwitch& s : TypeSwitches(adapter)) {
    for (ULONG type : s.types) {
      if (type == s.initial) continue;
      NTSTATUS status = STATUS_UNSUCCESSFUL;
      qm::kernel::RunWithClock(clock, [&] { status = s.terminal->SelectTerminalType(type); },
                               std::chrono::milliseconds(1));
      if (!NT_SUCCESS(status)) continue;
      NameEngines(common);
      RunEachEngine(common, clock, formatChoice);
    }
    qm::kernel::RunWithClock(clock, [&] { s.terminal->SelectTerminalType(s.initial); }, std::chrono::milliseconds(1));
    NameEngines(common);
  }
}

void Run(std::span<const uint8_t> descriptors, bool highSpeed, const Identity& identity, uint8_t formatChoice) {
  qm::usb::UsbDescriptorSet set;
  if (!ServedSet(descriptors, highSpeed ? qm::usb::UsbSpeed::kHigh : qm::usb::UsbSpeed::kFull, &set)) return;
  Identify(identity, set);

  qm::win::VirtualClock clock;
  qm::kernel::SetKernelClock(&clock);
  qm::kernel::RegistryReset();
  {
    qm::usb::SimulatedBus bus(clock);
    qm::usb::SimulatedUacDevice device(set);
    AnswerAsTheChip(identity, device);
    bus.Plug(device);
    qm::kernel::DeviceNode node;
    node.hardwareIds = {u"USB\\VID_0000&PID_0000"};
    node.driverKey = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\{4d36e96c-e325-11ce-bfc1-08002be10318}\\0000";
    node.deviceKey = u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\USB\\VID_0000&PID_0000\\1";
    qm::kernel::RegistryCreateKeyPath(node.deviceKey);
    qm::usb::UsbBusDevice busDevice(bus, node);
    PDRIVER_OBJECT driver = nullptr;
    if (!NT_SUCCESS(qm::kernel::LoadDriver(u"QmUacFuzz", DriverEntry, &driver))) std::abort();
    PDEVICE_OBJECT fdo = nullptr;
    if (!NT_SUCCESS(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo))) std::abort();
    IoAttachDeviceToDeviceStack(fdo, busDevice.PhysicalDevice());
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;

    PUNKNOWN unknown = nullptr;
    if (NT_SUCCESS(NewAdapterCommon(&unknown))) {
      g_adapter = static_cast<CAdapterCommon*>(static_cast<IAdapterCommon*>(unknown));
      auto* common = static_cast<IAdapterCommon*>(g_adapter);
      if (NT_SUCCESS(common->Init(nullptr, fdo, busDevice.PhysicalDevice(), busDevice.PhysicalDevice())) &&
          NT_SUCCESS(common->Start())) {
        // The status thread's first requests, while the clock moves a little.
        for (int i = 0; i < 4; ++i) clock.Advance(std::chrono::milliseconds(1));
        RunThroughTheOutputTypes(g_adapter, clock, formatChoice);
      }
      // As at removal: stopped, then released.
      common->Stop();
      common->Release();
      g_adapter = nullptr;
      qm::kernel::WaitForWorkItems();
    }
    IoDetachDevice(busDevice.PhysicalDevice());
    IoDeleteDevice(fdo);
    qm::kernel::UnloadDriver(driver);
    bus.Unplug();
  }
  while (qm::kernel::RunningSystemThreadCount() > 0) {
  }
  qm::kernel::SetKernelClock(nullptr);
  qm::kernel::RegistryReset();
  if (qm::kernel::PoolLiveCount() != 0 || qm::kernel::OpenHandleCount() != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const Identity identity{static_cast<uint8_t>((data[0] >> 1) & 7), (data[0] & 0x10) != 0};
  Run(std::span<const uint8_t>(data + 1, size - 1), data[0] & 1, identity, static_cast<uint8_t>(data[0] >> 5));
  return 0;
}
