/*
 * Simulates the USB bus beneath a driver. Requests arrive through Submit as internal IOCTLs; URBs
 * become setup packets for the SimulatedUacDevice or are queued on per-pipe lists, and a virtual
 * clock drives RunFrames, which moves isochronous, bulk and interrupt data one microframe at a
 * time. All bus state sits behind mutex_: each path collects finished requests in a done list and
 * runs their completions only after the lock is released, so a completion may resubmit. Control,
 * pipe and port requests finish inside Submit unless a fault holds them, while data transfers and
 * idle notifications stay pending until frames, Resume, Cancel or a disconnect end them. Endpoint
 * faults, port status failures and held requests let tests inject stalls, short data, lost
 * completions and disconnects.
 */
#include "platform/usb/simulated_bus.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "platform/kernel/irql.h"
#include "platform/kernel/sync.h"
#include "platform/usb/audio_timing.h"
#include "platform/usb/usbd_lib.h"

namespace qm::usb {
namespace {

// Upper bound on an isochronous URB's NumberOfPackets; QueueIsochronous refuses zero or more than
// this before it reads the packet array.
constexpr ULONG kMaxIsoPackets = 1024;
// What the stack reports as a pipe's largest transfer; like the platform's stack it does not
// enforce it.
constexpr ULONG kStackMaximumTransferSize = 0x400000;
// Caps how many interface records SelectConfiguration reads from one URB, on top of the
// configuration's bNumInterfaces.
constexpr size_t kMaxInterfacesPerSelect = 32;

// Maps the transfer-type bits of an endpoint's bmAttributes to a pipe type; control is what
// remains.
USBD_PIPE_TYPE PipeType(uint8_t bmAttributes) {
  switch (bmAttributes & USB_ENDPOINT_TYPE_MASK) {
    case USB_ENDPOINT_TYPE_ISOCHRONOUS: return UsbdPipeTypeIsochronous;
    case USB_ENDPOINT_TYPE_BULK: return UsbdPipeTypeBulk;
    case USB_ENDPOINT_TYPE_INTERRUPT: return UsbdPipeTypeInterrupt;
    default: return UsbdPipeTypeControl;
  }
}

// wLength is 16 bits, so a longer buffer length is clamped rather than wrapped, e.g. 70000 becomes
// 65535 instead of 4464.
USB_DEFAULT_PIPE_SETUP_PACKET Setup(UCHAR requestType, UCHAR request, USHORT value, USHORT index, ULONG length) {
  return {requestType, request, value, index, static_cast<USHORT>(std::min<ULONG>(length, 0xFFFF))};
}

// bmRequestType's recipient for the URB functions that address one.
std::optional<UCHAR> Recipient(USHORT function) {
  // Any other function yields nullopt; the callers below dereference the result only inside case
  // labels drawn from this list.
  switch (function) {
    case URB_FUNCTION_VENDOR_DEVICE:
    case URB_FUNCTION_CLASS_DEVICE:
    case URB_FUNCTION_GET_STATUS_FROM_DEVICE:
    case URB_FUNCTION_SET_FEATURE_TO_DEVICE:
    case URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE: return USB_REQUEST_RECIPIENT_DEVICE;
    case URB_FUNCTION_VENDOR_INTERFACE:
    case URB_FUNCTION_CLASS_INTERFACE:
    case URB_FUNCTION_GET_STATUS_FROM_INTERFACE:
    case URB_FUNCTION_SET_FEATURE_TO_INTERFACE:
    case URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE: return USB_REQUEST_RECIPIENT_INTERFACE;
    case URB_FUNCTION_VENDOR_ENDPOINT:
    case URB_FUNCTION_CLASS_ENDPOINT:
    case URB_FUNCTION_GET_STATUS_FROM_ENDPOINT:
    case URB_FUNCTION_SET_FEATURE_TO_ENDPOINT:
    case URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT: return USB_REQUEST_RECIPIENT_ENDPOINT;
    case URB_FUNCTION_VENDOR_OTHER:
    case URB_FUNCTION_CLASS_OTHER:
    case URB_FUNCTION_GET_STATUS_FROM_OTHER: return USB_REQUEST_RECIPIENT_OTHER;
    default: return std::nullopt;
  }
}

}  // namespace

// One queued data transfer. sequence comes from nextSequence_ at queueing and orders completions
// that fall in the same microframe across pipes; firstUf and next let ProcessMicroframe resume an
// isochronous transfer packet by packet.
struct SimulatedBus::Transfer {
  UsbRequest* request = nullptr;
  PURB urb = nullptr;
  uint64_t sequence = 0;
  uint64_t firstUf = 0;  // isochronous: the first packet's microframe
  ULONG next = 0;        // isochronous: the next packet to run
};

// An open endpoint, keyed in pipes_ by its handle. intervalUf is the service period in microframes
// and maxBytes what may move per service; only the front of queue is serviced, and transfers keep
// submission order.
struct SimulatedBus::Pipe {
  USBD_PIPE_HANDLE handle = nullptr;
  uint8_t interfaceNumber = 0;
  EndpointModel endpoint;
  USBD_PIPE_TYPE type = UsbdPipeTypeControl;
  uint32_t intervalUf = 1;
  uint32_t maxBytes = 0;
  // Set by a stall fault on a bulk or interrupt pipe; cleared by reset or clear-stall URBs and by
  // a port reset.
  bool halted = false;
  // With nextSlotUf, records where the last isochronous transfer ended so an ASAP transfer can
  // follow without a gap; pipe and port resets clear it.
  bool hasSlot = false;
  uint64_t nextSlotUf = 0;  // where an as-soon-as-possible transfer continues
  std::deque<Transfer> queue;
};

// A request parked by a kNeverComplete fault. It completes only through Cancel, an abort of its
// pipe (data transfers only) or FailEverything.
struct SimulatedBus::Held {
  UsbRequest* request = nullptr;
  PURB urb = nullptr;
};

// startMs_ anchors frame 0 at construction: RunFrames counts one frame per clock millisecond
// elapsed since then, and the observer runs frames whenever the clock moves.
SimulatedBus::SimulatedBus(qm::win::VirtualClock& clock) : clock_(clock) {
  startMs_ = clock_.Now().count();
  observer_ = clock_.AddObserver([this](qm::win::Milliseconds) { OnClock(); });
  idleThread_ = std::thread([this] { IdleThread(); });
}

SimulatedBus::~SimulatedBus() {
  // The observer goes first so no frame processing starts during teardown; stopping_ is set under
  // the mutex so the idle thread's wait predicate cannot miss it, and that thread exits even with
  // callbacks still queued.
  clock_.RemoveObserver(observer_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  idleWake_.notify_all();
  idleThread_.join();
}

// Attaches a device in the unconfigured state with the port reported connected; pipes and
// alternate settings are forgotten, so every handle issued before becomes invalid.
void SimulatedBus::Plug(SimulatedUacDevice& device) {
  std::lock_guard<std::mutex> lock(mutex_);
  device_ = &device;
  portConnected_ = true;
  configuration_ = nullptr;
  pipes_.clear();
  alternates_.clear();
}

// Every pending request completes with device-not-connected, at dispatch level and after the lock
// is released; later URBs fail at once with USBD_STATUS_DEVICE_GONE.
void SimulatedBus::Unplug() {
  std::vector<UsbRequest*> done;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    FailEverything(done, STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE);
    device_ = nullptr;
  }
  Complete(done, true);
}

bool SimulatedBus::IsPlugged() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return device_ != nullptr;
}

