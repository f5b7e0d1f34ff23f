// The bus as a lower device object: internal requests as IRPs, cancel, the bus interface through
// IRP_MN_QUERY_INTERFACE, and power requests.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/kernel/io_manager.h"
#include "platform/usb/bus_device.h"
#include "tests/platform/usb/bus_fixture.h"

namespace qm::usb::test {
namespace {

// The bus device is built on BusTest's bus with a device node whose hardware id names it. Each
// test creates it in SetUp.
class BusDeviceTest : public BusTest {
 protected:
  void SetUp() override {
    BusTest::SetUp();
    node_.hardwareIds = {u"USB\\VID_0D8C&PID_0014"};
    busDevice_ = std::make_unique<UsbBusDevice>(*bus_, node_);
  }
  void TearDown() override {
    // The bus device refers to *bus_, which BusTest::TearDown destroys, so it must go first.
    busDevice_.reset();
    BusTest::TearDown();
  }

  // An IRP for the bus device with a completion that records the status and keeps the IRP.
  struct Sent {
    PIRP irp = nullptr;
    KEVENT done;
    // Stays STATUS_PENDING until Completed runs.
    NTSTATUS status = STATUS_PENDING;
    // What IoCallDriver returned, which can differ from the final status.
    NTSTATUS returned = STATUS_PENDING;
  };
  // STATUS_MORE_PROCESSING_REQUIRED halts completion so the IRP stays allocated. The test can then
  // read it, cancel it again, and free it itself through Free.
  static NTSTATUS Completed(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* sent = static_cast<Sent*>(context);
    sent->status = irp->IoStatus.Status;
    KeSetEvent(&sent->done, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
  }
  // Fills the next stack location as a caller would. The completion routine runs on success, error
  // and cancel alike. Argument1 carries a URB or an output pointer. Type3InputBuffer is set only
  // for the idle-notification callback info.
  void Send(Sent& sent, UCHAR major, ULONG code, PVOID argument, PVOID inputBuffer = nullptr) {
    KeInitializeEvent(&sent.done, NotificationEvent, FALSE);
    sent.irp = IoAllocateIrp(busDevice_->PhysicalDevice()->StackSize, FALSE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(sent.irp);
    next->MajorFunction = major;
    next->Parameters.DeviceIoControl.IoControlCode = code;
    next->Parameters.Others.Argument1 = argument;
    if (inputBuffer) next->Parameters.DeviceIoControl.Type3InputBuffer = inputBuffer;
    IoSetCompletionRoutine(sent.irp, Completed, &sent, TRUE, TRUE, TRUE);
    sent.returned = IoCallDriver(busDevice_->PhysicalDevice(), sent.irp);
  }
  // 18 bytes is the size of a device descriptor.
  static void DeviceDescriptorRequest(Call& call, std::vector<uint8_t>& buffer) {
    UsbBuildGetDescriptorRequest(call.urb(), sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), USB_DEVICE_DESCRIPTOR_TYPE, 0, 0,
                                 buffer.data(), nullptr, static_cast<ULONG>(buffer.size()), nullptr);
  }
  // Required after each completed Send, because Completed keeps the IRP alive.
  void Free(Sent& sent) {
    IoFreeIrp(sent.irp);
    sent.irp = nullptr;
  }

  qm::kernel::DeviceNode node_;
  std::unique_ptr<UsbBusDevice> busDevice_;
};

TEST_F(BusDeviceTest, UrbsPortRequestsAndPendingTransfersTravelAsIrps) {
  PlugDevice(SmallUac1Device());
  Call call;
  std::vector<uint8_t> buffer(18);
  DeviceDescriptorRequest(call, buffer);
  Sent get;
  Send(get, IRP_MJ_INTERNAL_DEVICE_CONTROL, IOCTL_INTERNAL_USB_SUBMIT_URB, call.urb());
  // The dispatch answers STATUS_PENDING even though the completion has already recorded success by
  // the time IoCallDriver returns.
  EXPECT_EQ(get.returned, STATUS_PENDING);
  EXPECT_EQ(get.status, STATUS_SUCCESS) << "a control request completes at once";
  // Byte 1 of a device descriptor is bDescriptorType.
  EXPECT_EQ(buffer[1], USB_DEVICE_DESCRIPTOR_TYPE);
  Free(get);

  ULONG port = 0;
  Sent status;
  // The port status flags are written through Argument1 into port.
  Send(status, IRP_MJ_INTERNAL_DEVICE_CONTROL, IOCTL_INTERNAL_USB_GET_PORT_STATUS, &port);
  EXPECT_EQ(status.status, STATUS_SUCCESS);
  EXPECT_EQ(port, USBD_PORT_ENABLED | USBD_PORT_CONNECTED);
  Free(status);

  // An isochronous transfer pends until its frames have run on the clock.
  ASSERT_EQ(SelectFirstConfiguration(), STATUS_SUCCESS);
  // Interface 1, alternate setting 1, is the playback streaming interface of SmallUac1Device, with
  // OUT endpoint 0x01. Each packet is 192 bytes, 1 ms of 48 kHz 16-bit stereo. Four frames cover
  // the ASAP start and both packets.
  auto pipes = SelectInterface(1, 1);
  IsoCall iso(pipes.at(0x01), false, {192, 192});
  Sent transfer;
  Send(transfer, IRP_MJ_INTERNAL_DEVICE_CONTROL, IOCTL_INTERNAL_USB_SUBMIT_URB, iso.urb());
  EXPECT_EQ(transfer.status, STATUS_PENDING);
  EXPECT_EQ(busDevice_->PendingIrps(), 1);
  RunFrames(4);
  EXPECT_EQ(transfer.status, STATUS_SUCCESS);
  EXPECT_EQ(busDevice_->PendingIrps(), 0);
  Free(transfer);
}

TEST_F(BusDeviceTest, CancelCompletesAPendingRequestOnce) {
  PlugDevice(SmallUac1Device());
  // The kNeverComplete fault keeps the descriptor request pending, so it can be cancelled.
  bus_->AddFault({0, EndpointFault::Kind::kNeverComplete, 0, 1});
  Call call;
  std::vector<uint8_t> buffer(18);
  DeviceDescriptorRequest(call, buffer);
  Sent get;
  Send(get, IRP_MJ_INTERNAL_DEVICE_CONTROL, IOCTL_INTERNAL_USB_SUBMIT_URB, call.urb());
  EXPECT_EQ(get.status, STATUS_PENDING);
  EXPECT_TRUE(IoCancelIrp(get.irp));
  EXPECT_EQ(get.status, STATUS_CANCELLED);
  EXPECT_EQ(call.urb()->UrbHeader.Status, USBD_STATUS_CANCELED);
  // The first cancel removed the cancel routine, so the IRP cannot be completed twice.
  EXPECT_FALSE(IoCancelIrp(get.irp)) << "no cancel routine is left";
  EXPECT_EQ(busDevice_->PendingIrps(), 0);
  Free(get);
}

// Atomic because the idle callback runs on the bus's thread.
std::atomic<int> g_idleCalls{0};
void CountIdle(PVOID) { ++g_idleCalls; }

TEST_F(BusDeviceTest, IdleNotificationCallsBackAndCompletesOnResume) {
  PlugDevice(SmallUac1Device());
  g_idleCalls = 0;
  USB_IDLE_CALLBACK_INFO info{CountIdle, nullptr};
  Sent idle;
  // The callback info reaches the bus through Type3InputBuffer, not Argument1.
  Send(idle, IRP_MJ_INTERNAL_DEVICE_CONTROL, IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION, nullptr, &info);
  EXPECT_EQ(idle.status, STATUS_PENDING);
  while (bus_->Counters().idleCallbacks == 0) std::this_thread::yield();
  bus_->Resume();  // waits until the callback, made on the bus's thread, has returned
  EXPECT_EQ(g_idleCalls, 1);
  EXPECT_EQ(idle.status, STATUS_SUCCESS);
  Free(idle);

  Sent second;
  Send(second, IRP_MJ_INTERNAL_DEVICE_CONTROL, IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION, nullptr, &info);
  // A pending idle request that is cancelled completes as cancelled, leaving no callback pending
  // on the bus.
  IoCancelIrp(second.irp);
  EXPECT_EQ(second.status, STATUS_CANCELLED);
  EXPECT_FALSE(bus_->IdleCallbackPending());
  Free(second);
}

TEST_F(BusDeviceTest, QueryInterfaceHandsOutTheBusInterface) {
  PlugDevice(SmallUac2Device());
  USB_BUS_INTERFACE_USBDI_V1 bus{};
  struct Query {
    USB_BUS_INTERFACE_USBDI_V1* bus;
    USHORT version;
  } query{&bus, USB_BUSIF_USBDI_VERSION_1};
  // Fills the query from the context, so the same lambda serves both version 1 and version 2 after
  // query.version changes.
  auto setup = [](PIO_STACK_LOCATION stack, PVOID context) {
    auto* q = static_cast<Query*>(context);
    stack->Parameters.QueryInterface.InterfaceType = &USB_BUS_INTERFACE_USBDI_GUID;
    stack->Parameters.QueryInterface.Size = sizeof(USB_BUS_INTERFACE_USBDI_V1);
    stack->Parameters.QueryInterface.Version = q->version;
    stack->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(q->bus);
  };
  ASSERT_EQ(qm::kernel::SendRequestAndWait(busDevice_->PhysicalDevice(), IRP_MJ_PNP, IRP_MN_QUERY_INTERFACE, setup,
                                           &query),
            STATUS_SUCCESS);
  EXPECT_EQ(bus.Version, USB_BUSIF_USBDI_VERSION_1);
  // SmallUac2Device is a high-speed device.
  EXPECT_TRUE(bus.IsDeviceHighSpeed(bus.BusContext));
  RunFrames(3);
  ULONG frame = 0;
  // After three frames, the bus time must agree with the simulated bus's frame counter.
  EXPECT_EQ(bus.QueryBusTime(bus.BusContext, &frame), STATUS_SUCCESS);
  EXPECT_EQ(frame, bus_->CurrentFrame());
  // The successful query took one interface reference. Each one must be paired with
  // InterfaceDereference, or the counter stays raised.
  EXPECT_EQ(bus_->Counters().interfaceReferences, 1);
  bus.InterfaceDereference(bus.BusContext);
  EXPECT_EQ(bus_->Counters().interfaceReferences, 0);

  // Only version 1 of the interface is handed out.
  query.version = 2;
  EXPECT_EQ(qm::kernel::SendRequestAndWait(busDevice_->PhysicalDevice(), IRP_MJ_PNP, IRP_MN_QUERY_INTERFACE, setup,
                                           &query),
            STATUS_NOT_SUPPORTED);
  // Another interface keeps the status the request came with.
  EXPECT_EQ(qm::kernel::SendRequestAndWait(
                busDevice_->PhysicalDevice(), IRP_MJ_PNP, IRP_MN_QUERY_INTERFACE,
                [](PIO_STACK_LOCATION stack, PVOID) {
                  // A zeroed GUID that names no interface the bus device knows.
                  static const GUID other{};
                  stack->Parameters.QueryInterface.InterfaceType = &other;
                }),
            STATUS_NOT_SUPPORTED);
}

TEST_F(BusDeviceTest, PowerRequestsAreRecorded) {
  PlugDevice(SmallUac1Device());
  // D2 then D0. PoRequestPowerIrp returns STATUS_PENDING, yet the callback has already signalled
  // done before the check below, which does not wait.
  for (DEVICE_POWER_STATE s : {PowerDeviceD2, PowerDeviceD0}) {
    POWER_STATE state;
    state.DeviceState = s;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    ASSERT_EQ(PoRequestPowerIrp(
                  busDevice_->PhysicalDevice(), IRP_MN_SET_POWER, state,
                  [](PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK io) {
                    EXPECT_EQ(io->Status, STATUS_SUCCESS);
                    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
                  },
                  &done, nullptr),
              STATUS_PENDING);
    EXPECT_TRUE(KeReadStateEvent(&done));
  }
  // The bus device records every set-power state in the order it arrived.
  EXPECT_EQ(busDevice_->PowerRequests(), (std::vector<DEVICE_POWER_STATE>{PowerDeviceD2, PowerDeviceD0}));
}

}  // namespace
}  // namespace qm::usb::test
