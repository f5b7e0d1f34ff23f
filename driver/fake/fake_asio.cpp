/*
 * Hosts the driver in a simulated kernel for tests. The host loads the driver, plugs a simulated
 * USB audio-class device into a simulated bus and drives the start, surprise-removal, removal and
 * power requests. The adapter's device creators are all pointed at one function that builds a fake
 * audio device from the spec kept in a global. Start sets that spec and reads back the device
 * built. A client in a separate user process opens the private ASIO interface and sends I/O
 * controls. Helpers pack and read 4-byte values for those controls. Expected order: construct,
 * Start, use, then Remove (the destructor also removes).
 */
#include "driver/fake/fake_asio.h"

#include <cstdio>
#include <cstring>

#include "driver/driver_entry.h"
#include "driver/device_extension.h"
#include "driver/new_object.h"
#include "platform/kernel/registry.h"
#include "platform/kernel/sync.h"
#include "platform/kernel/timer.h"

namespace {

// The description the next fake device object is built from, and the device built last: the creators the
// adapter calls take no context.
const FakeDeviceSpec* g_pNextSpec = nullptr;
// Overwritten by each device creation. Start reads it only after the start request succeeds.
CFakeAudioDevice* g_pLastDevice = nullptr;

}  // namespace

FakeDeviceSpec FakeAsioHeadsetSpec() {
  FakeDeviceSpec spec = FakeHeadsetSpec();
  // The OR adds the ASIO flag to every engine's endpoint and keeps its other flags.
  for (FakeEngineSpec& engine : spec.engines) engine.endpoint.AsioFlags |= ENDPOINT_ASIO_CAPABLE;
  return spec;
}

qm::usb::UsbDescriptorSet FakeAsioDescriptors(USHORT vendorId, USHORT productId, const std::u16string& product) {
  const uint8_t bytes[] = {
      // device: USB 2.0, 64-byte control pipe, manufacturer 1, product 2, one configuration
      0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, static_cast<uint8_t>(vendorId), static_cast<uint8_t>(vendorId >> 8),
      static_cast<uint8_t>(productId), static_cast<uint8_t>(productId >> 8), 0x00, 0x01, 0x01, 0x02, 0x00, 0x01,
      // configuration 1 with one interface
      0x09, 0x02, 0x1A, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32,
      // AudioControl interface 0, protocol 0 (audio class 1.0)
      0x09, 0x04, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00,
      // its header: audio class 1.0, no streaming interfaces
      0x08, 0x24, 0x01, 0x00, 0x01, 0x08, 0x00, 0x00,
  };
  qm::usb::DescriptorLoadResult loaded = qm::usb::LoadDescriptorBytes(bytes, qm::usb::UsbSpeed::kFull);
  // A load error is printed, but the set is returned anyway, so the caller gets whatever was
  // loaded.
  if (!loaded.ok) std::fprintf(stderr, "fake descriptors: %s\n", loaded.error.c_str());
  loaded.set.strings[1] = u"Quellmark";
  // An empty product keeps string 2 as loaded.
  if (!product.empty()) loaded.set.strings[2] = product;
  return loaded.set;
}

// --- The host ---