void SimulatedBus::SetFrameNumberBase(ULONG base) {
  std::lock_guard<std::mutex> lock(mutex_);
  base_ = base;
}

// Caller holds mutex_. Inside a frame being run this is the frame holding the current microframe,
// otherwise the count of frames fully processed. base_ is added and the sum wraps at 32 bits, e.g.
// base 0xFFFFFFFE plus 3 frames gives 1.
ULONG SimulatedBus::FrameNow() const {
  uint64_t frame = processing_ ? currentUf_ / kMicroframesPerFrame : processedFrames_;
  return static_cast<ULONG>(base_ + frame);
}

ULONG SimulatedBus::CurrentFrame() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return FrameNow();
}

BusCounters SimulatedBus::Counters() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return counters_;
}

size_t SimulatedBus::PendingCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Counts held requests, the outstanding idle request and queued transfers on every pipe;
  // completed requests are not included.
  size_t n = held_.size() + (idleRequest_ ? 1 : 0);
  for (const auto& [handle, pipe] : pipes_) n += pipe->queue.size();
  return n;
}

// --- Faults ---

void SimulatedBus::AddFault(EndpointFault fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.push_back(fault);
}

void SimulatedBus::ClearFaults() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Besides dropping faults, puts the port and idle settings back: port connected, no port status
  // failures, idle requests accepted. reconnectAfterCycle_ is left as it is.
  faults_.clear();
  portConnected_ = true;
  portStatusFailures_ = 0;
  idleFailure_ = STATUS_SUCCESS;
}

void SimulatedBus::SetPortConnected(bool connected) {
  std::lock_guard<std::mutex> lock(mutex_);
  portConnected_ = connected;
}

void SimulatedBus::FailPortStatus(NTSTATUS status, ULONG count) {
  // The next count port status queries complete with status instead of reporting the port; a count
  // of 0 turns this off.
  std::lock_guard<std::mutex> lock(mutex_);
  portStatusFailure_ = status;
  portStatusFailures_ = count;
}

void SimulatedBus::SetReconnectAfterCycle(bool reconnect) {
  std::lock_guard<std::mutex> lock(mutex_);
  reconnectAfterCycle_ = reconnect;
}

void SimulatedBus::FailIdleRequests(NTSTATUS status) {
  // Until set back to STATUS_SUCCESS (ClearFaults does this), each idle notification completes at
  // once with status.
  std::lock_guard<std::mutex> lock(mutex_);
  idleFailure_ = status;
}

EndpointFault* SimulatedBus::TakeFault(UCHAR endpointAddress, EndpointFault::Kind kind) {
  // Returns the first matching fault without consuming it; the pointer is valid only while faults_
  // is unchanged, so each caller consumes it before taking another.
  for (EndpointFault& f : faults_)
    if (f.endpointAddress == endpointAddress && f.kind == kind) return &f;
  return nullptr;
}

bool SimulatedBus::HasFault(UCHAR endpointAddress, EndpointFault::Kind kind) const {
  return std::any_of(faults_.begin(), faults_.end(),
                     [&](const EndpointFault& f) { return f.endpointAddress == endpointAddress && f.kind == kind; });
}

void SimulatedBus::ConsumeFault(EndpointFault* fault) {
  // Decrements the fault's count and erases it at zero. A fault added with count 0 returns here
  // before any erase, so it applies to every matching operation.
  if (!fault || fault->count == 0) return;
  if (--fault->count == 0) faults_.erase(faults_.begin() + (fault - faults_.data()));
}

// --- Completion ---

void SimulatedBus::Complete(std::vector<UsbRequest*>& done, bool raise) {
  // Runs each completion, raising to DISPATCH_LEVEL around it when raise is set. Callers release
  // mutex_ first, since a completion may call Submit or Cancel, which lock it.
  for (UsbRequest* r : done) {
    KIRQL old = 0;
    if (raise) KeRaiseIrql(DISPATCH_LEVEL, &old);
    if (r->completion) r->completion(*r, r->context);
    if (raise) KeLowerIrql(old);
  }
  done.clear();
}

NTSTATUS SimulatedBus::Finish(UsbRequest& request, PURB urb, USBD_STATUS usbd, std::vector<UsbRequest*>& done) {
  // Records the outcome in both the URB and the request and queues the request for completion;
  // returning the NT status lets each URB path end with a single return.
  if (urb) urb->UrbHeader.Status = usbd;
  request.status = UsbdStatusToNtStatus(usbd);
  done.push_back(&request);
  return request.status;
}

// Requests completed here go on done and complete after the lock is dropped; pending ones are
// owned by a pipe queue, held_ or idleRequest_ until something finishes them.
NTSTATUS SimulatedBus::Submit(UsbRequest& request) {
  std::vector<UsbRequest*> done;
  NTSTATUS status;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set first so a request left queued reads as pending; every completing path overwrites it.
    request.status = STATUS_PENDING;
    auto completeWith = [&](NTSTATUS s) {
      request.status = s;
      done.push_back(&request);
      return s;
    };
    switch (request.ioControlCode) {
      case IOCTL_INTERNAL_USB_SUBMIT_URB:
        status = SubmitUrb(request, done);
        break;
      case IOCTL_INTERNAL_USB_GET_PORT_STATUS: {
        ++counters_.portStatusQueries;
        auto* portStatus = static_cast<PULONG>(request.argument1);
        if (!portStatus) {
          status = completeWith(STATUS_INVALID_PARAMETER);
        } else if (portStatusFailures_ > 0) {
          // portStatusFailures_ counts down, and each query it covers fails without reporting the
          // port.
          --portStatusFailures_;
          status = completeWith(portStatusFailure_);
        } else {
          *portStatus = device_ && portConnected_ ? USBD_PORT_ENABLED | USBD_PORT_CONNECTED : 0;
          status = completeWith(STATUS_SUCCESS);
        }
        break;
      }
      case IOCTL_INTERNAL_USB_RESET_PORT: {
        // Reset keeps the pipes and their handles but cancels every queued transfer and clears
        // halt and ASAP state; held requests stay held. The device is then reset and given back
        // the selected configuration and settings.
        ++counters_.resets;
        if (!device_) {
          status = completeWith(STATUS_DEVICE_NOT_CONNECTED);
          break;
        }
        for (auto& [handle, pipe] : pipes_) {
          for (Transfer& t : pipe->queue) Finish(*t.request, t.urb, USBD_STATUS_CANCELED, done);
          pipe->queue.clear();
          pipe->halted = false;
          pipe->hasSlot = false;
        }
        device_->Reset();
        // The stack puts the configuration and the selected settings back.
        if (configuration_) {
          device_->HandleControl(Setup(0, USB_REQUEST_SET_CONFIGURATION, configuration_->bConfigurationValue, 0, 0), {},
                                 FrameNow());
          // Alternate 0 needs no request: SET_CONFIGURATION already selects it.
          for (auto [number, alternate] : alternates_)
            if (alternate)
              device_->HandleControl(
                  Setup(USB_REQUEST_RECIPIENT_INTERFACE, USB_REQUEST_SET_INTERFACE, alternate, number, 0), {}, FrameNow());
        }
        status = completeWith(STATUS_SUCCESS);
        break;
      }
      case IOCTL_INTERNAL_USB_CYCLE_PORT: {
        // Cycling drops the device like an unplug: pending requests fail with device-not-connected
        // and the configuration is forgotten. With reconnectAfterCycle_ the same device returns
        // reset and unconfigured; otherwise device_ stays null until Plug.
        ++counters_.cycles;
        SimulatedUacDevice* device = device_;
        FailEverything(done, STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE);
        device_ = nullptr;
        if (device && reconnectAfterCycle_) {
          device->Reset();
          device_ = device;
        }
        status = completeWith(STATUS_SUCCESS);
        break;
      }
      case IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION: {
        // Only one idle notification may be outstanding; a second gets STATUS_DEVICE_BUSY. An
        // accepted one queues its callback for the idle thread and stays pending until Resume,
        // Cancel or a disconnect completes it.
        ++counters_.idleRequests;
        auto* info = static_cast<PUSB_IDLE_CALLBACK_INFO>(request.argument1);
        if (!info || !info->IdleCallback) status = completeWith(STATUS_INVALID_PARAMETER);
        else if (!device_) status = completeWith(STATUS_DEVICE_NOT_CONNECTED);
        else if (idleRequest_) status = completeWith(STATUS_DEVICE_BUSY);
        else if (idleFailure_ != STATUS_SUCCESS) status = completeWith(idleFailure_);
        else {
          idleRequest_ = &request;
          idleCalled_ = true;
          idleCalls_.push_back(*info);
          idleWake_.notify_all();
          status = STATUS_PENDING;
        }
        break;
      }
      default:
        status = completeWith(STATUS_INVALID_DEVICE_REQUEST);
        break;
    }
  }
  // Requests that complete at once complete at the caller's level; others that this one ended
  // (an abort) at dispatch level, as from the controller.
  for (UsbRequest* r : done) {
    // Each request gets its own list so only the submitted request completes without raising,
    // while the order of done is kept.
    std::vector<UsbRequest*> one{r};
    Complete(one, r != &request);
  }
  return status;
}

