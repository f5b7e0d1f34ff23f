// The driver's frame through the I/O manager: entry, AddDevice, StartDevice with its naming and
// interfaces, surprise removal and removal, the low-latency file's create, close and device-control
// dispatch for 32- and 64-bit callers, and every allocation of a start failing in turn.
#include "driver/driver_entry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/asio_private.h"
#include "driver/device_extension.h"
#include "driver/miniport_wavecyclic.h"
#include "platform/kernel/io_manager.h"
#include "platform/portcls/host.h"
#include "tests/driver/driver_fixture.h"
#include "tests/driver/started_device.h"

namespace {

using qm::driver_test::DriverTest;
using qm::kernel::IoResult;

// The fake headset that also answers the low-latency interface, recording what it was asked.
class CAsioFakeDevice : public IAsioPrivate, public CFakeAudioDevice {
 public:
  // Only the spec reaches the base device; the first base-constructor argument is passed as
  // nullptr.
  explicit CAsioFakeDevice(const FakeDeviceSpec& spec) : CFakeAudioDevice(nullptr, spec) {}
  // Declares the IUnknown plumbing; NonDelegatingQueryInterface is defined after the class so it
  // can answer the low-latency interface before handing other queries to the base device.
  DECLARE_STD_UNKNOWN()
  // The device's own start and stop stay callable beside the ASIO ones below.
  using CFakeAudioDevice::Start;
  using CFakeAudioDevice::Stop;

