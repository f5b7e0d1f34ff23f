// The simulated USB bus behind a client driver's lower device object: it takes the internal
// requests (submit URB, port status, reset and cycle port, idle notification) as UsbRequests and
// hands out the bus interface. Time is the kernel's virtual clock: every 1 ms frame of it runs eight
// 125 us microframes, each pipe is serviced every 2^(bInterval-1) (micro)frames, and transfers
// complete in order at dispatch level after their last microframe, on the thread that moved the
// clock. Control requests complete at once. Fault knobs make transfers stall, come back short or
// empty, fail per packet or never complete, and make the device disappear or its port report
// otherwise.
//
// Isochronous scheduling: a transfer with USBD_START_ISO_TRANSFER_ASAP continues where the pipe's
// previous transfer ended while that slot is still ahead; otherwise (a new stream, or after a gap) it
// starts in the frame after the current one. A transfer with an explicit StartFrame starts there:
// packets whose frame has already begun come back USBD_STATUS_ISO_NA_LATE_USBPORT (all of them late:
// the transfer fails with USBD_STATUS_ISOCH_REQUEST_FAILED), and a start more than
// USBD_ISO_START_FRAME_RANGE frames away fails with USBD_STATUS_BAD_START_FRAME.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/kernel/nt_types.h"
#include "platform/usb/simulated_device.h"
#include "platform/usb/urb.h"
#include "platform/win/clock.h"

namespace qm::usb {

// One internal request, as the lower device object receives it (the IRP path wraps one per IRP).
// The caller owns it until its completion routine has run.
struct UsbRequest {
  ULONG ioControlCode = 0;  // IOCTL_INTERNAL_USB_*
  PVOID argument1 = nullptr;  // the URB, the port status ULONG, or the USB_IDLE_CALLBACK_INFO
  // Runs once with the final status in `status`: inside Submit for requests that complete at once,
  // else at DISPATCH_LEVEL on the thread that moved the clock (or that cancelled it).
  using Completion = void (*)(UsbRequest& request, void* context);
  Completion completion = nullptr;
  void* context = nullptr;
  NTSTATUS status = STATUS_PENDING;
};

// A transfer fault on one endpoint (address 0: the default pipe's control requests).
struct EndpointFault {
  enum class Kind : uint8_t {
    kStall,          // the transfer fails with USBD_STATUS_STALL_PID; a bulk or interrupt pipe halts
    kShortData,      // IN transfers carry at most `value` bytes (control and bulk/interrupt)
    kZeroLength,     // isochronous IN packets come back empty
    kPacketError,    // isochronous packets fail with status `value` (e.g. USBD_STATUS_XACT_ERROR)
    kNeverComplete,  // the request pends until it is cancelled
  };
  UCHAR endpointAddress = 0;
  Kind kind = Kind::kStall;
  ULONG value = 0;
  ULONG count = 1;  // transfers (packets for kZeroLength and kPacketError) it affects; 0: until cleared
};

// What the bus has seen, for tests.
struct BusCounters {
  uint32_t urbs = 0;
  uint32_t portStatusQueries = 0;
  uint32_t resets = 0;
  uint32_t cycles = 0;
  uint32_t idleRequests = 0;
  uint32_t idleCallbacks = 0;
  uint32_t cancels = 0;
  int32_t interfaceReferences = 0;  // bus interface references held now
};

class SimulatedBus {
 public:
  explicit SimulatedBus(qm::win::VirtualClock& clock);
  ~SimulatedBus();
  SimulatedBus(const SimulatedBus&) = delete;
  SimulatedBus& operator=(const SimulatedBus&) = delete;

  // Connects a device to the port (it must outlive its time on the bus). Unconfigured until selected.
  void Plug(SimulatedUacDevice& device);
  // Surprise removal: pending requests complete with STATUS_DEVICE_NOT_CONNECTED and later ones fail so.
  void Unplug();
  bool IsPlugged() const;

  // The lower device object's internal device-control dispatch: STATUS_PENDING, or the final status
  // (the completion routine has run then).
  NTSTATUS Submit(UsbRequest& request);
  // Completes a pending request with STATUS_CANCELLED; FALSE when it is not pending here.
  BOOLEAN Cancel(UsbRequest& request);
  // IRP_MN_QUERY_INTERFACE for USB_BUS_INTERFACE_USBDI_GUID: fills version 0 or 1 and takes a
  // reference; STATUS_NOT_SUPPORTED for a larger version or a size too small for the version.
  NTSTATUS QueryBusInterface(PVOID interfaceBuffer, USHORT size, USHORT version);

  // The frame counter in 1 ms frames (also at high speed).
  ULONG CurrentFrame() const;
  // Frame numbers start here (to exercise wrap-around); before anything is plugged.
  void SetFrameNumberBase(ULONG base);
  // Selective suspend: the device resumes and the pending idle request completes with success.
  void Resume();
  bool IdleCallbackPending() const;