// Looks for the request in the pipe queues, then among held requests, then as the idle request,
// and completes it as cancelled at dispatch level. A request already completed or never submitted
// yields FALSE.
BOOLEAN SimulatedBus::Cancel(UsbRequest& request) {
  std::vector<UsbRequest*> done;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    for (auto& [handle, pipe] : pipes_) {
      for (auto it = pipe->queue.begin(); it != pipe->queue.end(); ++it) {
        if (it->request != &request) continue;
        Finish(request, it->urb, USBD_STATUS_CANCELED, done);
        pipe->queue.erase(it);
        break;
      }
    }
    // The done.empty() test skips this search when a pipe queue already had the request.
    for (auto it = held_.begin(); done.empty() && it != held_.end(); ++it) {
      if ((*it)->request != &request) continue;
      Finish(request, (*it)->urb, USBD_STATUS_CANCELED, done);
      held_.erase(it);
      break;
    }
    // Cancelling the idle request also drops a callback not yet started and waits for a running
    // one to return.
    if (done.empty() && idleRequest_ == &request) {
      idleRequest_ = nullptr;
      request.status = STATUS_CANCELLED;
      done.push_back(&request);
      SettleIdleCallback(lock);
    }
    if (!done.empty()) ++counters_.cancels;
  }
  bool found = !done.empty();
  Complete(done, true);
  return found;
}

// Finish writes the USBD status into the URB, then the request status is overwritten with the NT
// status: an unplug leaves USBD_STATUS_DEVICE_GONE in the URB and STATUS_DEVICE_NOT_CONNECTED in
// the request. Clearing pipes_ invalidates every old pipe handle.
void SimulatedBus::FailEverything(std::vector<UsbRequest*>& done, NTSTATUS status, USBD_STATUS usbd) {
  for (auto& [handle, pipe] : pipes_)
    for (Transfer& t : pipe->queue) {
      Finish(*t.request, t.urb, usbd, done);
      t.request->status = status;
    }
  pipes_.clear();
  for (auto& h : held_) {
    Finish(*h->request, h->urb, usbd, done);
    h->request->status = status;
  }
  held_.clear();
  if (idleRequest_) {
    idleRequest_->status = status;
    done.push_back(idleRequest_);
    idleRequest_ = nullptr;
  }
  configuration_ = nullptr;
  alternates_.clear();
}

// --- Selective suspend ---

void SimulatedBus::IdleThread() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // Runs queued idle callbacks one at a time with mutex_ released during the call, so the
    // callback can submit to this bus; idleRunning_ brackets the call for SettleIdleCallback.
    idleWake_.wait(lock, [&] { return stopping_ || !idleCalls_.empty(); });
    if (stopping_) return;
    USB_IDLE_CALLBACK_INFO call = idleCalls_.front();
    idleCalls_.pop_front();
    ++counters_.idleCallbacks;
    idleRunning_ = true;
    lock.unlock();
    call.IdleCallback(call.IdleContext);
    lock.lock();
    idleRunning_ = false;
    idleSettled_.notify_all();
  }
}

// Drops callbacks not yet started and waits for one in progress. On the idle thread itself it
// cannot wait for its own callback, so it only clears the queue.
void SimulatedBus::SettleIdleCallback(std::unique_lock<std::mutex>& lock) {
  idleCalls_.clear();
  if (std::this_thread::get_id() == idleThread_.get_id()) return;
  idleSettled_.wait(lock, [&] { return !idleRunning_; });
}

// Ends selective suspend: once any running callback has returned, the outstanding idle request
// completes with STATUS_SUCCESS.
void SimulatedBus::Resume() {
  std::vector<UsbRequest*> done;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    SettleIdleCallback(lock);
    if (idleRequest_) {
      idleRequest_->status = STATUS_SUCCESS;
      done.push_back(idleRequest_);
      idleRequest_ = nullptr;
    }
  }
  Complete(done, true);
}

bool SimulatedBus::IdleCallbackPending() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return idleRequest_ != nullptr;
}

// --- URBs ---

SimulatedBus::Pipe* SimulatedBus::FindPipe(USBD_PIPE_HANDLE handle) {
  // Handles closed by a reselection, an unconfigure or a disconnect give null.
  auto it = pipes_.find(handle);
  return it == pipes_.end() ? nullptr : it->second.get();
}