NTSTATUS FakeAsioHost::NewFakeDevice(PNONDELEGATINGUNKNOWN* device, PUNKNOWN outer, USHORT, USHORT) {
  // Outside Start the spec is null, so any creation the adapter attempts then fails.
  if (!device || !g_pNextSpec) return STATUS_INVALID_PARAMETER;
  auto* fake = NewCountedObject<CFakeAudioDevice>(NonPagedPool, FAKE_DEVICE_TAG, outer, *g_pNextSpec);
  *device = fake;
  g_pLastDevice = fake;
  return fake ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

FakeAsioHost::FakeAsioHost(qm::win::VirtualClock& clock, FakeAsioOptions options)
    : clock_(clock), options_(std::move(options)) {
  // Every device kind the adapter may pick gets the same creator, so each one yields the fake
  // device.
  for (PFNNEWUACDEVICE* creator : {&creators_.uac1, &creators_.uac2, &creators_.q1a2, &creators_.q1a1, &creators_.q1a3,
                                   &creators_.q1b1})
    *creator = NewFakeDevice;
  bus_ = std::make_unique<qm::usb::SimulatedBus>(clock_);
  qm::kernel::LoadDriver(u"PB8V2", DriverEntry, &driver_);
}

FakeAsioHost::~FakeAsioHost() {
  // Removes the device while the driver is still loaded. The bus device is released before
  // unloading, and the USB device is released last.
  if (functional_) Remove();
  busDevice_.reset();
  if (driver_) qm::kernel::UnloadDriver(driver_);
  SetAdapterCreator(nullptr, nullptr);
  SetSubdeviceCounter(nullptr);
  if (bus_ && bus_->IsPlugged()) bus_->Unplug();
  bus_.reset();
  usbDevice_.reset();
}

NTSTATUS FakeAsioHost::Start() {
  // Refuses a second start and a host whose driver failed to load.
  if (!driver_ || functional_) return STATUS_INVALID_DEVICE_STATE;
  usbDevice_ = std::make_unique<qm::usb::SimulatedUacDevice>(
      FakeAsioDescriptors(options_.vendorId, options_.productId, options_.product));
  bus_->Plug(*usbDevice_);
  char id[64];
  std::snprintf(id, sizeof id, "USB\\VID_%04X&PID_%04X", options_.vendorId, options_.productId);
  const std::u16string hardwareId(id, id + std::strlen(id));
  // The most specific ID comes first, with the revision appended.
  node_.hardwareIds = {hardwareId + u"&REV_0100", hardwareId};
  node_.enumeratorName = u"USB";
  node_.driverKey = options_.driverKey;
  node_.deviceKey = u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\" + hardwareId + u"\\6&2b3c4d&0&1";
  qm::kernel::RegistryCreateKeyPath(node_.deviceKey);
  busDevice_ = std::make_unique<qm::usb::UsbBusDevice>(*bus_, node_);
  SetAdapterCreator(NewUsbAdapter, &creators_);
  g_pNextSpec = &options_.spec;
  NTSTATUS status = qm::kernel::AddDevice(driver_, busDevice_->PhysicalDevice());
  if (!NT_SUCCESS(status)) return status;
  functional_ = IoGetAttachedDeviceReference(busDevice_->PhysicalDevice());
  ObDereferenceObject(functional_);  // the stack keeps it
  status = qm::kernel::SendRequestAndWait(functional_, IRP_MJ_PNP, IRP_MN_START_DEVICE);
  // The device is recorded only when start succeeds, and the spec is cleared so that later
  // creations fail.
  device_ = NT_SUCCESS(status) ? g_pLastDevice : nullptr;
  g_pNextSpec = nullptr;
  return status;
}

void FakeAsioHost::SurpriseRemove() {
  // Repeated calls send the request once per removal.
  if (!functional_ || surpriseRemoved_) return;
  qm::kernel::SendRequestAndWait(functional_, IRP_MJ_PNP, IRP_MN_SURPRISE_REMOVAL);
  surpriseRemoved_ = true;
}

void FakeAsioHost::Remove() {
  if (!functional_) return;
  SurpriseRemove();
  qm::kernel::SendRequestAndWait(functional_, IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE);
  surpriseRemoved_ = false;
  // The host waits for queued work items before clearing its pointers, so work still running sees
  // a consistent host.
  qm::kernel::WaitForWorkItems();
  functional_ = nullptr;
  device_ = nullptr;
}

CAdapterCommon* FakeAsioHost::Adapter() const {
  DeviceExtension* extension = functional_ ? DeviceExtensionOf(functional_) : nullptr;
  return extension && extension->adapter ? static_cast<CAdapterCommon*>(extension->adapter) : nullptr;
}

void FakeAsioHost::SetPower(DEVICE_POWER_STATE state) {
  POWER_STATE power;
  power.DeviceState = state;
  // Does nothing when no device is started or no adapter is attached.
  if (CAdapterCommon* adapter = Adapter()) static_cast<IAdapterPowerManagement*>(adapter)->PowerChangeState(power);
}

void FakeAsioHost::Advance(std::chrono::milliseconds ms) {
  qm::kernel::AdvanceWhenIdle(clock_, ms);
  // Waits for the kernel to go idle, so the work the time advance set off has finished when the
  // call returns.
  qm::kernel::WaitUntilKernelIdle();
}

std::u16string FakeAsioHost::AsioLink() const {
  std::vector<std::u16string> links = qm::kernel::DeviceInterfaceLinks(GUID_QZ_ASIO_PRIVATE_INTERFACE);
  // Returns an empty string when no interface link is registered. Otherwise it returns the first
  // link.
  return links.empty() ? std::u16string() : links.front();
}

// --- The client process ---

AsioUserClient::AsioUserClient(std::u16string name, bool is32Bit)
    : process_(qm::kernel::CreateUserProcess(name, is32Bit)), is32Bit_(is32Bit) {}

AsioUserClient::~AsioUserClient() {
  // The handle is closed while the process still exists.
  Close();
  qm::kernel::TerminateProcess(process_);
}

NTSTATUS AsioUserClient::Open(const std::u16string& link) {
  return qm::kernel::CreateFile(process_, link, FILE_GENERIC_READ | FILE_GENERIC_WRITE, &file_);
}

void AsioUserClient::Close() {
  if (file_) qm::kernel::CloseHandle(process_, file_);
  file_ = nullptr;
}

qm::kernel::IoResult AsioUserClient::Control(ULONG code, std::span<const uint8_t> input, std::vector<uint8_t>& output) {
  return qm::kernel::DeviceIoControl(process_, file_, code, input, output);
}

std::unique_ptr<qm::kernel::IoRequest> AsioUserClient::Begin(ULONG code, std::span<const uint8_t> input,
                                                             ULONG outputLength) {
  return qm::kernel::BeginDeviceIoControl(process_, file_, code, input, outputLength);
}

NTSTATUS AsioUserClient::SetUlong(ULONG code, ULONG value) {
  std::vector<uint8_t> none;
  return Control(code, AsioUlongs({value}), none).status;
}

ULONG AsioUserClient::GetUlong(ULONG code) {
  std::vector<uint8_t> out(4);
  // A failed request reads as 0, the same as a stored zero.
  return NT_SUCCESS(Control(code, {}, out).status) ? AsioUlongAt(out, 0) : 0;
}

HANDLE AsioUserClient::NewEvent(ACCESS_MASK access) {
  return qm::kernel::CreateUserEvent(process_, SynchronizationEvent, false, access);
}

std::vector<uint8_t> AsioUserClient::HandleBytes(HANDLE handle) const {
  const ULONG64 value = reinterpret_cast<ULONG_PTR>(handle);
  // A 32-bit client gets the first 4 bytes of the 64-bit value and a 64-bit client all 8, matching
  // each client's handle width.
  std::vector<uint8_t> bytes(is32Bit_ ? 4 : 8);
  std::memcpy(bytes.data(), &value, bytes.size());
  return bytes;
}

std::span<uint8_t> AsioUserClient::View(ULONG64 address, size_t length) const {
  return qm::kernel::UserMemory(process_, static_cast<ULONG_PTR>(address), length);
}

std::vector<uint8_t> AsioUlongs(std::initializer_list<ULONG> values) {
  // Each value takes 4 bytes in host byte order. For example, {1, 2} gives 8 bytes.
  std::vector<uint8_t> bytes(values.size() * 4);
  size_t at = 0;
  for (ULONG v : values) {
    std::memcpy(bytes.data() + at, &v, 4);
    at += 4;
  }
  return bytes;
}

ULONG AsioUlongAt(std::span<const uint8_t> bytes, size_t offset) {
  ULONG value = 0;
  // Returns 0 when fewer than 4 bytes remain. For example, a 6-byte buffer read at offset 4 gives
  // 0.
  if (offset + 4 <= bytes.size()) std::memcpy(&value, bytes.data() + offset, 4);
  return value;
}
