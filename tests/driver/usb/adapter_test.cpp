// The adapter as the USB device: identification, the start sequence against the simulated device,
// synchronous URBs, port status and cycle, selective suspend and removal, names and identity.
#include <gtest/gtest.h>

#include <cstring>

#include "driver/fake/fake_device.h"
#include "driver/new_object.h"
#include "tests/driver/usb/usb_fixture.h"

namespace qm::driver_usb_test {
namespace {

using qm::usb::test::SmallUac1Device;
using qm::usb::test::SmallUac2Device;

// --- The product-string identification ---

TEST(ProbeString, NamesTheChipVariants) {
  // Each probe string maps to a chip kind. Matching is case-sensitive ("q1a1" is plain), tolerates
  // trailing text ("Q1A3 v2"), and a short or empty string falls back to Uac1.
  struct Case {
    std::u16string text;
    UacDeviceKind kind;
  };
  const Case cases[] = {
      {u"\u000B\u0005P", UacDeviceKind::Q1A2},    {u"\u000B\u0005Px", UacDeviceKind::Q1A2},
      {u"\u000B\u0005Q", UacDeviceKind::Uac1},    {u"Q1A1", UacDeviceKind::Q1A1},
      {u"Q1A3 v2", UacDeviceKind::Q1A3},          {u"QZA132", UacDeviceKind::Q1B1},
      {u"QZA130", UacDeviceKind::Uac1},           {u"QZA1", UacDeviceKind::Uac1},
      {u"Q1A", UacDeviceKind::Uac1},              {u"", UacDeviceKind::Uac1},
      {u"q1a1", UacDeviceKind::Uac1},
  };
  // The length is a count of UTF-16 units, not bytes; the failure message narrows each unit to a
  // char.
  for (const Case& c : cases)
    EXPECT_EQ(ClassifyProbeString(c.text.data(), static_cast<ULONG>(c.text.size())), c.kind)
        << std::string(c.text.begin(), c.text.end());
}

TEST(StringDescriptor, IsBoundedByLengthReceivedBytesAndBuffer) {
  UCHAR d[12] = {10, USB_STRING_DESCRIPTOR_TYPE, 'A', 0, 'B', 0, 'C', 0, 'D', 0, 'E', 0};
  const char16_t* chars = nullptr;
  // The count is (the smallest of bLength, received bytes and buffer size, minus the 2-byte
  // header) / 2: min(10,12,12)=10 gives 4, min(10,6,12)=6 gives 2, min(10,12,8)=8 gives 3.
  EXPECT_EQ(StringDescriptorChars(d, 12, 12, &chars), 4u);  // bLength 10
  EXPECT_EQ(StringDescriptorChars(d, 6, 12, &chars), 2u);   // only 6 bytes arrived
  EXPECT_EQ(StringDescriptorChars(d, 12, 8, &chars), 3u);   // the buffer is 8 bytes
  d[0] = 255;
  // min(255,12,12)=12 gives 5, so an oversized bLength is cut at what arrived.
  EXPECT_EQ(StringDescriptorChars(d, 12, 12, &chars), 5u);  // a lying bLength
  d[0] = 1;
  // A bLength of 1 leaves nothing past the header: 0 characters and the output pointer set to
  // null.
  EXPECT_EQ(StringDescriptorChars(d, 12, 12, &chars), 0u);
  EXPECT_EQ(chars, nullptr);
  d[0] = 10;
  d[1] = USB_DEVICE_DESCRIPTOR_TYPE;
  // A descriptor whose type is not the string type yields no characters even with a valid length.
  EXPECT_EQ(StringDescriptorChars(d, 12, 12, &chars), 0u);
}

TEST(FirstSettings, EndsWhenAnInterfaceNumberIsMissing) {
  // bNumInterfaces 3, but only interfaces 0 and 2 exist: the search ends at the last number.
  std::vector<uint8_t> c = {9, 2, 0, 0, 3, 1, 0, 0x80, 50,
                            9, 4, 0, 0, 0, 1, 1, 0, 0,
                            9, 4, 2, 0, 0, 1, 2, 0, 0,
                            9, 4, 2, 1, 1, 1, 2, 0, 0};
  // Byte 2 is the low byte of wTotalLength, set to the real size of the assembled descriptor.
  c[2] = static_cast<uint8_t>(c.size());
  USBD_INTERFACE_LIST_ENTRY list[8];
  auto* cd = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(c.data());
  // Two first settings are found and the entry after the last one is set to null as the list's
  // end.
  EXPECT_EQ(CollectFirstSettings(cd, list, 8), 2u);
  EXPECT_EQ(list[0].InterfaceDescriptor->bInterfaceNumber, 0);
  EXPECT_EQ(list[1].InterfaceDescriptor->bInterfaceNumber, 2);
  EXPECT_EQ(list[1].InterfaceDescriptor->bAlternateSetting, 0);
  EXPECT_EQ(list[2].InterfaceDescriptor, nullptr);
  // With room for two entries, one holds interface 0 and the second is the null end.
  EXPECT_EQ(CollectFirstSettings(cd, list, 2), 1u);  // room for one and the end
}

// Creators that record which one IdentifyDevice picked and build the fake headset.
struct Picked {
  // Holds the template argument of the creator called last, so a test can read back which kind was
  // chosen.
  static inline const char* name = nullptr;
  template <const char* Name>
  static NTSTATUS Create(PNONDELEGATINGUNKNOWN* device, PUNKNOWN outer, USHORT, USHORT) {
    name = Name;
    *device = NewCountedObject<CFakeAudioDevice>(NonPagedPool, FAKE_DEVICE_TAG, outer, FakeHeadsetSpec());
    // A failed allocation of the fake device is reported as STATUS_INSUFFICIENT_RESOURCES.
    return *device ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
  }
};
// Named arrays with static storage, so their addresses can be template arguments and EXPECT_STREQ
// can compare the names.
constexpr char kUac1[] = "Uac1", kUac2[] = "Uac2", kQ1A2[] = "Q1A2", kQ1A1[] = "Q1A1", kQ1A3[] = "Q1A3",
               kQ1B1[] = "Q1B1";
// Fills every creator slot, so whichever kind the adapter picks is recorded.
UacDeviceCreators RecordingCreators() {
  UacDeviceCreators c;
  c.uac1 = Picked::Create<kUac1>;
  c.uac2 = Picked::Create<kUac2>;
  c.q1a2 = Picked::Create<kQ1A2>;
  c.q1a1 = Picked::Create<kQ1A1>;
  c.q1a3 = Picked::Create<kQ1A3>;
  c.q1b1 = Picked::Create<kQ1B1>;
  return c;
}

class IdentifyTest : public UsbAdapterTest {};

TEST_F(IdentifyTest, PicksTheDeviceObjectFromProtocolAndStrings) {
  struct Case {
    bool uac2;
    std::u16string string50, string32;
    const char* expected;
  };
  const Case cases[] = {
      {true, u"Q1A1", u"", kUac2},          // protocol 0x20 wins over the strings
      {false, u"", u"", kUac1},             // neither string: plain
      {false, u"\u000B\u0005P1", u"", kQ1A2},
      {false, u"", u"Q1A1xx", kQ1A1},       // 0x32 when 0x50 is missing
      {false, u"Q1A3", u"Q1A1", kQ1A3},     // 0x50 first
      {false, u"QZA132", u"", kQ1B1},
      {false, u"QZA131", u"", kUac1},
  };
  // Each case plugs a fresh device, starts it, checks the pick and unplugs, so no state carries
  // over between cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    auto set = c.uac2 ? SmallUac2Device() : SmallUac1Device();
    if (!c.string50.empty()) set.strings[0x50] = c.string50;
    if (!c.string32.empty()) set.strings[0x32] = c.string32;
    Plug(std::move(set));
    // Reset so that a start which called no creator leaves a null name and fails the comparison.
    Picked::name = nullptr;
    EXPECT_EQ(Start(RecordingCreators()), STATUS_SUCCESS);
    EXPECT_STREQ(Picked::name, c.expected);
    // The control interface is number 0 for every variant.
    EXPECT_EQ(adapter_->GetControlInterfaceNumber(), 0);
    Unplug();
  }
}

TEST_F(IdentifyTest, OtherProtocolsAndMissingControlInterfacesFail) {
  auto set = SmallUac2Device();
  set.configurations[0][9 + 8 + 7] = 0x30;  // the control interface's protocol: 3.0
  Plug(std::move(set));
  // A control interface protocol that is neither 1.0 nor 2.0 stops the start with
  // STATUS_UNSUCCESSFUL.
  EXPECT_EQ(Start(RecordingCreators()), STATUS_UNSUCCESSFUL);
}

// --- The start sequence ---

class StartTest : public UsbAdapterTest {};

TEST_F(StartTest, ReadsDescriptorsSelectsTheConfigurationAndBuildsTheDevice) {
  auto set = SmallUac1Device();
  set.strings[0x50] = u"Plain";
  Plug(std::move(set));
  ASSERT_EQ(Start(), STATUS_SUCCESS);

  // Device descriptor, configuration head, whole configuration, the probe string twice (adapter and
  // device object), then the product name (a C-Media device's maker is not asked for).
  std::vector<std::pair<UCHAR, UCHAR>> gets;
  // Each GET_DESCRIPTOR request is reduced to (type, index) from wValue's high and low bytes.
  for (const auto& r : device_->RequestLog())
    if (r.setup.bRequest == USB_REQUEST_GET_DESCRIPTOR)
      gets.emplace_back(static_cast<UCHAR>(r.setup.wValue >> 8), static_cast<UCHAR>(r.setup.wValue));
  const std::vector<std::pair<UCHAR, UCHAR>> expected = {{1, 0}, {2, 0}, {2, 0}, {3, 0x50}, {3, 0x50}, {3, 2}};
  EXPECT_EQ(gets, expected);
  // The start selects configuration value 1.
  EXPECT_EQ(device_->ConfigurationValue(), 1);

  EXPECT_EQ(adapter_->VendorId(), 0x0D8C);
  EXPECT_EQ(adapter_->ProductId(), 0x0014);
  // The audio class 1 test device runs at full speed.
  EXPECT_EQ(adapter_->IsHighSpeed(), 0);
  EXPECT_NE(adapter_->GetConfigurationHandle(), nullptr);
  PUSB_CONFIGURATION_DESCRIPTOR cd = adapter_->GetConfigurationDescriptor();
  ASSERT_NE(cd, nullptr);
  // wTotalLength equals the size of the whole stored configuration, so the full descriptor was
  // read and kept.
  EXPECT_EQ(cd->wTotalLength, device_->descriptors().configurations[0].size());
  ASSERT_EQ(adapter_->InterfaceCount(), 3u);
  // The interface information is stored in interface-number order: 0, 1, 2.
  for (ULONG i = 0; i < 3; ++i) EXPECT_EQ(adapter_->InterfaceInformation(i)->InterfaceNumber, i);
  // The control interface's status pipe: every pipe of the first interface may move any size.
  PUSBD_INTERFACE_INFORMATION control = adapter_->InterfaceInformation(0);
  ASSERT_EQ(control->NumberOfPipes, 1u);
  EXPECT_EQ(control->Pipes[0].EndpointAddress, 0x83);
  EXPECT_EQ(control->Pipes[0].PipeType, UsbdPipeTypeInterrupt);
  EXPECT_NE(control->Pipes[0].PipeHandle, nullptr);

  EXPECT_NE(adapter_->UacDevice(), nullptr);
  // The started adapter holds one bus interface reference; ReleaseAdapter must drop it back to 0.
  EXPECT_EQ(bus_->Counters().interfaceReferences, 1);
  ULONG frame = 0;
  clock_.Advance(std::chrono::milliseconds(7));
  EXPECT_EQ(adapter_->QueryBusTime(&frame), STATUS_SUCCESS);
  // QueryBusTime reports the bus's frame after the clock has moved 7 ms.
  EXPECT_EQ(frame, bus_->CurrentFrame());

  // The names land in the device's enumeration key, the probe string wrote nothing.
  auto friendly = qm::kernel::RegistryRead(EnumKey(), u"FriendlyName");
  ASSERT_TRUE(friendly);
  EXPECT_EQ(friendly->type, REG_SZ);
  const std::u16string name = u"Small Audio";
  // REG_SZ data includes the terminating null: "Small Audio" is 11 units plus 1, 24 bytes.
  EXPECT_EQ(friendly->data.size(), (name.size() + 1) * 2);
  EXPECT_EQ(std::memcmp(friendly->data.data(), name.data(), name.size() * 2), 0);
  EXPECT_FALSE(qm::kernel::RegistryRead(EnumKey(), u"Mfg"));

  ReleaseAdapter();
  EXPECT_EQ(bus_->Counters().interfaceReferences, 0);
}

TEST_F(StartTest, HighSpeedAudioClass2) {
  Plug(SmallUac2Device());
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  EXPECT_EQ(adapter_->IsHighSpeed(), 1);
  auto maker = qm::kernel::RegistryRead(EnumKey(), u"Mfg");
  ASSERT_TRUE(maker);
  // sizeof(u"Maker") counts the terminating null, so the stored value is 6 units, 12 bytes.
  EXPECT_EQ(maker->data.size(), sizeof(u"Maker"));
  // The protocol 2.0 device needs no probe string.
  for (const auto& r : device_->RequestLog())
    EXPECT_FALSE(r.setup.bRequest == USB_REQUEST_GET_DESCRIPTOR && r.setup.wValue == 0x0350) << r.setup.wValue;
}

TEST_F(StartTest, LongNamesAreWrittenWholeAndTrailingSpacesCut) {
  auto set = SmallUac1Device();
  set.strings[0x50] = u"Plain";
  const std::u16string longName(100, u'N');
  set.strings[2] = longName + u"   ";
  Plug(std::move(set));
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  auto friendly = qm::kernel::RegistryRead(EnumKey(), u"FriendlyName");
  ASSERT_TRUE(friendly);
  // 100 units plus the null, 202 bytes: the three trailing spaces are cut and nothing of the long
  // name is lost.
  EXPECT_EQ(friendly->data.size(), (longName.size() + 1) * 2);
}

TEST_F(StartTest, AUac1DeviceWithoutProbeStringFailsToStart) {
  // Neither probe string is set on this device.
  Plug(SmallUac1Device());
  EXPECT_EQ(Start(), STATUS_UNSUCCESSFUL) << "stall of string 0x32";
}

TEST_F(StartTest, TheUacDeviceQueryFailsWhenTheDeviceObjectHasNone) {
  auto set = SmallUac1Device();
  set.strings[0x50] = u"Q1A1";
  Plug(std::move(set));
  UacDeviceCreators creators;
  // A device object without IUacDevice, as the chip variants are.
  creators.q1a1 = [](PNONDELEGATINGUNKNOWN* device, PUNKNOWN outer, USHORT, USHORT) -> NTSTATUS {
    struct Plain : CAudioHal {
      using CAudioHal::CAudioHal;
      NTSTATUS InitDeviceSpecific() override { return STATUS_SUCCESS; }
    };
    *device = NewCountedObject<Plain>(NonPagedPool, FAKE_DEVICE_TAG, outer);
    return STATUS_SUCCESS;
  };
  ASSERT_EQ(Start(creators), STATUS_SUCCESS);
  // The non-null sentinel must be overwritten with null by the failed query.
  PVOID out = reinterpret_cast<PVOID>(1);
  EXPECT_EQ(static_cast<IAdapterCommon*>(adapter_)->QueryInterface(IID_IUacDevice, &out), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(out, nullptr);
  // The adapter itself still answers IID_IUsbDevice; the reference this adds is released at once.
  EXPECT_EQ(static_cast<IAdapterCommon*>(adapter_)->QueryInterface(IID_IUsbDevice, &out), STATUS_SUCCESS);
  static_cast<IUnknown*>(out)->Release();
}

TEST_F(StartTest, HandsEnginesAndNodesToTheDeviceObject) {
  Plug(SmallUac2Device());
  ASSERT_EQ(Start(RecordingCreators()), STATUS_SUCCESS);
  auto* common = static_cast<IAdapterCommon*>(adapter_);
  // The engine and node counts come from the fake headset the recording creator builds.
  EXPECT_EQ(common->GetStreamEngineCount(), FakeHeadsetSpec().engines.size());
  EXPECT_EQ(common->GetNodeCount(), FakeHeadsetSpec().nodes.size());
  PVOID out = nullptr;
  ASSERT_EQ(common->QueryInterface(IID_IUacDevice, &out), STATUS_SUCCESS);
  // The queried IUacDevice is the same object the adapter keeps as its device object.
  EXPECT_EQ(static_cast<IUacDevice*>(out), adapter_->UacDevice());
  static_cast<IUacDevice*>(out)->Release();
  // After the queried reference is released, the adapter's count is back to the test's single
  // reference.
  EXPECT_EQ(adapter_->ReferenceCount(), 1);

  KSCOMPONENTID id{};
  ASSERT_EQ(common->GetComponentId(&id), STATUS_SUCCESS);
  EXPECT_EQ(id.Manufacturer.Data1, 0x4E1CECD2u + 0x152A);
  EXPECT_EQ(id.Product.Data1, 0xABCC5A5Eu + 0x8750);
  EXPECT_TRUE(IsEqualGUIDAligned(id.Component, KSCOMPONENTID_USBAUDIO));
  EXPECT_EQ(id.Product.Data4[7], 0xBA);
}

// --- SubmitUrb ---

class SubmitTest : public UsbAdapterTest {
 protected:
  // Every submit and port test starts from a running audio class 1 device with a plain probe
  // string.
  void SetUp() override {
    UsbAdapterTest::SetUp();
    auto set = SmallUac1Device();
    set.strings[0x50] = u"Plain";
    Plug(std::move(set));
    ASSERT_EQ(Start(), STATUS_SUCCESS);
  }
  NTSTATUS GetDeviceDescriptor() {
    USB_DEVICE_DESCRIPTOR d{};
    // A synchronous device descriptor read through the adapter, used to drive one URB at a time.
    return UsbGetDescriptor(adapter_, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, &d, sizeof d, nullptr, ADAPTER_USB_TAG);
  }
};

TEST_F(SubmitTest, ARequestThatNeverCompletesIsCancelledAfterItsTimeOut) {
  // The next request on endpoint 0 never completes.
  bus_->AddFault({0, qm::usb::EndpointFault::Kind::kNeverComplete, 0, 1});
  std::atomic<bool> done{false};
  NTSTATUS status = STATUS_SUCCESS;
  // The stream engines' threads wait first.
  WaitUntilIdle();
  // The baseline of waiting threads; the loop below spins until the worker is blocked on its URB.
  const auto waiting = qm::kernel::WaitingThreadCount();
  std::thread worker([&] {
    status = GetDeviceDescriptor();
    done = true;
  });
  while (qm::kernel::WaitingThreadCount() == waiting) std::this_thread::yield();
  // One busy reference for the pending URB on top of the baseline of one that remains at rest.
  EXPECT_EQ(adapter_->BusyCount(), 2);
  // 499 ms is just short of the time-out, so the request must still be waiting.
  clock_.Advance(std::chrono::milliseconds(499));
  // A time-out firing early would leave its DPC due or its waiters looking: let the kernel settle.
  while (!qm::kernel::KernelIdle()) std::this_thread::yield();
  EXPECT_FALSE(done);
  // The last millisecond reaches the 500 ms time-out: the URB is cancelled once and the worker
  // returns STATUS_CANCELLED.
  clock_.Advance(std::chrono::milliseconds(1));
  worker.join();
  EXPECT_EQ(status, STATUS_CANCELLED);
  EXPECT_EQ(bus_->Counters().cancels, 1u);
  EXPECT_EQ(adapter_->BusyCount(), 1);
  EXPECT_EQ(busDevice_->PendingIrps(), 0);
  // A time-out does not mark the device gone, and the next request goes through.
  EXPECT_TRUE(adapter_->IsReady());
  EXPECT_EQ(GetDeviceDescriptor(), STATUS_SUCCESS);
}

TEST_F(SubmitTest, AGoneDeviceIsNotAskedAgain) {
  bus_->Unplug();
  // The first request after unplugging returns STATUS_DEVICE_NOT_CONNECTED and marks the device
  // not ready.
  EXPECT_EQ(GetDeviceDescriptor(), STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_FALSE(adapter_->IsReady());
  const auto urbs = bus_->Counters().urbs;
  // Later requests fail with STATUS_UNSUCCESSFUL without sending a URB, so the bus's URB count
  // stays the same.
  EXPECT_EQ(GetDeviceDescriptor(), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(bus_->Counters().urbs, urbs);
  // For a device already gone, CheckPortStatus answers TRUE without querying the port.
  EXPECT_TRUE(adapter_->CheckPortStatus());
  EXPECT_EQ(bus_->Counters().portStatusQueries, 0u);
}

TEST_F(SubmitTest, AFailedIrpAllocationIsReported) {
  // Failing the IRP tag makes the request's IRP allocation fail; the busy count must still return
  // to its baseline.
  qm::kernel::PoolFailTag(PoolTag("Irp "));
  EXPECT_EQ(GetDeviceDescriptor(), STATUS_INSUFFICIENT_RESOURCES);
  qm::kernel::PoolClearFaults();
  EXPECT_EQ(adapter_->BusyCount(), 1);
}

TEST_F(SubmitTest, AStallIsReturnedAsTheRequestsStatus) {
  bus_->AddFault({0, qm::usb::EndpointFault::Kind::kStall, 0, 1});
  // A stall is returned as the mapped USBD status and leaves the device ready.
  EXPECT_EQ(GetDeviceDescriptor(), UsbdStatusToNtStatus(USBD_STATUS_STALL_PID));
  EXPECT_TRUE(adapter_->IsReady());
}

// --- Port status and cycle ---

using PortTest = SubmitTest;

TEST_F(PortTest, AConnectedPortKeepsTheDevice) {
  // FALSE means the device is still present, after a single port status query.
  EXPECT_FALSE(adapter_->CheckPortStatus());
  EXPECT_EQ(bus_->Counters().portStatusQueries, 1u);
  EXPECT_TRUE(adapter_->IsReady());
}

TEST_F(PortTest, ADisconnectedPortMarksTheDeviceGone) {
  bus_->SetPortConnected(false);
  EXPECT_TRUE(adapter_->CheckPortStatus());
  EXPECT_FALSE(adapter_->IsReady());
  // A disconnected port marks the device gone without cycling the port.
  EXPECT_EQ(bus_->Counters().cycles, 0u);
}

TEST_F(PortTest, OtherFailuresMarkTheDeviceGone) {
  bus_->FailPortStatus(STATUS_UNSUCCESSFUL, 1);
  EXPECT_TRUE(adapter_->CheckPortStatus());
  // Any other failure marks it gone after one query, without a retry.
  EXPECT_EQ(bus_->Counters().portStatusQueries, 1u);
}

TEST_F(PortTest, NoSuchDeviceTwiceCyclesThePortOnce) {
  bus_->FailPortStatus(STATUS_NO_SUCH_DEVICE, 2);
  BOOLEAN gone = FALSE;
  const auto start = clock_.Now();
  // RunWithClock lets the clock move while CheckPortStatus waits at least 100 ms between its two
  // queries.
  RunWithClock([&] { gone = adapter_->CheckPortStatus(); });
  EXPECT_TRUE(gone);
  EXPECT_GE(clock_.Now() - start, std::chrono::milliseconds(100));
  EXPECT_EQ(bus_->Counters().portStatusQueries, 2u);
  EXPECT_EQ(bus_->Counters().cycles, 1u);
  // A later CyclePort still answers TRUE but sends no second cycle request.
  EXPECT_TRUE(adapter_->CyclePort());
  EXPECT_EQ(bus_->Counters().cycles, 1u) << "the cycle request goes once";
}

TEST_F(PortTest, NoSuchDeviceThenConnectedResetsThePortAndRestoresTheDevice) {
  bus_->FailPortStatus(STATUS_NO_SUCH_DEVICE, 1);
  device_->ClearRequestLog();
  BOOLEAN gone = TRUE;
  // One NO_SUCH_DEVICE followed by a connected port leads to one port reset, run from a work item,
  // and the device stays present.
  RunWithClock([&] { gone = adapter_->CheckPortStatus(); });
  qm::kernel::WaitForWorkItems();
  EXPECT_FALSE(gone);
  EXPECT_EQ(bus_->Counters().resets, 1u);
  EXPECT_EQ(bus_->Counters().cycles, 0u);
  EXPECT_TRUE(adapter_->IsReady());
}

// --- Selective suspend ---

class SuspendTest : public UsbAdapterTest {
 protected:
  // Starts an audio class 1 device with selective suspend on or off, as given to Plug.
  void StartWith(bool selectiveSuspend) {
    auto set = SmallUac1Device();
    set.strings[0x50] = u"Plain";
    // No status pipe (its interrupt endpoint takes 4 bytes): a status thread that refreshes the
    // entities at every start in D0 would make the bus busy at moments of its own.
    set.configurations[0][9 + 9 + 10 + 12 + 10 + 9 + 12 + 7 + 9 + 4] = 4;
    Plug(std::move(set), selectiveSuspend);
    ASSERT_EQ(Start(), STATUS_SUCCESS);
  }
  // Moves the clock in whole seconds, letting the timer's work run after each step.
  void RunSeconds(int seconds) {
    for (int i = 0; i < seconds; ++i) {
      clock_.Advance(std::chrono::seconds(1));
      qm::kernel::WaitForWorkItems();
    }
  }
  void WaitForSuspend() {
    // Up to 1000 yields for a power request, then an unbounded wait until both the idle callback
    // has run and a power request has arrived.
    for (int i = 0; i < 1000 && busDevice_->PowerRequests().empty(); ++i) std::this_thread::yield();
    while (bus_->Counters().idleCallbacks == 0 || busDevice_->PowerRequests().empty())
      std::this_thread::yield();
  }
};

TEST_F(SuspendTest, DisabledSendsNoIdleRequest) {
  StartWith(false);
  EXPECT_FALSE(adapter_->SelectiveSuspendEnabled());
  // With selective suspend off, 12 seconds of idling send no idle request.
  RunSeconds(12);
  EXPECT_EQ(bus_->Counters().idleRequests, 0u);
}

TEST_F(SuspendTest, AnIdleDeviceSleepsAndWakesForTheNextRequest) {
  StartWith(true);
  EXPECT_TRUE(adapter_->SelectiveSuspendEnabled());
  RunSeconds(4);
  EXPECT_EQ(bus_->Counters().idleRequests, 0u);
  RunSeconds(1);
  // The idle request goes out at the fifth second, not the fourth.
  EXPECT_EQ(bus_->Counters().idleRequests, 1u);
  EXPECT_TRUE(adapter_->IdleRequestOut());
  WaitForSuspend();
  // The idle callback asks for D2 and the adapter records that state.
  EXPECT_EQ(busDevice_->PowerRequests(), std::vector<DEVICE_POWER_STATE>{PowerDeviceD2});
  EXPECT_EQ(adapter_->PowerState(), static_cast<ULONG>(PowerDeviceD2));
  // While it is out no second one goes (the timer waits for its completion).
  RunSeconds(10);
  EXPECT_EQ(bus_->Counters().idleRequests, 1u);

  // A dispatched request brings the device back: the idle request is cancelled, D0 requested.
  static_cast<IAdapterCommon*>(adapter_)->PrepareRemove();
  qm::kernel::WaitForWorkItems();
  EXPECT_FALSE(adapter_->IdleRequestOut());
  EXPECT_EQ(busDevice_->PowerRequests(), (std::vector<DEVICE_POWER_STATE>{PowerDeviceD2, PowerDeviceD0}));
  EXPECT_EQ(adapter_->PowerState(), static_cast<ULONG>(PowerDeviceD0));
  // Back in D0 the status thread starts again and reads the entities once; its requests count as
  // busy while they run.
  for (int i = 0; i < 1000000 && adapter_->BusyCount() != 1; ++i) std::this_thread::yield();
  EXPECT_EQ(adapter_->BusyCount(), 1);
  // The timer runs again: five seconds later the next idle request.
  RunSeconds(5);
  EXPECT_EQ(bus_->Counters().idleRequests, 2u);
}

TEST_F(SuspendTest, NoIdleRequestWhileAStreamRuns) {
  StartWith(true);
  adapter_->AddStreamRef();
  RunSeconds(11);
  // A stream reference keeps the device from being idled for 11 seconds; 5 seconds after its
  // release the first idle request goes out.
  EXPECT_EQ(bus_->Counters().idleRequests, 0u);
  adapter_->ReleaseStreamRef();
  RunSeconds(5);
  EXPECT_EQ(bus_->Counters().idleRequests, 1u);
}

TEST_F(SuspendTest, NoIdleRequestWhileAUrbIsInFlight) {
  StartWith(true);
  bus_->AddFault({0, qm::usb::EndpointFault::Kind::kNeverComplete, 0, 1});
  std::atomic<bool> done{false};
  // The stream engines' threads wait first.
  WaitUntilIdle();
  const auto waiting = qm::kernel::WaitingThreadCount();
  std::thread worker([&] {
    USB_DEVICE_DESCRIPTOR d{};
    UsbGetDescriptor(adapter_, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, &d, sizeof d, nullptr, ADAPTER_USB_TAG);
    done = true;
  });
  while (qm::kernel::WaitingThreadCount() == waiting) std::this_thread::yield();
  // The URB times out after 500 ms; until then the timer's 5 s expiry would find it busy: moving to
  // 4.9 s and back shows nothing went.
  clock_.Advance(std::chrono::milliseconds(499));
  EXPECT_EQ(adapter_->BusyCount(), 2);
  // The clock moves 1 ms at a time until the URB's time-out ends the worker, without ever reaching
  // the 5 s idle expiry.
  while (!done) {
    clock_.Advance(std::chrono::milliseconds(1));
    std::this_thread::yield();
  }
  worker.join();
  EXPECT_EQ(bus_->Counters().idleRequests, 0u);
}

TEST_F(SuspendTest, ARefusedIdleRequestBringsNoPowerChange) {
  StartWith(true);
  bus_->FailIdleRequests(STATUS_NOT_SUPPORTED);
  RunSeconds(5);
  // A refused idle request is counted, no longer out, and causes no power request.
  EXPECT_EQ(bus_->Counters().idleRequests, 1u);
  EXPECT_FALSE(adapter_->IdleRequestOut());
  EXPECT_TRUE(busDevice_->PowerRequests().empty());
  RunSeconds(5);
  EXPECT_EQ(bus_->Counters().idleRequests, 2u) << "the completion armed the timer again";
}

TEST_F(SuspendTest, RemovalWhileSuspendedWaitsForTheIdleRequest) {
  StartWith(true);
  RunSeconds(5);
  WaitForSuspend();
  ASSERT_TRUE(adapter_->IdleRequestOut());
  ReleaseAdapter();
  // Releasing the adapter cancels the outstanding idle request once and waits until no IRP and no
  // idle callback is left.
  EXPECT_EQ(busDevice_->PendingIrps(), 0);
  EXPECT_EQ(bus_->Counters().cancels, 1u);
  EXPECT_FALSE(bus_->IdleCallbackPending());
  // Nothing is left to fire: the clock moves on without the adapter.
  RunSeconds(10);
  EXPECT_EQ(bus_->Counters().idleRequests, 1u);
}

TEST_F(SuspendTest, ResumeFromTheBusBringsTheDeviceBackToD0) {
  StartWith(true);
  RunSeconds(5);
  WaitForSuspend();
  // A resume from the bus leads to a D0 request and a D0 state.
  bus_->Resume();
  qm::kernel::WaitForWorkItems();
  EXPECT_EQ(busDevice_->PowerRequests(), (std::vector<DEVICE_POWER_STATE>{PowerDeviceD2, PowerDeviceD0}));
  EXPECT_EQ(adapter_->PowerState(), static_cast<ULONG>(PowerDeviceD0));
}

}  // namespace
}  // namespace qm::driver_usb_test

namespace qm::driver_usb_test {
namespace {

// Every allocation of the start in turn fails: the start fails (or gets by) and leaves nothing behind.
TEST_F(StartTest, EachFailedAllocationOfTheStartIsCleanedUp) {
  auto set = SmallUac1Device();
  set.strings[0x50] = u"Plain";
  Plug(set);
  // A successful start first counts its pool allocations; the loop then fails each one in turn, n
  // from 1 to that count.
  const uint64_t before = qm::kernel::PoolAllocationAttempts();
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  const uint64_t attempts = qm::kernel::PoolAllocationAttempts() - before;
  ReleaseAdapter();
  ASSERT_GT(attempts, 10u);
  for (uint64_t n = 1; n <= attempts; ++n) {
    SCOPED_TRACE(n);
    PUNKNOWN unknown = nullptr;
    ASSERT_EQ(NewAdapterCommon(&unknown), STATUS_SUCCESS);
    // The IUnknown from NewAdapterCommon is the IAdapterCommon subobject, cast back to the adapter
    // class through it.
    adapter_ = static_cast<CAdapterCommon*>(static_cast<IAdapterCommon*>(unknown));
    qm::kernel::PoolFailNthAllocation(n);
    // Init's status is not checked: with the nth allocation failed it may fail or get by, and
    // either way the teardown must leave no interface reference.
    adapter_->Init(nullptr, fdo_, busDevice_->PhysicalDevice(), busDevice_->PhysicalDevice());
    // The fault is cleared before ReleaseAdapter, so the teardown itself allocates normally.
    qm::kernel::PoolClearFaults();
    ReleaseAdapter();
    EXPECT_EQ(bus_->Counters().interfaceReferences, 0);
  }
}

}  // namespace
}  // namespace qm::driver_usb_test