NTSTATUS SimulatedBus::SubmitUrb(UsbRequest& request, std::vector<UsbRequest*>& done) {
  auto* urb = static_cast<PURB>(request.argument1);
  // With no URB there is no header to take a USBD status, so only the request status is set.
  if (!urb) {
    request.status = STATUS_INVALID_PARAMETER;
    done.push_back(&request);
    return request.status;
  }
  ++counters_.urbs;
  // Without a device every URB fails immediately, selections included.
  if (!device_) return Finish(request, urb, USBD_STATUS_DEVICE_GONE, done);
  urb->UrbHeader.Status = USBD_STATUS_PENDING;
  USHORT function = urb->UrbHeader.Function;
  switch (function) {
    case URB_FUNCTION_SELECT_CONFIGURATION: return SelectConfiguration(request, urb, done);
    case URB_FUNCTION_SELECT_INTERFACE: return SelectInterface(request, urb, done);
    case URB_FUNCTION_ABORT_PIPE:
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
    case URB_FUNCTION_SYNC_RESET_PIPE:
    case URB_FUNCTION_SYNC_CLEAR_STALL: {
      Pipe* pipe = FindPipe(urb->UrbPipeRequest.PipeHandle);
      if (!pipe) return Finish(request, urb, USBD_STATUS_INVALID_PIPE_HANDLE, done);
      // Abort completes the pipe's queued transfers and any held isochronous or bulk/interrupt
      // request on it as cancelled, then succeeds itself. Held control transfers are not tied to a
      // pipe and stay held.
      if (function == URB_FUNCTION_ABORT_PIPE) {
        for (Transfer& t : pipe->queue) Finish(*t.request, t.urb, USBD_STATUS_CANCELED, done);
        pipe->queue.clear();
        for (auto it = held_.begin(); it != held_.end();) {
          auto* held = (*it)->urb;
          // PipeHandle is read through the bulk layout for both transfer kinds; both URB
          // structures place it right after the header.
          bool onPipe = held && (held->UrbHeader.Function == URB_FUNCTION_ISOCH_TRANSFER ||
                                 held->UrbHeader.Function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) &&
                        held->UrbBulkOrInterruptTransfer.PipeHandle == pipe->handle;
          if (onPipe) {
            Finish(*(*it)->request, held, USBD_STATUS_CANCELED, done);
            it = held_.erase(it);
          } else {
            ++it;
          }
        }
      } else {
        // The resets clear halt and the ASAP slot but leave queued transfers in place; only the
        // two clear-stall forms also send CLEAR_FEATURE(ENDPOINT_HALT) to the device.
        pipe->halted = false;
        pipe->hasSlot = false;
        if (function != URB_FUNCTION_SYNC_RESET_PIPE)
          device_->HandleControl(Setup(USB_REQUEST_RECIPIENT_ENDPOINT, USB_REQUEST_CLEAR_FEATURE,
                                       USB_FEATURE_ENDPOINT_STALL, pipe->endpoint.bEndpointAddress, 0),
                                 {}, FrameNow());
      }
      return Finish(request, urb, USBD_STATUS_SUCCESS, done);
    }
    case URB_FUNCTION_GET_CURRENT_FRAME_NUMBER:
      // Includes base_, so a value set by SetFrameNumberBase shows up here.
      urb->UrbGetCurrentFrameNumber.FrameNumber = FrameNow();
      return Finish(request, urb, USBD_STATUS_SUCCESS, done);
    case URB_FUNCTION_CONTROL_TRANSFER: {
      auto& r = urb->UrbControlTransfer;
      USB_DEFAULT_PIPE_SETUP_PACKET setup;
      std::memcpy(&setup, r.SetupPacket, sizeof setup);
      // The device never sees more than the buffer holds: a setup asking for 255 bytes with a
      // 64-byte buffer goes out with wLength 64.
      setup.wLength = static_cast<USHORT>(std::min<ULONG>(r.TransferBufferLength, setup.wLength));
      return ControlTransfer(request, urb, setup, r.TransferBuffer, r.TransferBufferLength, done);
    }
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT: {
      auto& r = urb->UrbControlDescriptorRequest;
      // wValue carries the type in its high byte and the index in its low byte, e.g. type 3 with
      // index 2 gives 0x0302; the language ID goes in wIndex.
      auto setup = Setup(USB_REQUEST_DIRECTION_IN | *Recipient(function), USB_REQUEST_GET_DESCRIPTOR,
                         static_cast<USHORT>(r.DescriptorType << 8 | r.Index), r.LanguageId, r.TransferBufferLength);
      return ControlTransfer(request, urb, setup, r.TransferBuffer, r.TransferBufferLength, done);
    }
    case URB_FUNCTION_GET_STATUS_FROM_DEVICE:
    case URB_FUNCTION_GET_STATUS_FROM_INTERFACE:
    case URB_FUNCTION_GET_STATUS_FROM_ENDPOINT:
    case URB_FUNCTION_GET_STATUS_FROM_OTHER: {
      auto& r = urb->UrbControlGetStatusRequest;
      auto setup = Setup(USB_REQUEST_DIRECTION_IN | *Recipient(function), USB_REQUEST_GET_STATUS, 0, r.Index,
                         r.TransferBufferLength);
      return ControlTransfer(request, urb, setup, r.TransferBuffer, r.TransferBufferLength, done);
    }
    case URB_FUNCTION_SET_FEATURE_TO_DEVICE:
    case URB_FUNCTION_SET_FEATURE_TO_INTERFACE:
    case URB_FUNCTION_SET_FEATURE_TO_ENDPOINT:
    case URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE:
    case URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE:
    case URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT: {
      auto& r = urb->UrbControlFeatureRequest;
      // Relies on the set-feature function codes being numbered below the clear-feature ones.
      bool set = function <= URB_FUNCTION_SET_FEATURE_TO_ENDPOINT;
      auto setup = Setup(*Recipient(function), set ? USB_REQUEST_SET_FEATURE : USB_REQUEST_CLEAR_FEATURE,
                         r.FeatureSelector, r.Index, 0);
      // Feature requests move no data, but ControlTransfer still needs a length it can write.
      ULONG none = 0;
      return ControlTransfer(request, urb, setup, nullptr, none, done);
    }
    case URB_FUNCTION_VENDOR_DEVICE:
    case URB_FUNCTION_VENDOR_INTERFACE:
    case URB_FUNCTION_VENDOR_ENDPOINT:
    case URB_FUNCTION_VENDOR_OTHER:
    case URB_FUNCTION_CLASS_DEVICE:
    case URB_FUNCTION_CLASS_INTERFACE:
    case URB_FUNCTION_CLASS_ENDPOINT:
    case URB_FUNCTION_CLASS_OTHER: {
      auto& r = urb->UrbControlVendorClassRequest;
      bool vendor = function == URB_FUNCTION_VENDOR_DEVICE || function == URB_FUNCTION_VENDOR_INTERFACE ||
                    function == URB_FUNCTION_VENDOR_ENDPOINT || function == URB_FUNCTION_VENDOR_OTHER;
      // Direction comes from the URB's transfer flags, type and recipient from the function code.
      UCHAR type = static_cast<UCHAR>((r.TransferFlags & USBD_TRANSFER_DIRECTION_IN ? USB_REQUEST_DIRECTION_IN : 0) |
                                      (vendor ? USB_REQUEST_TYPE_VENDOR : USB_REQUEST_TYPE_CLASS) | *Recipient(function));
      auto setup = Setup(type, r.Request, r.Value, r.Index, r.TransferBufferLength);
      return ControlTransfer(request, urb, setup, r.TransferBuffer, r.TransferBufferLength, done);
    }
    case URB_FUNCTION_GET_CONFIGURATION:
    case URB_FUNCTION_GET_INTERFACE: {
      auto& r = urb->UrbControlGetStatusRequest;  // the same layout up to the index
      bool config = function == URB_FUNCTION_GET_CONFIGURATION;
      auto setup = Setup(USB_REQUEST_DIRECTION_IN | (config ? USB_REQUEST_RECIPIENT_DEVICE : USB_REQUEST_RECIPIENT_INTERFACE),
                         config ? USB_REQUEST_GET_CONFIGURATION : USB_REQUEST_GET_INTERFACE, 0,
                         config ? 0 : r.Index, r.TransferBufferLength);
      return ControlTransfer(request, urb, setup, r.TransferBuffer, r.TransferBufferLength, done);
    }
    case URB_FUNCTION_ISOCH_TRANSFER:
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER: {
      Pipe* pipe = FindPipe(urb->UrbBulkOrInterruptTransfer.PipeHandle);
      if (!pipe) return Finish(request, urb, USBD_STATUS_INVALID_PIPE_HANDLE, done);
      // Isochronous URBs must target an isochronous pipe and bulk/interrupt URBs a bulk or
      // interrupt pipe; a mismatch is refused before any fault or queueing applies.
      if (function == URB_FUNCTION_ISOCH_TRANSFER) {
        if (pipe->type != UsbdPipeTypeIsochronous) return Finish(request, urb, USBD_STATUS_INVALID_PARAMETER, done);
        return QueueIsochronous(request, urb, *pipe, done);
      }
      if (pipe->type != UsbdPipeTypeBulk && pipe->type != UsbdPipeTypeInterrupt)
        return Finish(request, urb, USBD_STATUS_INVALID_PARAMETER, done);
      return QueueBulkOrInterrupt(request, urb, *pipe, done);
    }
    default:
      return Finish(request, urb, USBD_STATUS_INVALID_URB_FUNCTION, done);
  }
}

