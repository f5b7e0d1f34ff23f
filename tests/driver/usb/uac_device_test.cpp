// The audio-class device objects: the device-specific capability tables, the endpoint rules, the
// status thread between Start and Stop, re-registration of engines whose output type changed, and
// power changes.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "driver/device_nodes.h"
#include "driver/fake/fake_device.h"
#include "driver/new_object.h"
#include "driver/stream_names.h"
#include "tests/driver/usb/usb_fixture.h"

namespace qm::driver_usb_test {
namespace {

using qm::usb::test::SmallUac1Device;
using qm::usb::test::SmallUac2Device;

constexpr ULONG kTestTag = PoolTag("Test");
// A case that fails with the status of the request the device stalled.
constexpr NTSTATUS STATUS_NONE = static_cast<NTSTATUS>(0xDEADBEEF);

// Writes the vendor and product IDs into the device descriptor at offsets 8 to 11, low byte first,
// as the USB standard lays them out; for example, vendor 0x0D8C puts 0x8C in byte 8 and 0x0D in
// byte 9.
void SetIds(qm::usb::UsbDescriptorSet& set, USHORT vendor, USHORT product) {
  set.device[8] = static_cast<uint8_t>(vendor);
  set.device[9] = static_cast<uint8_t>(vendor >> 8);
  set.device[10] = static_cast<uint8_t>(product);
  set.device[11] = static_cast<uint8_t>(product >> 8);
}

// The tests also use this cast for the class 2.0 adapter, to reach the pipe and thread accessors.
CUac1Device* DeviceOf(CAdapterCommon* adapter) { return static_cast<CUac1Device*>(adapter->UacDevice()); }

// --- The capability table of the audio class 1.0 device ---

class CapabilityTest : public UsbAdapterTest {};

// Each case plugs the small class 1.0 device under its own IDs, optionally with a probe string,
// and answers the chosen vendor reads. It then starts the adapter and compares the endpoint
// description the device stored.
TEST_F(CapabilityTest, ProbeStringsVendorRequestsAndKnownDevices) {
  struct Case {
    const char* name;
    USHORT vendor, product;
    std::u16string probe;
    std::vector<std::pair<USHORT, UCHAR>> registers;  // (wValue, byte) of vendor requests to "other"
    NTSTATUS status;
    ULONG flags, deviceSpecific, asio;
  };
  // A case with no registers leaves the vendor read unanswered, so it shows how the device behaves
  // when that read stalls.
  const Case cases[] = {
      {"plain string", 0x0D8C, 0x0014, u"Speaker", {}, STATUS_SUCCESS, 0, 0, 0},
      {"Q1A4 chip", 0x0D8C, 0x0014, u"Q1A4", {{0x0051, 0x1F}}, STATUS_SUCCESS, 0x3E10A0, 0, 0x41},
      {"Q1A4 other byte", 0x0D8C, 0x0014, u"Q1A4", {{0x0051, 0x1E}}, STATUS_SUCCESS, 0, 0, 0},
      {"Q1A4 no answer", 0x0D8C, 0x0014, u"Q1A4", {}, STATUS_NONE, 0, 0, 0},
      {"Q1A4 0x09DA", 0x09DA, 0x2702, u"Q1A4", {{0x0051, 0x1F}}, STATUS_SUCCESS, 0x3E00A5, 0, 0x41},
      {"Q1A4 0x0D8C:0065", 0x0D8C, 0x0065, u"Q1A4", {{0x0051, 0x1F}}, STATUS_SUCCESS, 0x3E00A0, 0, 0x41},
      {"Q1A4 0x251F", 0x251F, 0x3001, u"Q1A4", {{0x0051, 0x1F}}, STATUS_SUCCESS, 0x3E00A4, 0, 0x40},
      {"QZA130 plain", 0x0D8C, 0x0014, u"QZA130", {{0x1A, 0x08}, {0x20, 0x00}}, STATUS_SUCCESS, 0x3E087, 0, 0},
      {"QZA130 ASIO", 0x0D8C, 0x0014, u"QZA130", {{0x1A, 0x0F}, {0x20, 0x01}}, STATUS_SUCCESS, 0x3E087, 0, 2},
      {"QZA130 refused", 0x0D8C, 0x0014, u"QZA130", {{0x1A, 0x08}, {0x20, 0x02}}, STATUS_UNSUCCESSFUL, 0, 0, 0},
      {"QZA130 other", 0x0D8C, 0x0014, u"QZA130", {{0x1A, 0x04}, {0x20, 0x00}}, STATUS_UNSUCCESSFUL, 0, 0, 0},
      // Known without a string, but this product's topology needs output terminals 16 and 64.
      {"no string 1B1C", 0x1B1C, 0x0A04, u"", {}, STATUS_UNSUCCESSFUL, 0x24, 0, 0},
      {"no string 047F", 0x047F, 0xD957, u"", {}, STATUS_SUCCESS, 0x3C0264, 12, 0},
      {"no string other", 0x1B1C, 0x0A05, u"", {}, STATUS_NONE, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto set = SmallUac1Device();
    SetIds(set, c.vendor, c.product);
    // An empty probe leaves string 0x50 out of the set altogether.
    if (!c.probe.empty()) set.strings[0x50] = c.probe;
    Plug(std::move(set));
    // Answers vendor request 0xC3 at each listed wValue with one byte. The index is 2 for the Q1A4
    // probe and 0 for every other case.
    for (auto [value, byte] : c.registers) device_->SetRegister(0xC3, c.probe == u"Q1A4" ? 2 : 0, value, 0, {byte});
    NTSTATUS status = Start();
    // STATUS_NONE only asks for a failure, because the exact status is whatever the stalled
    // request returned.
    if (c.status == STATUS_NONE) {
      EXPECT_FALSE(NT_SUCCESS(status));  // the stalled request's status
    } else {
      ASSERT_EQ(status, c.status);
    }
    // A refused start leaves no stored description to compare, so the fields are checked only on
    // success.
    if (NT_SUCCESS(status)) {
      const EndpointInfo& stored = DeviceOf(adapter_)->StoredEndpointInfo();
      EXPECT_EQ(stored.CapabilityFlags, c.flags);
      EXPECT_EQ(stored.DeviceSpecific, c.deviceSpecific);
      EXPECT_EQ(stored.AsioFlags, c.asio);
    }
    // Unplugging before the next case means no state carries over between cases.
    Unplug();
  }
}

// --- The endpoint rules ---

// A device object whose stored description and engines a test sets.
template <class Base>
class TableDevice : public Base {
 public:
  // Sets the stored description directly, so the endpoint rules see exactly the values the test
  // chose, with no probing.
  TableDevice(USHORT vendor, USHORT product, const EndpointInfo& stored, ULONG engines)
      : Base(nullptr, vendor, product), m_ulEngines(engines) {
    this->m_EndpointInfo = stored;
  }
  // Makes the requested number of engines: the first renders and the rest capture. Once each
  // engine is added, the test's own creation reference is released.
  NTSTATUS InitDeviceSpecific() override {
    for (ULONG i = 0; i < m_ulEngines; ++i) {
      // The index passed here is what GetEngineInfo later selects by.
      auto* engine = NewCountedObject<CStreamEngine>(NonPagedPool, kTestTag, nullptr, i);
      engine->Init(i == 0 ? ENGINE_DIRECTION_RENDER : ENGINE_DIRECTION_CAPTURE);
      this->AddStreamEngine(engine);
      static_cast<IStreamEngine*>(engine)->Release();
    }
    return STATUS_SUCCESS;
  }

 private:
  ULONG m_ulEngines;
};

class EndpointTest : public qm::kernel::KernelCheckedTest {
 protected:
  // Builds a table device with known stored values and initialises it through CAudioHal::Init with
  // an empty device object. It asks for one endpoint and returns what came back. Along the way it
  // checks that a null output gives STATUS_UNSUCCESSFUL and that Reserved3 is cleared.
  template <class Base>
  EndpointInfo Ask(USHORT vendor, USHORT product, ULONG direction, ULONG type, ULONG engines = 2) {
    EndpointInfo stored{};
    // All bits are set, so each expected value shows which bits a rule keeps, clears or replaces.
    stored.CapabilityFlags = 0xFFFFFFFF;
    stored.DeviceSpecific = 7;
    stored.AsioFlags = 0x43;
    auto* device = NewCountedObject<TableDevice<Base>>(NonPagedPool, kTestTag, vendor, product, stored, engines);
    DEVICE_OBJECT fdo{};
    EXPECT_EQ(device->CAudioHal::Init(nullptr, &fdo, nullptr, nullptr), STATUS_SUCCESS);
    EndpointInfo info{};
    // A nonzero preset proves that GetEndpointInfo clears the field rather than leaving it as it
    // was.
    info.Reserved3 = 0xDEAD;
    EXPECT_EQ(device->GetEndpointInfo(direction, type, &info), STATUS_SUCCESS);
    EXPECT_EQ(device->GetEndpointInfo(direction, type, nullptr), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(info.Reserved3, 0u);
    // Drops the creation reference, which ends the device object.
    device->NonDelegatingRelease();
    return info;
  }
};

struct Expected {
  ULONG flags, deviceSpecific, asio;
};
// Compares only the three fields the rules decide, so other fields of the description may differ.
void ExpectInfo(const EndpointInfo& info, Expected e) {
  EXPECT_EQ(info.CapabilityFlags, e.flags);
  EXPECT_EQ(info.DeviceSpecific, e.deviceSpecific);
  EXPECT_EQ(info.AsioFlags, e.asio);
}

// Short names keep the rule tables readable.
constexpr ULONG R = ENGINE_DIRECTION_RENDER, C = ENGINE_DIRECTION_CAPTURE;

// For an unknown vendor, render Speaker passes the stored values through unchanged, while capture
// S/PDIF is all zero. Product 0x0D8C:0x0058 keeps the flags and ASIO bits but clears
// DeviceSpecific in both directions.
TEST_F(EndpointTest, AudioClass1Rules) {
  ExpectInfo(Ask<CUac1Device>(0x1234, 1, R, StreamTypeSpeaker), {0xFFFFFFFF, 7, 0x43});
  ExpectInfo(Ask<CUac1Device>(0x1234, 1, C, StreamTypeSpdif), {0, 0, 0});
  ExpectInfo(Ask<CUac1Device>(0x0D8C, 0x0058, C, StreamTypeMic), {0xFFFFFFFF, 0, 0x43});
  ExpectInfo(Ask<CUac1Device>(0x0D8C, 0x0058, R, StreamTypeSpdif), {0xFFFFFFFF, 0, 0x43});
}

// Product 0x0B05:0x17B1 gets fixed values for its headphones and microphone and nothing for a
// speaker. Other devices get fixed capture values by stream type, and a render rule that masks the
// stored flags.
TEST_F(EndpointTest, AudioClass2Rules) {
  ExpectInfo(Ask<CUac2Device>(0x0B05, 0x17B1, R, StreamTypeHeadphones), {0x603F, 0, 3});
  ExpectInfo(Ask<CUac2Device>(0x0B05, 0x17B1, C, StreamTypeMic), {0x29000, 0, 0});
  ExpectInfo(Ask<CUac2Device>(0x0B05, 0x17B1, R, StreamTypeSpeaker), {0, 0, 0});
  // The three microphone-like capture types share one rule; Line keeps only the ASIO bits.
  for (ULONG type : {StreamTypeMic, StreamTypeFrontMic, StreamTypeRecord})
    ExpectInfo(Ask<CUac2Device>(0x1234, 1, C, type), {0x28000, 0, 0x12});
  ExpectInfo(Ask<CUac2Device>(0x1234, 1, C, StreamTypeLine), {0, 0, 0x12});
  ExpectInfo(Ask<CUac2Device>(0x0B05, 0x180F, C, StreamTypeMic), {0x28000, 0, 0x10});
  ExpectInfo(Ask<CUac2Device>(0x1234, 1, C, StreamTypeSpdif), {0, 0, 0});
  ExpectInfo(Ask<CUac2Device>(0x1234, 1, R, StreamTypeSpeaker), {0x3FE0FF, 7, 0x43});
  // Render S/PDIF keeps the stored ASIO bits with one engine and loses them with two. The engine
  // count therefore takes part in the rule.
  ExpectInfo(Ask<CUac2Device>(0x1234, 1, R, StreamTypeSpdif, 1), {0, 0, 0x43});
  ExpectInfo(Ask<CUac2Device>(0x1234, 1, R, StreamTypeSpdif, 2), {0, 0, 0});
}

// Index 9 is past both engines, and the answer equals that of engine 1, the capture engine.
// DeviceSpecific is 0 here because the stored value was left zeroed.
TEST_F(EndpointTest, EngineInfoPastTheEndAnswersForTheLastEngine) {
  EndpointInfo stored{};
  stored.CapabilityFlags = 0xFFFFFFFF;
  stored.AsioFlags = 0x43;
  auto* device = NewCountedObject<TableDevice<CUac2Device>>(NonPagedPool, kTestTag, 0x1234, 1, stored, 2);
  DEVICE_OBJECT fdo{};
  ASSERT_EQ(device->CAudioHal::Init(nullptr, &fdo, nullptr, nullptr), STATUS_SUCCESS);
  EndpointInfo info{};
  ASSERT_EQ(device->GetEngineInfo(0, &info), STATUS_SUCCESS);
  ExpectInfo(info, {0x3FE0FF, 0, 0x43});  // render "Stream"
  ASSERT_EQ(device->GetEngineInfo(9, &info), STATUS_SUCCESS);
  ExpectInfo(info, {0, 0, 0x12});  // capture "Stream"
  EXPECT_EQ(device->GetEngineInfo(0, nullptr), STATUS_UNSUCCESSFUL);
  device->NonDelegatingRelease();
}

// --- Start and Stop ---

class StatusThreadTest : public UsbAdapterTest {
 protected:
  // The probe string "Plain" matches no special device. The fixture's Start only brings the
  // adapter up: the status pipe is chosen by IAdapterCommon::Start.
  void StartDevice(qm::usb::UsbDescriptorSet set) {
    set.strings[0x50] = u"Plain";
    Plug(std::move(set));
    ASSERT_EQ(Start(), STATUS_SUCCESS);
  }
};

TEST_F(StatusThreadTest, RunsOnTheTwoByteInterruptPipeUntilStop) {
  StartDevice(SmallUac1Device());
  CUac1Device* device = DeviceOf(adapter_);
  // Before the adapter's own Start, no status pipe has been chosen.
  EXPECT_EQ(device->StatusPipeIndex(), UAC_NO_PIPE);
  ASSERT_EQ(static_cast<IAdapterCommon*>(adapter_)->Start(), STATUS_SUCCESS);
  EXPECT_EQ(device->StatusPipeIndex(), 0);
  ASSERT_NE(device->ControlInterfaceInformation(), nullptr);
  EXPECT_EQ(device->ControlInterfaceInformation()->Pipes[0].EndpointAddress, 0x83);
  // Beside the stream engines' threads.
  const ULONG streams = device->GetStreamEngineCount();
  // One system thread for status plus one for each stream engine.
  EXPECT_EQ(qm::kernel::RunningSystemThreadCount(), 1u + streams);
  EXPECT_EQ(KeQueryPriorityThread(device->StatusThreadObject()), UAC1_STATUS_THREAD_PRIORITY);
  // Choosing the status pipe leaves interface 0 at alternate setting 0.
  EXPECT_EQ(device_->AlternateSetting(0), 0);
  // A second start keeps the one thread.
  ASSERT_EQ(static_cast<IAdapterCommon*>(adapter_)->Start(), STATUS_SUCCESS);
  // A repeated Start neither adds a second status thread nor fails.
  EXPECT_EQ(qm::kernel::RunningSystemThreadCount(), 1u + streams);

  EXPECT_EQ(static_cast<IAdapterCommon*>(adapter_)->Stop(), STATUS_SUCCESS);
  // Stop gives up the pipe index and the interface information together, and a second Stop still
  // succeeds.
  EXPECT_EQ(device->StatusPipeIndex(), UAC_NO_PIPE);
  EXPECT_EQ(device->ControlInterfaceInformation(), nullptr);
  EXPECT_EQ(static_cast<IAdapterCommon*>(adapter_)->Stop(), STATUS_SUCCESS);
  // Started again, and ended by the release.
  ASSERT_EQ(static_cast<IAdapterCommon*>(adapter_)->Start(), STATUS_SUCCESS);
  EXPECT_EQ(device->StatusPipeIndex(), 0);
}

TEST_F(StatusThreadTest, NoThreadWithoutAStatusPipe) {
  auto set = SmallUac1Device();
  // The offset is the low byte of the interrupt endpoint's wMaxPacketSize: the sum of the
  // descriptors before it, plus 4. A size other than two bytes disqualifies it as a status pipe.
  set.configurations[0][9 + 9 + 10 + 12 + 10 + 9 + 12 + 7 + 9 + 4] = 4;  // the interrupt pipe's size: 4
  StartDevice(std::move(set));
  ASSERT_EQ(static_cast<IAdapterCommon*>(adapter_)->Start(), STATUS_SUCCESS);
  EXPECT_EQ(DeviceOf(adapter_)->StatusPipeIndex(), UAC_NO_PIPE);
  EXPECT_EQ(DeviceOf(adapter_)->ControlInterfaceInformation(), nullptr);
  // No status thread exists, so only the stream engines' threads run.
  EXPECT_EQ(qm::kernel::RunningSystemThreadCount(), DeviceOf(adapter_)->GetStreamEngineCount()) << "streams only";
  EXPECT_EQ(static_cast<IAdapterCommon*>(adapter_)->Stop(), STATUS_SUCCESS);
}

TEST_F(StatusThreadTest, TheClass2DeviceTakesTheSixByteInterruptAndTheBulkPipe) {
  // The small class 2.0 device with a bulk IN, a 6-byte interrupt IN and a second bulk IN on its
  // control interface (after the control descriptors).
  auto base = SmallUac2Device();
  std::vector<uint8_t> config = base.configurations[0];
  // The control interface descriptor sits past the 9-byte configuration descriptor and the 8-byte
  // descriptor after it.
  const size_t controlInterface = 9 + 8;
  // Past the 9-byte interface descriptor and its 64 bytes of class-specific descriptors.
  const size_t afterControl = controlInterface + 9 + 64;
  // Each 7-byte endpoint descriptor holds length, type 5, address, attributes (2 bulk, 3
  // interrupt), wMaxPacketSize low and high, and interval.
  const std::vector<uint8_t> endpoints = {7, 5, 0x84, 2, 64, 0, 0,   // bulk IN
                                          7, 5, 0x82, 3, 6, 0, 4,    // interrupt IN, 6 bytes
                                          7, 5, 0x85, 2, 64, 0, 0};  // a second bulk IN
  config.insert(config.begin() + afterControl, endpoints.begin(), endpoints.end());
  // bNumEndpoints, at offset 4 of the interface descriptor, now counts the three inserted
  // endpoints.
  config[controlInterface + 4] = 3;
  // wTotalLength must grow by the 21 inserted bytes, low byte first, or the parser would stop
  // short of them.
  config[2] = static_cast<uint8_t>(config.size());
  config[3] = static_cast<uint8_t>(config.size() >> 8);
  std::vector<uint8_t> bytes = base.device;
  bytes.insert(bytes.end(), config.begin(), config.end());
  // The device descriptor followed by the edited configuration is parsed as a high-speed device.
  auto loaded = qm::usb::LoadDescriptorBytes(bytes, qm::usb::UsbSpeed::kHigh);
  ASSERT_TRUE(loaded.ok) << loaded.error;
  Plug(loaded.set);
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  ASSERT_EQ(static_cast<IAdapterCommon*>(adapter_)->Start(), STATUS_SUCCESS);
  CUac1Device* device = DeviceOf(adapter_);
  ASSERT_NE(device->ControlInterfaceInformation(), nullptr);
  // The 6-byte interrupt endpoint 0x82 becomes the status pipe, and the first bulk IN, 0x84,
  // becomes the bulk pipe rather than 0x85.
  EXPECT_EQ(device->ControlInterfaceInformation()->Pipes[device->StatusPipeIndex()].EndpointAddress, 0x82);
  EXPECT_EQ(device->ControlInterfaceInformation()->Pipes[device->BulkPipeIndex()].EndpointAddress, 0x84);
  EXPECT_EQ(KeQueryPriorityThread(device->StatusThreadObject()), UAC2_STATUS_THREAD_PRIORITY);
  EXPECT_EQ(static_cast<IAdapterCommon*>(adapter_)->Stop(), STATUS_SUCCESS);
  // Stop clears the bulk pipe index as well as the status pipe.
  EXPECT_EQ(device->BulkPipeIndex(), UAC_NO_PIPE);
}

TEST_F(StatusThreadTest, NoThreadForAControlInterfaceWithoutEndpoints) {
  Plug(SmallUac2Device());
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  // Snapshots taken after the fixture's Start, so only the adapter's own Start is measured.
  const auto urbs = bus_->Counters().urbs;
  const auto threads = qm::kernel::RunningSystemThreadCount();  // the streams' own
  ASSERT_EQ(static_cast<IAdapterCommon*>(adapter_)->Start(), STATUS_SUCCESS);
  // No URBs means the adapter's Start issued no interface selection for an interface with no
  // endpoints.
  EXPECT_EQ(bus_->Counters().urbs, urbs) << "nothing to select";
  EXPECT_EQ(DeviceOf(adapter_)->StatusPipeIndex(), UAC_NO_PIPE);
  EXPECT_EQ(qm::kernel::RunningSystemThreadCount(), threads);
}

// --- Re-registering engines and power ---

// An engine that records what the device object asks of it.
class RecordingEngine : public CStreamEngine {
 public:
  RecordingEngine(ULONG index, std::vector<std::string>* log) : CStreamEngine(nullptr, index), m_pLog(log) {}
  // Fails without an adapter unknown, so a registration that passed none would show up as an
  // error.
  NTSTATUS RegisterConnection(PDEVICE_OBJECT, PIRP, PUNKNOWN adapter) override {
    m_pLog->push_back("register " + std::to_string(m_ulConstruction));
    return adapter ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
  }
  NTSTATUS UnregisterSubdevice(PDEVICE_OBJECT, PVOID, PUNKNOWN) override {
    m_pLog->push_back("unregister " + std::to_string(m_ulConstruction));
    return STATUS_SUCCESS;
  }
  NTSTATUS SetPowerState(DEVICE_POWER_STATE state) override {
    // DEVICE_POWER_STATE counts PowerDeviceD0 as 1, so subtracting one logs "D0" to "D3".
    m_pLog->push_back("power " + std::to_string(m_ulConstruction) + " D" + std::to_string(state - 1));
    // Raises held before blocking, so the test knows the power change is now inside the engine.
    if (hold) {
      held = true;
      KeWaitForSingleObject(hold, Executive, KernelMode, FALSE, nullptr);
    }
    return STATUS_SUCCESS;
  }
  // Set by the builder; the log names engines by it.
  ULONG m_ulConstruction = 0;
  // While set, a power change waits here (as on a lock a stream holds).
  static inline PKEVENT hold = nullptr;
  static inline std::atomic<bool> held{false};

 private:
  std::vector<std::string>* m_pLog;
};

// An audio class 2.0 device whose streaming builder makes two render engines, each behind a
// terminal-type selector (speaker or headphones).
class EngineDevice : public CUac2Device {
 public:
  EngineDevice(PUNKNOWN outer, USHORT vendor, USHORT product) : CUac2Device(outer, vendor, product) {}
  // Ignores the descriptors. It builds two render engines, each owning a selector with node id 10
  // or 11. The device and the engine each get the selector, and the local references are released
  // afterward.
  NTSTATUS BuildStreamingInterfaces(PUSB_CONFIGURATION_DESCRIPTOR, PUSB_INTERFACE_DESCRIPTOR, ULONG) override {
    for (ULONG i = 0; i < 2; ++i) {
      auto* select = NewCountedObject<CTypeSelectNodeBase>(NonPagedPool, kTestTag, nullptr, 10 + i);
      const ULONG types[] = {StreamTypeSpeaker, StreamTypeHeadphones};
      select->Init(0, 2, types);
      AddNode(select);
      auto* engine = NewCountedObject<RecordingEngine>(NonPagedPool, kTestTag, i, log);
      engine->m_ulConstruction = i;
      engine->Init(ENGINE_DIRECTION_RENDER);
      engine->AddNode(select);
      AddStreamEngine(engine);
      static_cast<IStreamEngine*>(engine)->Release();
      static_cast<ITopoNode*>(select)->Release();
    }
    return STATUS_SUCCESS;
  }
  // Static, because the creator lambda in the fixture captures nothing. SetUp points it at the
  // fixture's log.
  static inline std::vector<std::string>* log = nullptr;
};

class EngineTest : public UsbAdapterTest {
 protected:
  // Startup registrations are cleared from the log, so each test sees only what it causes.
  void SetUp() override {
    UsbAdapterTest::SetUp();
    EngineDevice::log = &log_;
    Plug(SmallUac2Device());
    UacDeviceCreators creators;
    creators.uac2 = [](PNONDELEGATINGUNKNOWN* device, PUNKNOWN outer, USHORT vendor, USHORT product) -> NTSTATUS {
      *device = NewCountedObject<EngineDevice>(NonPagedPool, UAC2_DEVICE_TAG, outer, vendor, product);
      return STATUS_SUCCESS;
    };
    ASSERT_EQ(Start(creators), STATUS_SUCCESS);
    log_.clear();
  }
  void TearDown() override {
    // Clears the counter hook, so later tests start without it.
    SetSubdeviceCounter(nullptr);
    UsbAdapterTest::TearDown();
  }
  // Takes the engine's first node as its selector; the statuses of both lookups go unchecked.
  ITopoTypeSelect* Selector(ULONG engine) {
    PSTREAMENGINE e = nullptr;
    static_cast<IAdapterCommon*>(adapter_)->GetStreamEngine(engine, &e);
    PTOPONODE node = nullptr;
    e->GetNode(0, &node);
    return dynamic_cast<CTypeSelectNodeBase*>(node);
  }
  std::u16string Name(ULONG engine) {
    PSTREAMENGINE e = nullptr;
    static_cast<IAdapterCommon*>(adapter_)->GetStreamEngine(engine, &e);
    WCHAR buffer[64] = {};
    // sizeof gives the buffer's size in bytes, 128, not its 64 characters.
    e->GetName(buffer, sizeof buffer);
    return buffer;
  }
  std::vector<std::string> log_;
};

TEST_F(EngineTest, OnlyEnginesWhoseTypeChangedAreRenamedAndRegistered) {
  // Reports three existing render headphone subdevices and none of any other kind.
  SetSubdeviceCounter([](PDEVICE_OBJECT, ULONG direction, ULONG type) -> ULONG {
    return direction == ENGINE_DIRECTION_RENDER && type == StreamTypeHeadphones ? 3 : 0;
  });
  // With no selector changed, nothing is unregistered or registered.
  EXPECT_EQ(adapter_->UacDevice()->RegisterEngines(0), STATUS_SUCCESS);
  EXPECT_TRUE(log_.empty());

  ASSERT_EQ(Selector(1)->SelectTerminalType(StreamTypeHeadphones), STATUS_SUCCESS);
  // Only engine 1 changed, so only it is unregistered and then registered under its new name.
  EXPECT_EQ(adapter_->UacDevice()->RegisterEngines(0), STATUS_SUCCESS);
  EXPECT_EQ(log_, (std::vector<std::string>{"unregister 1", "register 1"}));
  EXPECT_EQ(Name(1), u"HPOut02");
  EXPECT_EQ(Selector(1)->IsChanged(), 0u);

  log_.clear();
  // Switching away and back still counts as a change, so engine 0 is registered again, as a
  // speaker.
  ASSERT_EQ(Selector(0)->SelectTerminalType(StreamTypeHeadphones), STATUS_SUCCESS);
  ASSERT_EQ(Selector(0)->SelectTerminalType(StreamTypeSpeaker), STATUS_SUCCESS);
  EXPECT_EQ(adapter_->UacDevice()->RegisterEngines(0), STATUS_SUCCESS);
  EXPECT_EQ(log_, (std::vector<std::string>{"unregister 0", "register 0"}));
  EXPECT_EQ(Name(0), u"SPKOut00");
}

TEST_F(EngineTest, TheClass2DeviceWaitsTheConfiguredDelayBeforeRegistering) {
  // A four-byte little-endian value: 250 milliseconds.
  std::vector<uint8_t> delay = {250, 0, 0, 0};
  qm::kernel::RegistryWrite(std::u16string(kDriverKey) + u"\\Settings", u"UpdateMiniportDelay", REG_BINARY, delay);
  ASSERT_EQ(Selector(0)->SelectTerminalType(StreamTypeHeadphones), STATUS_SUCCESS);
  const auto start = clock_.Now();
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  // The fake clock advances up to 250 ms while the call runs. Elapsed time of exactly 250 ms shows
  // the registration waited the configured delay.
  RunWithClock([&] { status = adapter_->UacDevice()->RegisterEngines(0); }, std::chrono::milliseconds(250));
  EXPECT_EQ(status, STATUS_SUCCESS);
  EXPECT_EQ(clock_.Now() - start, std::chrono::milliseconds(250));
}

TEST_F(EngineTest, PowerChangesReachTheEnginesOnce) {
  auto power = [&](DEVICE_POWER_STATE s) {
    POWER_STATE state;
    state.DeviceState = s;
    static_cast<IAdapterPowerManagement*>(adapter_)->PowerChangeState(state);
  };
  // A change to the current state reaches no engine.
  power(PowerDeviceD0);
  EXPECT_TRUE(log_.empty()) << "the device is in D0 already";
  power(PowerDeviceD3);
  EXPECT_EQ(log_, (std::vector<std::string>{"power 0 D3", "power 1 D3"}));
  // Exactly one port status query for one transition out of D0.
  EXPECT_EQ(bus_->Counters().portStatusQueries, 1u) << "leaving D0 asks whether the device is still there";
  power(PowerDeviceD3);
  log_.clear();
  power(PowerDeviceD0);
  // Returning to D0 powers each engine and registers it again before moving on to the next one.
  EXPECT_EQ(log_, (std::vector<std::string>{"power 0 D0", "register 0", "power 1 D0", "register 1"}));
  EXPECT_EQ(DeviceOf(adapter_)->PowerState(), static_cast<ULONG>(PowerDeviceD0));
  EXPECT_EQ(adapter_->PowerState(), static_cast<ULONG>(PowerDeviceD0));
}

TEST_F(EngineTest, PortStatusIsAskedWhileAPowerChangeWaitsForAnEngine) {
  // The power change holds the adapter lock while it waits for the engine; the stream holding the
  // engine asks for the port status meanwhile, which must not wait for the adapter lock.
  KEVENT release;
  // A notification event stays signalled once set, so a late waiter does not block.
  KeInitializeEvent(&release, NotificationEvent, FALSE);
  // held is reset before hold is set, so the wait loop below cannot see a value left by an earlier
  // test.
  RecordingEngine::held = false;
  RecordingEngine::hold = &release;
  std::thread power([&] {
    POWER_STATE state;
    state.DeviceState = PowerDeviceD3;
    static_cast<IAdapterPowerManagement*>(adapter_)->PowerChangeState(state);
  });
  while (!RecordingEngine::held) std::this_thread::yield();
  // A hang here would mean the port status query waits on the adapter lock.
  EXPECT_FALSE(adapter_->CheckPortStatus());
  // Clearing hold before signalling keeps the second engine from blocking.
  RecordingEngine::hold = nullptr;
  KeSetEvent(&release, IO_NO_INCREMENT, FALSE);
  power.join();
  EXPECT_EQ(adapter_->PowerState(), static_cast<ULONG>(PowerDeviceD3));
}

TEST_F(EngineTest, AGoneDeviceHearsNothingWhenItLeavesD0) {
  // The port now reports no device, so the check made on leaving D0 finds it gone.
  bus_->SetPortConnected(false);
  POWER_STATE state;
  state.DeviceState = PowerDeviceD2;
  static_cast<IAdapterPowerManagement*>(adapter_)->PowerChangeState(state);
  EXPECT_TRUE(log_.empty());
  // The new state is recorded even though no engine was told, and the adapter reports itself not
  // ready.
  EXPECT_EQ(adapter_->PowerState(), static_cast<ULONG>(PowerDeviceD2));
  EXPECT_FALSE(adapter_->IsReady());
}

}  // namespace
}  // namespace qm::driver_usb_test