  // --- Fault knobs ---
  void AddFault(EndpointFault fault);
  void ClearFaults();
  // GET_PORT_STATUS reports the port not connected (the device stays plugged).
  void SetPortConnected(bool connected);
  // The next `count` GET_PORT_STATUS requests fail with `status` (e.g. STATUS_NO_SUCH_DEVICE).
  void FailPortStatus(NTSTATUS status, ULONG count);
  // After a port cycle the device arrives again (default: it stays away).
  void SetReconnectAfterCycle(bool reconnect);
  // The idle request completes at once with this status instead of calling back (0: normal).
  void FailIdleRequests(NTSTATUS status);

  BusCounters Counters() const;
  // Requests pending now (transfers on pipes, held requests, the idle request).
  size_t PendingCount() const;

 private:
  struct Pipe;
  struct Transfer;
  struct Held;

  void OnClock();
  void RunFrames();
  void ProcessMicroframe(uint64_t uf, std::vector<UsbRequest*>& done);
  void Complete(std::vector<UsbRequest*>& done, bool raise);
  NTSTATUS SubmitUrb(UsbRequest& request, std::vector<UsbRequest*>& done);
  NTSTATUS Finish(UsbRequest& request, PURB urb, USBD_STATUS usbd, std::vector<UsbRequest*>& done);
  NTSTATUS ControlTransfer(UsbRequest& request, PURB urb, const USB_DEFAULT_PIPE_SETUP_PACKET& setup, PVOID buffer,
                           ULONG& length, std::vector<UsbRequest*>& done);
  NTSTATUS SelectConfiguration(UsbRequest& request, PURB urb, std::vector<UsbRequest*>& done);
  NTSTATUS SelectInterface(UsbRequest& request, PURB urb, std::vector<UsbRequest*>& done);
  NTSTATUS QueueIsochronous(UsbRequest& request, PURB urb, Pipe& pipe, std::vector<UsbRequest*>& done);
  NTSTATUS QueueBulkOrInterrupt(UsbRequest& request, PURB urb, Pipe& pipe, std::vector<UsbRequest*>& done);
  bool OpenPipes(PUSBD_INTERFACE_INFORMATION info, const InterfaceModel& setting);
  void ClosePipes(uint8_t interfaceNumber, std::vector<UsbRequest*>& done, NTSTATUS status, USBD_STATUS usbd);
  void FailEverything(std::vector<UsbRequest*>& done, NTSTATUS status, USBD_STATUS usbd);
  Pipe* FindPipe(USBD_PIPE_HANDLE handle);
  EndpointFault* TakeFault(UCHAR endpointAddress, EndpointFault::Kind kind);
  bool HasFault(UCHAR endpointAddress, EndpointFault::Kind kind) const;
  void ConsumeFault(EndpointFault* fault);
  ULONG FrameNow() const;
  void IdleThread();
  // Drops an idle callback not yet made and waits for one being made (unless this is its thread):
  // the idle request completes only after its callback has returned.
  void SettleIdleCallback(std::unique_lock<std::mutex>& lock);

  static void Reference(PVOID context);
  static void Dereference(PVOID context);
  static void GetUsbdiVersion(PVOID context, PUSBD_VERSION_INFORMATION version, PULONG capabilities);
  static NTSTATUS QueryBusTime(PVOID context, PULONG frame);
  static NTSTATUS SubmitIsoOutUrb(PVOID context, PURB urb);
  static NTSTATUS QueryBusInformation(PVOID context, ULONG level, PVOID buffer, PULONG length, PULONG actual);
  static BOOLEAN IsDeviceHighSpeed(PVOID context);

  qm::win::VirtualClock& clock_;
  int observer_ = 0;

  mutable std::mutex mutex_;
  SimulatedUacDevice* device_ = nullptr;
  bool portConnected_ = true;
  bool reconnectAfterCycle_ = false;
  NTSTATUS portStatusFailure_ = STATUS_SUCCESS;
  ULONG portStatusFailures_ = 0;
  NTSTATUS idleFailure_ = STATUS_SUCCESS;
  std::vector<EndpointFault> faults_;
  BusCounters counters_;

  // Time: frames before processedFrames_ have run; startMs_ is the clock's time of frame base_.
  int64_t startMs_ = 0;
  ULONG base_ = 0;
  uint64_t processedFrames_ = 0;
  bool processing_ = false;
  uint64_t currentUf_ = 0;  // the microframe being run, while processing_

  // Configuration.
  const ConfigurationModel* configuration_ = nullptr;
  USBD_CONFIGURATION_HANDLE configurationHandle_ = nullptr;
  uintptr_t nextHandle_ = 0x1000;
  std::map<USBD_PIPE_HANDLE, std::unique_ptr<Pipe>> pipes_;
  std::map<uint8_t, uint8_t> alternates_;
  uint64_t nextSequence_ = 0;
  std::vector<std::unique_ptr<Held>> held_;  // requests that never complete (until cancelled)
  std::vector<std::pair<uint64_t, UsbRequest*>> finished_;  // one microframe's completions (kept to reuse)

  // Selective suspend.
  UsbRequest* idleRequest_ = nullptr;
  bool idleCalled_ = false;
  std::thread idleThread_;
  std::condition_variable idleWake_;
  std::condition_variable idleSettled_;
  bool idleRunning_ = false;
  std::deque<USB_IDLE_CALLBACK_INFO> idleCalls_;
  bool stopping_ = false;
};

}  // namespace qm::usb