// Runs synchronously against the device. Faults on endpoint 0 come first: never-complete parks the
// request, stall fails it with no data. length returns the bytes moved, which the URB paths pass
// as their TransferBufferLength.
NTSTATUS SimulatedBus::ControlTransfer(UsbRequest& request, PURB urb, const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                                       PVOID buffer, ULONG& length, std::vector<UsbRequest*>& done) {
  if (EndpointFault* f = TakeFault(0, EndpointFault::Kind::kNeverComplete)) {
    ConsumeFault(f);
    held_.push_back(std::make_unique<Held>(Held{&request, urb}));
    return STATUS_PENDING;
  }
  if (EndpointFault* f = TakeFault(0, EndpointFault::Kind::kStall)) {
    ConsumeFault(f);
    length = 0;
    return Finish(request, urb, USBD_STATUS_STALL_PID, done);
  }
  // wLength is already limited to the buffer length, so data covers exactly what the device may
  // read or fill.
  if (setup.wLength > 0 && !buffer) return Finish(request, urb, USBD_STATUS_INVALID_PARAMETER, done);
  std::span<uint8_t> data(static_cast<uint8_t*>(buffer), buffer ? setup.wLength : 0);
  std::optional<size_t> moved = device_->HandleControl(setup, data, FrameNow());
  // nullopt from the device means it stalled the request.
  if (!moved) {
    length = 0;
    return Finish(request, urb, USBD_STATUS_STALL_PID, done);
  }
  size_t n = *moved;
  if (setup.bmRequestType & USB_REQUEST_DIRECTION_IN) {
    // Trims only IN results, e.g. 18 bytes moved with a fault value of 8 reports 8.
    if (EndpointFault* f = TakeFault(0, EndpointFault::Kind::kShortData)) {
      n = std::min<size_t>(n, f->value);
      ConsumeFault(f);
    }
  }
  length = static_cast<ULONG>(n);
  return Finish(request, urb, USBD_STATUS_SUCCESS, done);
}

// Fills the interface record and creates one pipe per endpoint of setting. Handles come from
// nextHandle_ stepped by 0x10, so each differs from the last. The caller's MaximumTransferSize is
// kept unless it is 0 or above the stack's limit. Always returns true.
bool SimulatedBus::OpenPipes(PUSBD_INTERFACE_INFORMATION info, const InterfaceModel& setting) {
  info->Class = setting.bInterfaceClass;
  info->SubClass = setting.bInterfaceSubClass;
  info->Protocol = setting.bInterfaceProtocol;
  info->InterfaceHandle = reinterpret_cast<USBD_INTERFACE_HANDLE>(nextHandle_ += 0x10);
  info->NumberOfPipes = static_cast<ULONG>(setting.endpoints.size());
  PUSBD_PIPE_INFORMATION records = info->Pipes;  // NumberOfPipes records follow the header
  UsbSpeed speed = device_->speed();
  for (size_t i = 0; i < setting.endpoints.size(); ++i) {
    const EndpointModel& e = setting.endpoints[i];
    auto pipe = std::make_unique<Pipe>();
    pipe->handle = reinterpret_cast<USBD_PIPE_HANDLE>(nextHandle_ += 0x10);
    pipe->interfaceNumber = setting.bInterfaceNumber;
    pipe->endpoint = e;
    // The pipe keeps its own copy of the endpoint without class descriptors.
    pipe->endpoint.classDescriptors.clear();
    pipe->type = PipeType(e.bmAttributes);
    pipe->intervalUf = ServiceIntervalMicroframes(e.bmAttributes, e.bInterval, speed);
    // maxBytes is what the endpoint may move per service interval; BytesPerInterval is told
    // whether the device runs at high or super speed.
    pipe->maxBytes = e.BytesPerInterval(speed == UsbSpeed::kHigh || speed == UsbSpeed::kSuper);
    records[i].MaximumPacketSize = e.wMaxPacketSize;
    records[i].EndpointAddress = e.bEndpointAddress;
    records[i].Interval = e.bInterval;
    records[i].PipeType = pipe->type;
    records[i].PipeHandle = pipe->handle;
    if (records[i].MaximumTransferSize == 0 || records[i].MaximumTransferSize > kStackMaximumTransferSize)
      records[i].MaximumTransferSize = kStackMaximumTransferSize;
    pipes_[pipe->handle] = std::move(pipe);
  }
  return true;
}

// Removes every pipe of one interface, completing its queued transfers with usbd in the URB and
// status in the request. Held requests on those pipes stay held.
void SimulatedBus::ClosePipes(uint8_t interfaceNumber, std::vector<UsbRequest*>& done, NTSTATUS status,
                              USBD_STATUS usbd) {
  for (auto it = pipes_.begin(); it != pipes_.end();) {
    if (it->second->interfaceNumber != interfaceNumber) {
      ++it;
      continue;
    }
    for (Transfer& t : it->second->queue) {
      Finish(*t.request, t.urb, usbd, done);
      t.request->status = status;
    }
    it = pipes_.erase(it);
  }
}