  // The Open fixture expects exactly "Open " in the log after CreateFile, so the driver's create
  // calls this once.
  NTSTATUS Open(PFILE_OBJECT) override { return Log("Open"); }
  NTSTATUS Reserved() override { return STATUS_UNSUCCESSFUL; }
  NTSTATUS Close(PFILE_OBJECT) override { return Log("Close"); }
  // kName with its terminator is 10 bytes, the Information that the driver-name table cases
  // expect. A length of 0 is a size query and gets STATUS_BUFFER_OVERFLOW; 4 is too short and gets
  // STATUS_BUFFER_TOO_SMALL; 32 gets the 10 bytes copied.
  NTSTATUS GetDriverName(PFILE_OBJECT, PVOID buffer, PULONG length) override {
    Log("GetDriverName");
    static const char kName[] = "Fake ASIO";
    // Both short cases report the needed size in *length. The table expects Information 10 only
    // with the overflow status and 0 with the too-small one.
    if (*length < sizeof kName) {
      const bool query = *length == 0;
      *length = sizeof kName;
      return query ? STATUS_BUFFER_OVERFLOW : STATUS_BUFFER_TOO_SMALL;
    }
    std::memcpy(buffer, kName, sizeof kName);
    *length = sizeof kName;
    return STATUS_SUCCESS;
  }
  // Writes a fixed 4 words (16 bytes) whatever the length argument says. The "channels, long
  // output" case, with 20 bytes and an empty log, shows the dispatcher rejects a wrong size before
  // it gets here.
  NTSTATUS GetChannels(PFILE_OBJECT, PVOID buffer, ULONG) override { return Words("GetChannels", buffer, 4); }
  // 13 words are 52 bytes, the input and output sizes the channel-info cases require exactly.
  NTSTATUS GetChannelInfo(PFILE_OBJECT, PVOID buffer, ULONG) override { return Words("GetChannelInfo", buffer, 13); }
  // Keeps the raw handle value so the 64- and 32-bit tests can see how the caller's bytes were
  // widened.
  NTSTATUS SetNotifyEvent(PFILE_OBJECT, HANDLE* event) override {
    handle = reinterpret_cast<ULONG64>(*event);
    return Log("SetNotifyEvent");
  }
  NTSTATUS ClearNotifyEvent(PFILE_OBJECT) override { return Log("ClearNotifyEvent"); }
  // One word, 4 bytes: a 0-byte output is answered with a size query of 4 and a 2-byte one is
  // refused, both without a call.
  NTSTATUS GetBuffersCreated(PFILE_OBJECT, PVOID buffer) override { return Words("GetBuffersCreated", buffer, 1); }
  // Needs 12 bytes (3 words). The "sample types" case gives 64 bytes and expects Information 12,
  // so what is reported follows *length, not the buffer's size.
  NTSTATUS GetSampleTypes(PFILE_OBJECT, PVOID buffer, PULONG length) override {
    if (*length < 12) return Log("GetSampleTypes"), *length = 12, STATUS_BUFFER_TOO_SMALL;
    *length = 12;
    return Words("GetSampleTypes", buffer, 3);
  }
  // The table is 40 bytes, 10 words; shorter lengths are answered with the needed size.
  NTSTATUS GetLatencyTable(PFILE_OBJECT, PVOID buffer, PULONG length) override {
    if (*length < 40) return Log("GetLatencyTable"), *length = 40, STATUS_BUFFER_TOO_SMALL;
    *length = 40;
    return Words("GetLatencyTable", buffer, 10);
  }
  NTSTATUS SetSampleType(PFILE_OBJECT, ULONG) override { return Log("SetSampleType"); }
  // Returns latencyStatus, so a test can make setting the latency fail. The "latency and
  // latencies" case expects a successful set followed by GetLatencies when 8 output bytes are
  // given.
  NTSTATUS SetLatency(PFILE_OBJECT, ULONG) override { return Log("SetLatency", latencyStatus); }
  NTSTATUS GetLatencies(PFILE_OBJECT, PVOID buffer) override { return Words("GetLatencies", buffer, 2); }
  NTSTATUS GetSampleRate(PFILE_OBJECT, PVOID buffer) override { return Words("GetSampleRate", buffer, 1); }
  NTSTATUS CanSampleRate(PFILE_OBJECT, PVOID) override { return Log("CanSampleRate"); }
  NTSTATUS SetSampleRate(PFILE_OBJECT, PVOID) override { return Log("SetSampleRate"); }
  NTSTATUS GetBufferSize(PFILE_OBJECT, PVOID buffer) override { return Words("GetBufferSize", buffer, 4); }
  // Requires *length to be exactly 16 and writes two 64-bit values. Their low halves, 0x55667788
  // and 0xDDEEFF00, are what the 32-bit caller is expected to receive.
  NTSTATUS CreateBuffers(PFILE_OBJECT, PVOID, ULONG, PVOID output, PULONG length) override {
    Log("CreateBuffers");
    const ULONG64 addresses[2] = {0x1122334455667788ull, 0x99AABBCCDDEEFF00ull};
    // The log is written before this check, yet "create buffers, no request" expects an empty log,
    // so a request without input never reaches this method.
    if (*length != sizeof addresses) return STATUS_INVALID_PARAMETER;
    std::memcpy(output, addresses, sizeof addresses);
    return STATUS_SUCCESS;
  }
  NTSTATUS DisposeBuffers(PFILE_OBJECT) override { return Log("DisposeBuffers"); }
  // Records the event handle like SetNotifyEvent; a 32-bit caller's 8-byte start is refused before
  // it gets here.
  NTSTATUS Start(PFILE_OBJECT, HANDLE* event) override {
    handle = reinterpret_cast<ULONG64>(*event);
    return Log("Start");
  }
  NTSTATUS Stop(PFILE_OBJECT, PIRP) override { return Log("Stop"); }
  // Answers failure. The "can format mode" case still expects success with "CanFormatMode
  // SetFormatMode " logged, so the dispatcher goes on to set the mode after this answer.
  NTSTATUS CanFormatMode(PFILE_OBJECT, PVOID) override { return Log("CanFormatMode", STATUS_UNSUCCESSFUL); }
  NTSTATUS SetFormatMode(PFILE_OBJECT, PVOID) override { return Log("SetFormatMode"); }
  NTSTATUS GetFormatMode(PFILE_OBJECT, PVOID buffer) override { return Words("GetFormatMode", buffer, 1); }
  NTSTATUS Cleanup(PFILE_OBJECT) override { return Log("Cleanup"); }

  std::string log;       // the operations called, each followed by a space
  ULONG64 handle = 0;    // the last event handle given
  // What SetLatency returns; tests can set a failure here.
  NTSTATUS latencyStatus = STATUS_SUCCESS;