// Everything is checked before state changes, so a refused or stalled selection leaves the
// previous configuration, pipes and handles as they were.
NTSTATUS SimulatedBus::SelectConfiguration(UsbRequest& request, PURB urb, std::vector<UsbRequest*>& done) {
  auto& r = urb->UrbSelectConfiguration;
  if (urb->UrbHeader.Length < offsetof(_URB_SELECT_CONFIGURATION, Interface))
    return Finish(request, urb, USBD_STATUS_INVALID_PARAMETER, done);
  // A null descriptor unconfigures: pipes of the current configuration's interfaces close as
  // cancelled and the device gets SET_CONFIGURATION 0.
  if (!r.ConfigurationDescriptor) {
    for (uint8_t number : std::vector<uint8_t>(configuration_ ? configuration_->InterfaceNumbers() : std::vector<uint8_t>{}))
      ClosePipes(number, done, STATUS_CANCELLED, USBD_STATUS_CANCELED);
    device_->HandleControl(Setup(0, USB_REQUEST_SET_CONFIGURATION, 0, 0, 0), {}, FrameNow());
    configuration_ = nullptr;
    alternates_.clear();
    return Finish(request, urb, USBD_STATUS_SUCCESS, done);
  }
  const ConfigurationModel* config = device_->FindConfiguration(r.ConfigurationDescriptor->bConfigurationValue);
  if (!config) return Finish(request, urb, USBD_STATUS_INVALID_PARAMETER, done);
  // The interface records, each Length bytes, up to the URB's end.
  std::vector<std::pair<PUSBD_INTERFACE_INFORMATION, const InterfaceModel*>> records;
  // Records start at the Interface member and are walked by their own Length fields.
  auto* p = reinterpret_cast<uint8_t*>(&r.Interface);
  auto* end = reinterpret_cast<uint8_t*>(urb) + urb->UrbHeader.Length;
  // Reading stops when fewer bytes remain than a record header or enough records were read: with
  // bNumInterfaces 2 and three records in the URB, only the first two are used.
  while (end - p >= static_cast<ptrdiff_t>(offsetof(USBD_INTERFACE_INFORMATION, Pipes)) &&
         records.size() < std::min<size_t>(config->bNumInterfaces, kMaxInterfacesPerSelect)) {
    auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(p);
    const InterfaceModel* setting = config->Find(info->InterfaceNumber, info->AlternateSetting);
    // Each record must name a setting of this configuration, be at least the size for that
    // setting's pipes and lie within the URB.
    if (!setting || info->Length < GET_USBD_INTERFACE_SIZE(static_cast<ULONG>(setting->endpoints.size())) ||
        info->Length > end - p)
      return Finish(request, urb, USBD_STATUS_INVALID_PARAMETER, done);
    records.push_back({info, setting});
    p += info->Length;
  }
  if (records.empty()) return Finish(request, urb, USBD_STATUS_INVALID_PARAMETER, done);
  // The device gets SET_CONFIGURATION before any bus state changes; a stall fails the URB.
  if (!device_->HandleControl(Setup(0, USB_REQUEST_SET_CONFIGURATION, config->bConfigurationValue, 0, 0), {}, FrameNow()))
    return Finish(request, urb, USBD_STATUS_STALL_PID, done);
  // Queued transfers on all old pipes complete as cancelled, including pipes of interfaces the new
  // records do not mention.
  for (auto& [handle, pipe] : pipes_)
    for (Transfer& t : pipe->queue) Finish(*t.request, t.urb, USBD_STATUS_CANCELED, done);
  pipes_.clear();
  alternates_.clear();
  configuration_ = config;
  // A fresh handle on each successful selection makes SelectInterface refuse handles from earlier
  // ones.
  configurationHandle_ = reinterpret_cast<USBD_CONFIGURATION_HANDLE>(nextHandle_ += 0x10);
  for (auto [info, setting] : records) {
    // SET_CONFIGURATION leaves every interface at alternate 0, so only nonzero alternates need
    // SET_INTERFACE.
    if (setting->bAlternateSetting != 0)
      device_->HandleControl(Setup(USB_REQUEST_RECIPIENT_INTERFACE, USB_REQUEST_SET_INTERFACE,
                                   setting->bAlternateSetting, setting->bInterfaceNumber, 0),
                             {}, FrameNow());
    OpenPipes(info, *setting);
    alternates_[setting->bInterfaceNumber] = setting->bAlternateSetting;
  }
  r.ConfigurationHandle = configurationHandle_;
  return Finish(request, urb, USBD_STATUS_SUCCESS, done);
}

NTSTATUS SimulatedBus::SelectInterface(UsbRequest& request, PURB urb, std::vector<UsbRequest*>& done) {
  auto& r = urb->UrbSelectInterface;
  constexpr size_t kHeader = offsetof(_URB_SELECT_INTERFACE, Interface);
  // Needs a configuration and the handle from the latest selection; the interface record's Length
  // must fit in the URB after the header.
  if (!configuration_ || r.ConfigurationHandle != configurationHandle_ ||
      urb->UrbHeader.Length < kHeader + offsetof(USBD_INTERFACE_INFORMATION, Pipes) ||
      r.Interface.Length > urb->UrbHeader.Length - kHeader)
    return Finish(request, urb, USBD_STATUS_INVALID_PARAMETER, done);
  const InterfaceModel* setting = configuration_->Find(r.Interface.InterfaceNumber, r.Interface.AlternateSetting);
  if (!setting || r.Interface.Length < GET_USBD_INTERFACE_SIZE(static_cast<ULONG>(setting->endpoints.size())))
    return Finish(request, urb, USBD_STATUS_INVALID_PARAMETER, done);
  // The device gets SET_INTERFACE before the old pipes close, so a stall leaves the interface's
  // pipes and handles in place.
  if (!device_->HandleControl(Setup(USB_REQUEST_RECIPIENT_INTERFACE, USB_REQUEST_SET_INTERFACE,
                                    setting->bAlternateSetting, setting->bInterfaceNumber, 0),
                              {}, FrameNow()))
    return Finish(request, urb, USBD_STATUS_STALL_PID, done);
  // Queued transfers on the interface's old pipes complete as cancelled and their handles become
  // invalid.
  ClosePipes(setting->bInterfaceNumber, done, STATUS_CANCELLED, USBD_STATUS_CANCELED);
  OpenPipes(&r.Interface, *setting);
  alternates_[setting->bInterfaceNumber] = setting->bAlternateSetting;
  return Finish(request, urb, USBD_STATUS_SUCCESS, done);
}

// Validates the packet layout, picks the start microframe, marks packets whose slot has already
// passed as late, then queues the transfer for ProcessMicroframe. The pipe's ASAP slot advances
// even when every packet is late or a fault holds the request.
NTSTATUS SimulatedBus::QueueIsochronous(UsbRequest& request, PURB urb, Pipe& pipe, std::vector<UsbRequest*>& done) {
  auto& t = urb->UrbIsochronousTransfer;
  ULONG n = t.NumberOfPackets;
  if (n == 0 || n > kMaxIsoPackets || urb->UrbHeader.Length < GET_ISO_URB_SIZE(n) ||
      (t.TransferBufferLength > 0 && !t.TransferBuffer))
    return Finish(request, urb, USBD_STATUS_INVALID_PARAMETER, done);
  PUSBD_ISO_PACKET_DESCRIPTOR packets = t.IsoPacket;  // NumberOfPackets records
  for (ULONG k = 0; k < n; ++k) {
    // Packet k spans from its Offset to the next packet's Offset, the last to the buffer's end;
    // offsets 0, 192 and 384 in a 576-byte buffer give three 192-byte packets. Offsets must not
    // decrease or pass the buffer.
    ULONG end = k + 1 < n ? packets[k + 1].Offset : t.TransferBufferLength;
    if (packets[k].Offset > end || end > t.TransferBufferLength)
      return Finish(request, urb, USBD_STATUS_INVALID_PARAMETER, done);
    // An OUT packet may not exceed what the endpoint moves per interval; IN packets may be larger
    // and are filled only up to maxBytes.
    if (!pipe.endpoint.in() && end - packets[k].Offset > pipe.maxBytes)
      return Finish(request, urb, USBD_STATUS_INVALID_PARAMETER, done);
  }
  UCHAR address = pipe.endpoint.bEndpointAddress;
  // A stall fault fails the transfer at once; unlike bulk pipes, the isochronous pipe is not
  // halted.
  if (EndpointFault* f = TakeFault(address, EndpointFault::Kind::kStall)) {
    ConsumeFault(f);
    return Finish(request, urb, USBD_STATUS_STALL_PID, done);
  }
  ULONG now = FrameNow();
  uint64_t nowIndex = now - base_;
  // earliest is the first microframe of the next frame, so nothing is scheduled in the frame
  // already current.
  uint64_t earliest = (nowIndex + 1) * kMicroframesPerFrame;
  uint64_t start;
  if (t.TransferFlags & USBD_START_ISO_TRANSFER_ASAP) {
    // ASAP continues where the pipe's last transfer ended if that is still ahead, else starts at
    // the next frame.
    start = pipe.hasSlot && pipe.nextSlotUf >= earliest ? pipe.nextSlotUf : earliest;
  } else {
    // The signed difference absorbs frame number wraparound; start frames more than
    // USBD_ISO_START_FRAME_RANGE away from now are refused.
    auto diff = static_cast<int32_t>(t.StartFrame - now);
    if (diff > static_cast<int32_t>(USBD_ISO_START_FRAME_RANGE) || diff < -static_cast<int32_t>(USBD_ISO_START_FRAME_RANGE))
      return Finish(request, urb, USBD_STATUS_BAD_START_FRAME, done);
    int64_t frameIndex = static_cast<int64_t>(nowIndex) + diff;
    start = frameIndex < 0 ? 0 : static_cast<uint64_t>(frameIndex) * kMicroframesPerFrame;
    if (frameIndex < 0) {  // before the bus started: every packet is late
      start = 0;
      earliest = UINT64_MAX;
    }
  }
  // StartFrame is written back as the frame actually used, counted from base_.
  t.StartFrame = static_cast<ULONG>(base_ + start / kMicroframesPerFrame);
  t.ErrorCount = 0;
  Transfer transfer{&request, urb, nextSequence_++, start, 0};
  for (ULONG k = 0; k < n; ++k) {
    packets[k].Status = USBD_STATUS_PENDING;
    // IN lengths start at 0 and are set as each packet runs.
    if (pipe.endpoint.in()) packets[k].Length = 0;
    // Late packets form a prefix since slots grow with k, and next ends up just past them. With a
    // one-frame interval and StartFrame two frames back, packets for those two frames and the
    // current one are late and the fourth runs in the next frame.
    if (start + static_cast<uint64_t>(k) * pipe.intervalUf < earliest) {
      packets[k].Status = USBD_STATUS_ISO_NA_LATE_USBPORT;
      ++t.ErrorCount;
      transfer.next = k + 1;
    }
  }
  pipe.hasSlot = true;
  pipe.nextSlotUf = start + static_cast<uint64_t>(n) * pipe.intervalUf;
  // When every packet is late the request fails now, without being queued.
  if (t.ErrorCount == n) return Finish(request, urb, USBD_STATUS_ISOCH_REQUEST_FAILED, done);
  if (EndpointFault* f = TakeFault(address, EndpointFault::Kind::kNeverComplete)) {
    ConsumeFault(f);
    held_.push_back(std::make_unique<Held>(Held{&request, urb}));
    return STATUS_PENDING;
  }
  pipe.queue.push_back(transfer);
  return STATUS_PENDING;
}

// A halted pipe refuses new transfers with USBD_STATUS_ENDPOINT_HALTED until a reset or
// clear-stall URB or a port reset; a stall fault halts it.
NTSTATUS SimulatedBus::QueueBulkOrInterrupt(UsbRequest& request, PURB urb, Pipe& pipe, std::vector<UsbRequest*>& done) {
  auto& t = urb->UrbBulkOrInterruptTransfer;
  if (t.TransferBufferLength > 0 && !t.TransferBuffer) return Finish(request, urb, USBD_STATUS_INVALID_PARAMETER, done);
  UCHAR address = pipe.endpoint.bEndpointAddress;
  if (pipe.halted) return Finish(request, urb, USBD_STATUS_ENDPOINT_HALTED, done);
  if (EndpointFault* f = TakeFault(address, EndpointFault::Kind::kStall)) {
    ConsumeFault(f);
    pipe.halted = true;
    return Finish(request, urb, USBD_STATUS_STALL_PID, done);
  }
  if (EndpointFault* f = TakeFault(address, EndpointFault::Kind::kNeverComplete)) {
    ConsumeFault(f);
    held_.push_back(std::make_unique<Held>(Held{&request, urb}));
    return STATUS_PENDING;
  }
  pipe.queue.push_back(Transfer{&request, urb, nextSequence_++, 0, 0});
  return STATUS_PENDING;
}

// --- Time ---

void SimulatedBus::OnClock() { RunFrames(); }

// Runs every frame the clock has reached since construction, one per elapsed millisecond, each as
// kMicroframesPerFrame microframes. The clock is re-read after each frame, so time advanced
// meanwhile is run here too.
void SimulatedBus::RunFrames() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (processing_) return;  // the thread already running frames catches up with the clock
  processing_ = true;
  std::vector<UsbRequest*> done;
  for (;;) {
    // A clock reading before startMs_ counts as 0, so nothing runs.
    auto target = static_cast<uint64_t>(std::max<int64_t>(clock_.Now().count() - startMs_, 0));
    if (processedFrames_ >= target) break;
    uint64_t frame = processedFrames_;
    for (uint32_t i = 0; i < kMicroframesPerFrame; ++i) {
      currentUf_ = frame * kMicroframesPerFrame + i;
      ProcessMicroframe(currentUf_, done);
      if (!done.empty()) {
        // The lock is dropped so completions can call Submit or Cancel; whatever they change is
        // seen by the next microframe.
        lock.unlock();
        Complete(done, true);
        // What the completions set going (a resubmission, a recovery) is done before the next
        // microframe runs, whichever thread does it and however busy the machine is.
        qm::kernel::WaitUntilKernelIdle();
        lock.lock();
      }
    }
    // processedFrames_ advances only after the whole frame, so until then FrameNow reports the
    // frame in progress through currentUf_.
    processedFrames_ = frame + 1;
  }
  processing_ = false;
}