 private:
  // Appends the name and a space, then returns the status, so each operation can log and answer in
  // one expression.
  NTSTATUS Log(const char* name, NTSTATUS status = STATUS_SUCCESS) {
    log += name;
    log += ' ';
    return status;
  }
  // Writes count ULONGs 0xA0, 0xA1, ...
  NTSTATUS Words(const char* name, PVOID buffer, ULONG count) {
    // For count 3, words 0xA0, 0xA1 and 0xA2 land at byte offsets 0, 4 and 8.
    for (ULONG i = 0; i < count; ++i) {
      const ULONG word = 0xA0 + i;
      std::memcpy(static_cast<UCHAR*>(buffer) + i * sizeof word, &word, sizeof word);
    }
    return Log(name);
  }
};

// Answers IID_IAsioPrivate with the IAsioPrivate base, so the driver's query for the low-latency
// interface finds this fake. Every other IID goes to the base device.
NTSTATUS CAsioFakeDevice::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  if (IsEqualGUIDAligned(iid, IID_IAsioPrivate)) return AnswerInterface(object, static_cast<IAsioPrivate*>(this));
  return CFakeAudioDevice::NonDelegatingQueryInterface(iid, object);
}

// The fake headset with a second speaker engine: SPKOut00, MicIn00, SPKOut01.
FakeDeviceSpec TwoSpeakerSpec(bool asio) {
  // If the headset spec has N nodes, the new input terminal is node N and the speaker output
  // terminal is N+1, fed from N.
  FakeDeviceSpec spec = FakeHeadsetSpec();
  const ULONG first = static_cast<ULONG>(spec.nodes.size());
  spec.nodes.push_back({.kind = NodeKindInputTerminal, .types = {StreamTypeStream}});
  spec.nodes.push_back({.kind = NodeKindOutputTerminal, .sources = {first}, .types = {StreamTypeSpeaker}});
  spec.engines.push_back(
      {.direction = ENGINE_DIRECTION_RENDER, .formats = {FakeFormat(48000, 16, 2)}, .nodes = {first, first + 1}});
  // Only the engine at index 1 gets the capable flag. With it the start test expects exactly one
  // low-latency link; without it, none.
  if (asio) spec.engines[1].endpoint.AsioFlags = ENDPOINT_ASIO_CAPABLE;
  return spec;
}

// Context for NewTestAdapter: the spec each created device copies, the last device made, and how
// many creations were attempted.
struct Creator {
  FakeDeviceSpec spec;
  bool asio = false;
  CAsioFakeDevice* device = nullptr;
  ULONG calls = 0;
};

// Allocates from the non-paged pool with tag "Test", so allocation fault injection can fail it
// with STATUS_INSUFFICIENT_RESOURCES. The driver receives the device through its IUnknown.
NTSTATUS NewTestAdapter(PVOID context, PUNKNOWN* unknown, PUNKNOWN, POOL_TYPE) {
  auto* creator = static_cast<Creator*>(context);
  ++creator->calls;
  auto* device = new (NonPagedPool, PoolTag("Test")) CAsioFakeDevice(creator->spec);
  if (!device) return STATUS_INSUFFICIENT_RESOURCES;
  creator->device = device;
  return device->NonDelegatingQueryInterface(IID_IUnknown, reinterpret_cast<PVOID*>(unknown));
}

class DriverEntryTest : public DriverTest {
 protected:
  // Every test starts with the two-speaker, low-latency spec and this creator registered. node_
  // supplies the device key and enumerator that the root device is created from.
  void SetUp() override {
    DriverTest::SetUp();
    creator_.spec = TwoSpeakerSpec(true);
    SetAdapterCreator(NewTestAdapter, &creator_);
    node_.deviceKey = u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\USB\\VID_2E97&PID_2004\\5&1a2b&0&2";
    node_.enumeratorName = u"USB";
  }
  // Undoes Add in reverse order: remove the functional device, delete the root device, unload the
  // driver, then unregister the creator. Tests that already removed the device have cleared
  // functional_.
  void TearDown() override {
    if (functional_) Remove();
    if (physical_) qm::kernel::DeleteRootDevice(physical_);
    if (driver_) qm::kernel::UnloadDriver(driver_);
    SetAdapterCreator(nullptr, nullptr);
    DriverTest::TearDown();
  }

  // Loads the driver and adds it to a new device: the status of AddDevice.
  NTSTATUS Add() {
    EXPECT_EQ(qm::kernel::LoadDriver(u"PB8V2", DriverEntry, &driver_), STATUS_SUCCESS);
    physical_ = qm::kernel::CreateRootDevice(node_);
    NTSTATUS status = qm::kernel::AddDevice(driver_, physical_);
    if (NT_SUCCESS(status)) {
      // The top of the stack above the physical device is the driver's functional device.
      functional_ = IoGetAttachedDeviceReference(physical_);
      ObDereferenceObject(functional_);  // the stack keeps it
    }
    return status;
  }
  // Sends a PnP request with the given minor code to the functional device and waits for its final
  // status.
  NTSTATUS Pnp(UCHAR minor) { return qm::kernel::SendRequestAndWait(functional_, IRP_MJ_PNP, minor); }
  // Clears functional_ so TearDown does not remove the device a second time.
  void Remove() {
    EXPECT_EQ(Pnp(IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
    functional_ = nullptr;
  }
  // The subdevices port class holds for the device, in order; the tests compare whole vectors, so
  // registration order matters.
  std::vector<std::u16string> SubdeviceNames() {
    std::vector<std::u16string> names;
    for (const auto& s : qm::portcls::Subdevices(functional_)) names.push_back(s.name);
    return names;
  }
  // Links currently enabled for the category: empty before start and after surprise removal.
  static std::vector<std::u16string> Links(const GUID& category) { return qm::kernel::DeviceInterfaceLinks(category); }

  Creator creator_;
  PDRIVER_OBJECT driver_ = nullptr;
  PDEVICE_OBJECT physical_ = nullptr;
  PDEVICE_OBJECT functional_ = nullptr;
};

TEST_F(DriverEntryTest, AnOldSystemDoesNotLoadTheDriver) {
  // With this reported system version, DriverEntry refuses and loading fails with
  // STATUS_UNSUCCESSFUL.
  qm::kernel::SetNtDdiVersion(0x05000000);
  PDRIVER_OBJECT driver = nullptr;
  EXPECT_EQ(qm::kernel::LoadDriver(u"PB8V2", DriverEntry, &driver), STATUS_UNSUCCESSFUL);
}

TEST_F(DriverEntryTest, StartNamesEveryEngineAndEnablesTheInterfaces) {
  ASSERT_EQ(Add(), STATUS_SUCCESS);
  // After AddDevice alone, both interfaces are registered but not enabled, and there is no adapter
  // yet.
  DeviceExtension* extension = DeviceExtensionOf(functional_);
  EXPECT_EQ(extension->adapter, nullptr);
  EXPECT_EQ(extension->physicalDevice, physical_);
  EXPECT_TRUE(extension->asioRegistered && extension->enumRegistered);
  EXPECT_TRUE(Links(GUID_QZ_ASIO_PRIVATE_INTERFACE).empty());

  ASSERT_EQ(Pnp(IRP_MN_START_DEVICE), STATUS_SUCCESS);
  EXPECT_NE(extension->adapter, nullptr);
  // GlobalTopo comes first, then one wave subdevice per engine, named from its terminal type and a
  // per-type counter.
  EXPECT_EQ(SubdeviceNames(), (std::vector<std::u16string>{u"GlobalTopo", u"SPKOut00Wave", u"MicIn00Wave",
                                                           u"SPKOut01Wave"}));
  // Two speaker engines count 2, giving SPKOut00 and SPKOut01; the one mic engine gives MicIn00.
  EXPECT_EQ(extension->renderCounters[StreamTypeSpeaker], 2);
  EXPECT_EQ(extension->captureCounters[StreamTypeMic], 1);
  const std::vector<std::u16string> asio = Links(GUID_QZ_ASIO_PRIVATE_INTERFACE);
  ASSERT_EQ(asio.size(), 1u);
  EXPECT_TRUE(asio[0].ends_with(u"\\QZASIOPrivateInterface"));
  const std::vector<std::u16string> enumeration = Links(KSCATEGORY_QZENUM);
  // The category may hold other links; exactly one must be the driver's enumeration interface.
  EXPECT_EQ(std::count_if(enumeration.begin(), enumeration.end(),
                          [](const std::u16string& l) { return l.ends_with(u"\\QZEnumPrivateInterface"); }),
            1);

  // Surprise removal disables both interfaces and takes the wave subdevices away; removal frees the
  // rest (the fixture checks that no pool block, handle or callback object is left).
  EXPECT_EQ(Pnp(IRP_MN_SURPRISE_REMOVAL), STATUS_SUCCESS);
  EXPECT_TRUE(Links(GUID_QZ_ASIO_PRIVATE_INTERFACE).empty());
  EXPECT_TRUE(Links(KSCATEGORY_QZENUM).empty());
  EXPECT_EQ(SubdeviceNames(), std::vector<std::u16string>{u"GlobalTopo"});
  Remove();
}

TEST_F(DriverEntryTest, WithoutALowLatencyEngineOnlyTheEnumerationInterfaceIsEnabled) {
  // With no engine flagged, no low-latency link may appear, while the enumeration link still does.
  creator_.spec = TwoSpeakerSpec(false);
  ASSERT_EQ(Add(), STATUS_SUCCESS);
  ASSERT_EQ(Pnp(IRP_MN_START_DEVICE), STATUS_SUCCESS);
  EXPECT_TRUE(Links(GUID_QZ_ASIO_PRIVATE_INTERFACE).empty());
  EXPECT_FALSE(Links(KSCATEGORY_QZENUM).empty());
}

TEST_F(DriverEntryTest, AnOldPortClassOrNoAdapterFailsTheStartAndLeavesNothingRegistered) {
  ASSERT_EQ(Add(), STATUS_SUCCESS);
  // Port class version 10 makes the start fail before any adapter is created, as the zero creator
  // call count confirms.
  qm::portcls::SetPortClsVersion(10);
  EXPECT_EQ(Pnp(IRP_MN_START_DEVICE), STATUS_UNSUCCESSFUL);
  qm::portcls::SetPortClsVersion(11);
  EXPECT_EQ(creator_.calls, 0u);
  // With the version restored but no creator, the start fails with STATUS_NO_SUCH_DEVICE and
  // leaves no subdevice.
  SetAdapterCreator(nullptr, nullptr);
  EXPECT_EQ(Pnp(IRP_MN_START_DEVICE), STATUS_NO_SUCH_DEVICE);
  EXPECT_TRUE(SubdeviceNames().empty());
}

TEST_F(DriverEntryTest, EveryAllocationOfAddAndStartMayFail) {
  // Pass n fails the n-th pool allocation of AddDevice and start together. The loop ends at the
  // first n where both succeed: n is past the allocations they make, or that allocation's failure
  // was absorbed.
  for (uint64_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    ASSERT_EQ(qm::kernel::LoadDriver(u"PB8V2", DriverEntry, &driver_), STATUS_SUCCESS);
    physical_ = qm::kernel::CreateRootDevice(node_);
    // Armed after loading and creating the root device, so only allocations of AddDevice and start
    // are counted.
    qm::kernel::PoolFailNthAllocation(n);
    NTSTATUS status = qm::kernel::AddDevice(driver_, physical_);
    if (NT_SUCCESS(status)) {
      functional_ = IoGetAttachedDeviceReference(physical_);
      ObDereferenceObject(functional_);
      status = Pnp(IRP_MN_START_DEVICE);
    }
    // Cleared before the checks and teardown, so removal and unload allocate normally.
    qm::kernel::PoolClearFaults();
    const bool started = NT_SUCCESS(status);
    if (!started) {
      EXPECT_TRUE(status == STATUS_INSUFFICIENT_RESOURCES || status == STATUS_UNSUCCESSFUL) << std::hex << status;
      // functional_ is null here only when AddDevice itself failed; Remove clears it at the end of
      // every pass.
      if (functional_) {
        EXPECT_TRUE(SubdeviceNames().empty());
        EXPECT_EQ(DeviceExtensionOf(functional_)->adapter, nullptr);
      }
    }
    if (functional_) Remove();
    qm::kernel::DeleteRootDevice(physical_);
    physical_ = nullptr;
    qm::kernel::UnloadDriver(driver_);
    driver_ = nullptr;
    // Every pass, failed or not, must return each pool block; the report lists any that remain.
    ASSERT_EQ(qm::kernel::PoolLiveCount(), 0u) << qm::kernel::PoolLeakReport();
    if (started) break;
  }
}

// --- The low-latency file ---

class AsioDispatchTest : public DriverEntryTest {
 protected:
  // Starts the device, creates a 32- or 64-bit user process, and opens the single low-latency link
  // from it. The driver's create must call Open once; the log is then cleared.
  void Open(bool is32Bit) {
    ASSERT_EQ(Add(), STATUS_SUCCESS);
    ASSERT_EQ(Pnp(IRP_MN_START_DEVICE), STATUS_SUCCESS);
    process_ = qm::kernel::CreateUserProcess(u"asio.exe", is32Bit);
    const std::vector<std::u16string> links = Links(GUID_QZ_ASIO_PRIVATE_INTERFACE);
    ASSERT_EQ(links.size(), 1u);
    ASSERT_EQ(qm::kernel::CreateFile(process_, links[0], FILE_GENERIC_READ | FILE_GENERIC_WRITE, &file_),
              STATUS_SUCCESS);
    EXPECT_EQ(creator_.device->log, "Open ");
    creator_.device->log.clear();
  }
  // Closing the handle in the process must give Cleanup, then Close. This happens before the base
  // TearDown removes the device.
  void TearDown() override {
    if (process_) {
      if (creator_.device) creator_.device->log.clear();
      qm::kernel::CloseHandle(process_, file_);
      if (creator_.device) {
        EXPECT_EQ(creator_.device->log, "Cleanup Close ") << "the cleanup in the process, then the close";
      }
      qm::kernel::TerminateProcess(process_);
    }
    DriverEntryTest::TearDown();
  }
  // Clears the log so each request sees only the operations it caused.
  IoResult Control(ULONG code, std::vector<uint8_t> input, std::vector<uint8_t>& output) {
    creator_.device->log.clear();
    return qm::kernel::DeviceIoControl(process_, file_, code, input, output);
  }

  PEPROCESS process_ = nullptr;
  HANDLE file_ = nullptr;
};

// One control request: its input and output sizes, and the status, Information and log it must
// produce; an empty log means the device was never called.
struct ControlCase {
  const char* name;
  ULONG code;
  ULONG in;
  ULONG out;
  NTSTATUS status;
  ULONG information;
  const char* log;
};

// Sizes a request must meet; Information is what the operation wrote.
const ControlCase kControlCases[] = {
    {"driver name", IOCTL_ASIO_GET_DRIVER_NAME, 0, 32, STATUS_SUCCESS, 10, "GetDriverName "},
    {"driver name size", IOCTL_ASIO_GET_DRIVER_NAME, 0, 0, STATUS_BUFFER_OVERFLOW, 10, "GetDriverName "},
    {"driver name too small", IOCTL_ASIO_GET_DRIVER_NAME, 0, 4, STATUS_BUFFER_TOO_SMALL, 0, "GetDriverName "},
    {"channels", IOCTL_ASIO_GET_CHANNELS, 0, 16, STATUS_SUCCESS, 16, "GetChannels "},
    {"channels, long output", IOCTL_ASIO_GET_CHANNELS, 0, 20, STATUS_INVALID_PARAMETER, 0, ""},
    {"channel info", IOCTL_ASIO_GET_CHANNEL_INFO, 52, 52, STATUS_SUCCESS, 52, "GetChannelInfo "},
    {"channel info, short input", IOCTL_ASIO_GET_CHANNEL_INFO, 51, 52, STATUS_INVALID_PARAMETER, 0, ""},
    {"channel info, long output", IOCTL_ASIO_GET_CHANNEL_INFO, 52, 60, STATUS_INVALID_PARAMETER, 0, ""},
    {"sample types", IOCTL_ASIO_GET_SAMPLE_TYPES, 0, 64, STATUS_SUCCESS, 12, "GetSampleTypes "},
    {"latency table", IOCTL_ASIO_GET_LATENCY_TABLE, 0, 40, STATUS_SUCCESS, 40, "GetLatencyTable "},
    {"buffers created", IOCTL_ASIO_GET_BUFFERS_CREATED, 0, 4, STATUS_SUCCESS, 4, "GetBuffersCreated "},
    {"buffers created, size query", IOCTL_ASIO_GET_BUFFERS_CREATED, 0, 0, STATUS_BUFFER_OVERFLOW, 4, ""},
    {"buffers created, short", IOCTL_ASIO_GET_BUFFERS_CREATED, 0, 2, STATUS_BUFFER_TOO_SMALL, 0, ""},
    {"sample type", IOCTL_ASIO_SET_SAMPLE_TYPE, 4, 0, STATUS_SUCCESS, 0, "SetSampleType "},
    {"sample type, short", IOCTL_ASIO_SET_SAMPLE_TYPE, 2, 0, STATUS_INVALID_PARAMETER, 0, ""},
    {"latency", IOCTL_ASIO_SET_LATENCY, 4, 0, STATUS_SUCCESS, 0, "SetLatency "},
    {"latency and latencies", IOCTL_ASIO_SET_LATENCY, 4, 8, STATUS_SUCCESS, 8, "SetLatency GetLatencies "},
    {"latencies", IOCTL_ASIO_GET_LATENCIES, 0, 8, STATUS_SUCCESS, 8, "GetLatencies "},
    {"latencies, long output", IOCTL_ASIO_GET_LATENCIES, 0, 12, STATUS_SUCCESS, 8, "GetLatencies "},
    {"latencies, short", IOCTL_ASIO_GET_LATENCIES, 0, 4, STATUS_BUFFER_TOO_SMALL, 0, ""},
    {"sample rate", IOCTL_ASIO_GET_SAMPLE_RATE, 0, 4, STATUS_SUCCESS, 4, "GetSampleRate "},
    {"can sample rate", IOCTL_ASIO_CAN_SAMPLE_RATE, 4, 0, STATUS_SUCCESS, 0, "CanSampleRate "},
    {"set sample rate", IOCTL_ASIO_SET_SAMPLE_RATE, 4, 0, STATUS_SUCCESS, 0, "SetSampleRate "},
    {"set sample rate, short", IOCTL_ASIO_SET_SAMPLE_RATE, 3, 0, STATUS_INVALID_PARAMETER, 0, ""},
    {"buffer size", IOCTL_ASIO_GET_BUFFER_SIZE, 0, 16, STATUS_SUCCESS, 16, "GetBufferSize "},
    {"buffer size, short", IOCTL_ASIO_GET_BUFFER_SIZE, 0, 15, STATUS_BUFFER_TOO_SMALL, 0, ""},
    {"create buffers, no request", IOCTL_ASIO_CREATE_BUFFERS, 0, 16, STATUS_INVALID_PARAMETER, 0, ""},
    {"dispose buffers", IOCTL_ASIO_DISPOSE_BUFFERS, 4, 0, STATUS_SUCCESS, 0, "DisposeBuffers "},
    {"stop", IOCTL_ASIO_STOP, 0, 0, STATUS_SUCCESS, 0, "Stop "},
    {"stop with input", IOCTL_ASIO_STOP, 4, 0, STATUS_INVALID_PARAMETER, 0, ""},
    {"clear notify event", IOCTL_ASIO_CLEAR_NOTIFY_EVENT, 0, 0, STATUS_SUCCESS, 0, "ClearNotifyEvent "},
    {"clear with input", IOCTL_ASIO_CLEAR_NOTIFY_EVENT, 4, 0, STATUS_INVALID_PARAMETER, 0, ""},
    {"can format mode", IOCTL_ASIO_CAN_FORMAT_MODE, 4, 0, STATUS_SUCCESS, 0, "CanFormatMode SetFormatMode "},
    {"set format mode", IOCTL_ASIO_SET_FORMAT_MODE, 4, 0, STATUS_SUCCESS, 0, "SetFormatMode "},
    {"format mode", IOCTL_ASIO_GET_FORMAT_MODE, 0, 4, STATUS_SUCCESS, 4, "GetFormatMode "},
    {"notify event, 4 bytes from 64 bits", IOCTL_ASIO_SET_NOTIFY_EVENT, 4, 0, STATUS_INVALID_PARAMETER, 0, ""},
    {"notify event", IOCTL_ASIO_SET_NOTIFY_EVENT, 8, 0, STATUS_SUCCESS, 0, "SetNotifyEvent "},
    {"start", IOCTL_ASIO_START, 8, 0, STATUS_SUCCESS, 0, "Start "},
    {"unknown code", CTL_CODE(FILE_DEVICE_SOUND, 0x8FF, METHOD_BUFFERED, FILE_READ_ACCESS), 0, 0,
     STATUS_NOT_SUPPORTED, 0, ""},
};

TEST_F(AsioDispatchTest, EveryControlCodeChecksItsSizesAndReturnsWhatItWrote) {
  Open(false);
  // Input bytes are 0x01 and output bytes 0xEE. For example, "buffer size, short" offers 15 of the
  // 16 bytes needed and must fail without a call.
  for (const ControlCase& c : kControlCases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> input(c.in, 0x01);
    std::vector<uint8_t> output(c.out, 0xEE);
    IoResult result = Control(c.code, input, output);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.information, c.information);
    EXPECT_EQ(creator_.device->log, c.log);
  }
}

TEST_F(AsioDispatchTest, HandlesAndAddressesOfA64BitCaller) {
  Open(false);
  std::vector<uint8_t> none;
  // Bits in both 32-bit halves would show any truncation.
  const ULONG64 handle = 0x0000123400005678ull;
  std::vector<uint8_t> input(8);
  std::memcpy(input.data(), &handle, 8);
  EXPECT_EQ(Control(IOCTL_ASIO_SET_NOTIFY_EVENT, input, none).status, STATUS_SUCCESS);
  EXPECT_EQ(creator_.device->handle, handle);
  std::vector<uint8_t> addresses(16, 0xEE);
  // A 12-byte request with a 16-byte output returns both 64-bit addresses unchanged.
  IoResult result = Control(IOCTL_ASIO_CREATE_BUFFERS, std::vector<uint8_t>(12, 0), addresses);
  EXPECT_EQ(result.status, STATUS_SUCCESS);
  ASSERT_EQ(result.information, 16u);
  EXPECT_EQ(qm::driver_test::As<ULONG64>(addresses, 0), 0x1122334455667788ull);
  EXPECT_EQ(qm::driver_test::As<ULONG64>(addresses, 8), 0x99AABBCCDDEEFF00ull);
}

TEST_F(AsioDispatchTest, HandlesAndAddressesOfA32BitCaller) {
  Open(true);
  std::vector<uint8_t> none;
  // 0x92345678 in little-endian bytes, with the top bit set.
  std::vector<uint8_t> input = {0x78, 0x56, 0x34, 0x92};
  EXPECT_EQ(Control(IOCTL_ASIO_SET_NOTIFY_EVENT, input, none).status, STATUS_SUCCESS);
  EXPECT_EQ(creator_.device->handle, 0x92345678ull);  // widened without sign
  // From a 32-bit caller an 8-byte start input is the wrong size.
  EXPECT_EQ(Control(IOCTL_ASIO_START, std::vector<uint8_t>(8, 0), none).status, STATUS_INVALID_PARAMETER);
  // The operation writes 64-bit addresses into a buffer twice the size; the caller gets their low halves.
  std::vector<uint8_t> addresses(8, 0xEE);
  IoResult result = Control(IOCTL_ASIO_CREATE_BUFFERS, std::vector<uint8_t>(12, 0), addresses);
  EXPECT_EQ(result.status, STATUS_SUCCESS);
  ASSERT_EQ(result.information, 8u);
  EXPECT_EQ(qm::driver_test::As<ULONG>(addresses, 0), 0x55667788u);
  EXPECT_EQ(qm::driver_test::As<ULONG>(addresses, 4), 0xDDEEFF00u);
  // With allocations tagged "adap" failing, the 32-bit create-buffers request must fail with
  // STATUS_INSUFFICIENT_RESOURCES, and the empty log shows the device is never reached.
  qm::kernel::PoolFailTag(PoolTag("adap"));
  result = Control(IOCTL_ASIO_CREATE_BUFFERS, std::vector<uint8_t>(12, 0), addresses);
  qm::kernel::PoolClearFaults();
  EXPECT_EQ(result.status, STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(creator_.device->log, "");
}

TEST_F(AsioDispatchTest, OtherFilesGoToPortClass) {
  Open(false);
  // A topology filter opened through its interface is port-class's, and so are its requests.
  std::u16string topology;
  // The global topology filter's link is the one ending in GlobalTopo.
  for (const std::u16string& link : Links(KSCATEGORY_TOPOLOGY))
    if (link.ends_with(u"\\GlobalTopo")) topology = link;
  ASSERT_FALSE(topology.empty());
  HANDLE filter = nullptr;
  ASSERT_EQ(qm::kernel::CreateFile(process_, topology, FILE_GENERIC_READ | FILE_GENERIC_WRITE, &filter),
            STATUS_SUCCESS);
  std::vector<uint8_t> output(16);
  // On the low-latency file the code is handled, so the status is anything but
  // STATUS_NOT_SUPPORTED.
  EXPECT_NE(Control(IOCTL_ASIO_GET_CHANNELS, {}, output).status, STATUS_NOT_SUPPORTED);
  std::vector<uint8_t> none;
  // The same code sent to the topology filter is refused by port class and never reaches the
  // device.
  IoResult result = qm::kernel::DeviceIoControl(process_, filter, IOCTL_ASIO_GET_CHANNELS, {}, output);
  EXPECT_EQ(result.status, STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(creator_.device->log, "GetChannels ");  // only the first request reached it
  // The filter is closed here; the low-latency file stays open for TearDown to close.
  qm::kernel::CloseHandle(process_, filter);
}

}  // namespace