// Services each pipe once and hands finished requests to done in submission order. finished_ is a
// member reused across calls, keeping its capacity.
void SimulatedBus::ProcessMicroframe(uint64_t uf, std::vector<UsbRequest*>& done) {
  if (!device_) return;
  std::vector<std::pair<uint64_t, UsbRequest*>>& finished = finished_;
  finished.clear();
  for (auto& [handle, pipePtr] : pipes_) {
    Pipe& pipe = *pipePtr;
    UCHAR address = pipe.endpoint.bEndpointAddress;
    // An isochronous pipe runs at most one packet per microframe, but when a transfer ends here
    // the next queued one is examined in the same microframe.
    if (pipe.type == UsbdPipeTypeIsochronous) {
      while (!pipe.queue.empty()) {
        Transfer& tr = pipe.queue.front();
        auto& t = tr.urb->UrbIsochronousTransfer;
        PUSBD_ISO_PACKET_DESCRIPTOR packets = t.IsoPacket;
        // Packets whose slot went by while an earlier transfer held the pipe.
        while (tr.next < t.NumberOfPackets && tr.firstUf + static_cast<uint64_t>(tr.next) * pipe.intervalUf < uf) {
          packets[tr.next].Status = USBD_STATUS_ISO_NOT_ACCESSED_LATE;
          ++t.ErrorCount;
          ++tr.next;
        }
        // The packet whose slot is this microframe runs; its slice of the buffer is computed as in
        // QueueIsochronous.
        if (tr.next < t.NumberOfPackets && tr.firstUf + static_cast<uint64_t>(tr.next) * pipe.intervalUf == uf) {
          USBD_ISO_PACKET_DESCRIPTOR& packet = packets[tr.next];
          ULONG end = tr.next + 1 < t.NumberOfPackets ? packets[tr.next + 1].Offset : t.TransferBufferLength;
          auto* base = static_cast<uint8_t*>(t.TransferBuffer);
          std::span<uint8_t> slot(base ? base + packet.Offset : nullptr, base ? end - packet.Offset : 0);
          // A packet-error fault sets the packet's status to the fault's value and moves no data.
          if (EndpointFault* f = TakeFault(address, EndpointFault::Kind::kPacketError)) {
            packet.Status = static_cast<USBD_STATUS>(f->value);
            ++t.ErrorCount;
            ConsumeFault(f);
          } else if (!pipe.endpoint.in()) {
            // OUT packets are handed to the device whole, with the microframe.
            device_->IsoOut(address, slot, uf);
            packet.Status = USBD_STATUS_SUCCESS;
          } else {
            // IN data is capped at maxBytes per packet; a zero-length fault wins over a short-data
            // fault when both are set.
            size_t got = device_->IsoIn(address, slot.subspan(0, std::min<size_t>(slot.size(), pipe.maxBytes)), uf);
            if (EndpointFault* f = TakeFault(address, EndpointFault::Kind::kZeroLength)) {
              got = 0;
              ConsumeFault(f);
            } else if (EndpointFault* s = TakeFault(address, EndpointFault::Kind::kShortData)) {
              got = std::min<size_t>(got, s->value);
              ConsumeFault(s);
            }
            packet.Length = static_cast<ULONG>(got);
            packet.Status = USBD_STATUS_SUCCESS;
          }
          ++tr.next;
        }
        // Packets remain, so later transfers on this pipe wait.
        if (tr.next < t.NumberOfPackets) break;
        // The URB fails only when every packet failed; partial errors still complete with success,
        // and ErrorCount and the packet statuses tell them apart.
        tr.urb->UrbHeader.Status = t.ErrorCount == t.NumberOfPackets ? USBD_STATUS_ISOCH_REQUEST_FAILED : USBD_STATUS_SUCCESS;
        tr.request->status = UsbdStatusToNtStatus(tr.urb->UrbHeader.Status);
        finished.push_back({tr.sequence, tr.request});
        pipe.queue.pop_front();
      }
    } else if (!pipe.queue.empty() && uf % pipe.intervalUf == 0) {
      Transfer& tr = pipe.queue.front();
      auto& t = tr.urb->UrbBulkOrInterruptTransfer;
      USBD_STATUS status = USBD_STATUS_SUCCESS;
      if (pipe.endpoint.in()) {
        std::optional<std::vector<uint8_t>> message = device_->PollIn(address);
        if (!message) continue;  // the device answers NAK: poll again next time
        // Data beyond the buffer is dropped and reported as babble; fewer bytes than the buffer
        // fail as a short transfer unless USBD_SHORT_TRANSFER_OK is set, e.g. a 10-byte message
        // into a 16-byte buffer without it copies 10 bytes and fails. TransferBufferLength becomes
        // the bytes copied.
        size_t n = std::min<size_t>(message->size(), t.TransferBufferLength);
        if (EndpointFault* f = TakeFault(address, EndpointFault::Kind::kShortData)) {
          n = std::min<size_t>(n, f->value);
          ConsumeFault(f);
        }
        if (n) std::memcpy(t.TransferBuffer, message->data(), n);
        if (message->size() > t.TransferBufferLength) status = USBD_STATUS_BABBLE_DETECTED;
        else if (n < t.TransferBufferLength && !(t.TransferFlags & USBD_SHORT_TRANSFER_OK))
          status = USBD_STATUS_ERROR_SHORT_TRANSFER;
        t.TransferBufferLength = static_cast<ULONG>(n);
      }
      // An OUT transfer completes successfully on its service microframe.
      tr.urb->UrbHeader.Status = status;
      tr.request->status = UsbdStatusToNtStatus(status);
      finished.push_back({tr.sequence, tr.request});
      pipe.queue.pop_front();
    }
  }
  // The device hears the microframe's end only after every pipe was serviced.
  device_->EndMicroframe(uf);
  // Sorting by sequence makes completions within one microframe follow submission order across
  // pipes.
  std::sort(finished.begin(), finished.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& f : finished) done.push_back(f.second);
}

// --- The bus interface ---

NTSTATUS SimulatedBus::QueryBusInterface(PVOID interfaceBuffer, USHORT size, USHORT version) {
  // Version 0 callers get the structure up to IsDeviceHighSpeed, version 1 callers all of it; a
  // smaller buffer is refused, and only that many bytes are written.
  constexpr USHORT kVersion0Size = offsetof(USB_BUS_INTERFACE_USBDI_V1, IsDeviceHighSpeed);
  if (!interfaceBuffer || version > USB_BUSIF_USBDI_VERSION_1) return STATUS_NOT_SUPPORTED;
  USHORT needed = version == USB_BUSIF_USBDI_VERSION_1 ? sizeof(USB_BUS_INTERFACE_USBDI_V1) : kVersion0Size;
  if (size < needed) return STATUS_NOT_SUPPORTED;
  USB_BUS_INTERFACE_USBDI_V1 bus{};
  bus.Size = needed;
  bus.Version = version;
  bus.BusContext = this;
  bus.InterfaceReference = &SimulatedBus::Reference;
  bus.InterfaceDereference = &SimulatedBus::Dereference;
  bus.GetUSBDIVersion = &SimulatedBus::GetUsbdiVersion;
  bus.QueryBusTime = &SimulatedBus::QueryBusTime;
  bus.SubmitIsoOutUrb = &SimulatedBus::SubmitIsoOutUrb;
  bus.QueryBusInformation = &SimulatedBus::QueryBusInformation;
  bus.IsDeviceHighSpeed = &SimulatedBus::IsDeviceHighSpeed;
  std::memcpy(interfaceBuffer, &bus, needed);
  // The interface handed out holds a reference, counted in counters_.interfaceReferences until the
  // caller calls InterfaceDereference.
  Reference(this);
  return STATUS_SUCCESS;
}

void SimulatedBus::Reference(PVOID context) {
  auto* bus = static_cast<SimulatedBus*>(context);
  std::lock_guard<std::mutex> lock(bus->mutex_);
  ++bus->counters_.interfaceReferences;
}

void SimulatedBus::Dereference(PVOID context) {
  auto* bus = static_cast<SimulatedBus*>(context);
  std::lock_guard<std::mutex> lock(bus->mutex_);
  --bus->counters_.interfaceReferences;
}

void SimulatedBus::GetUsbdiVersion(PVOID, PUSBD_VERSION_INFORMATION version, PULONG capabilities) {
  USBD_GetUSBDIVersion(version);
  // No capabilities are reported.
  if (capabilities) *capabilities = 0;
}

NTSTATUS SimulatedBus::QueryBusTime(PVOID context, PULONG frame) {
  if (!frame) return STATUS_INVALID_PARAMETER;
  *frame = static_cast<SimulatedBus*>(context)->CurrentFrame();
  return STATUS_SUCCESS;
}

NTSTATUS SimulatedBus::SubmitIsoOutUrb(PVOID, PURB) { return STATUS_NOT_SUPPORTED; }

NTSTATUS SimulatedBus::QueryBusInformation(PVOID, ULONG, PVOID, PULONG, PULONG) { return STATUS_NOT_SUPPORTED; }

BOOLEAN SimulatedBus::IsDeviceHighSpeed(PVOID context) {
  auto* bus = static_cast<SimulatedBus*>(context);
  std::lock_guard<std::mutex> lock(bus->mutex_);
  // TRUE only at high speed; a super speed device reads as FALSE here.
  return bus->device_ && bus->device_->speed() == UsbSpeed::kHigh;
}

}  // namespace qm::usb
