// CPU time per transfer through the USB render path: a transfer completes, the stream builds the
// next one (packet sizes with the carried remainder), the running client fills it through its
// notification, the engine's processing runs over it (for the 8-channel float case a software
// volume at -6 dB and an unmuted software mute), and the IRP with its isochronous URB goes down.
// The device below is a stub that holds the IRPs and completes the oldest one per iteration, so the
// figures are the driver's own work, without the simulated bus. Fails when a transfer allocates.
#include <benchmark/benchmark.h>

#include <cstring>
#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/bench_main.h"
#include "driver/fake/fake_device.h"
#include "driver/new_object.h"
#include "driver/process_nodes.h"
#include "driver/usb/uac1_stream.h"
#include "driver/usb/usb_device.h"
#include "platform/kernel/device.h"
#include "platform/kernel/io_manager.h"
#include "platform/win/clock.h"

namespace {

constexpr ULONG kTag = PoolTag("Bnch");

// The lower device: internal requests wait in a queue until the benchmark completes them.
std::mutex g_lock;
std::deque<PIRP> g_pending;

NTSTATUS HoldRequest(PDEVICE_OBJECT, PIRP irp) {
  IoMarkIrpPending(irp);
  std::lock_guard<std::mutex> guard(g_lock);
  g_pending.push_back(irp);
  return STATUS_PENDING;
}

size_t PendingCount() {
  std::lock_guard<std::mutex> guard(g_lock);
  return g_pending.size();
}

NTSTATUS StubEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = HoldRequest;
  return STATUS_SUCCESS;
}

// Completes the oldest held transfer with every packet delivered; false when none is held.
bool CompleteOldest() {
  PIRP irp = nullptr;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_pending.empty()) return false;
    irp = g_pending.front();
    g_pending.pop_front();
  }
  PURB urb = static_cast<PURB>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
  urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
  irp->IoStatus.Status = STATUS_SUCCESS;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return true;
}

// Runs a stream operation that waits for the transfers in flight while they complete.
NTSTATUS WhileCompleting(const std::function<NTSTATUS()>& operation) {
  std::atomic<bool> done{false};
  NTSTATUS status = STATUS_SUCCESS;
  std::thread worker([&] {
    status = operation();
    done = true;
  });
  while (!done) CompleteOldest();
  worker.join();
  return status;
}

// A device with one streaming interface: setting 1 carries the data endpoint, 1023 bytes every frame
// at full speed, 1024 bytes every microframe at high speed.
class BenchUsbDevice : public IUsbDevice, public CUnknown {
 public:
  BenchUsbDevice(PDEVICE_OBJECT lower, bool highSpeed) : CUnknown(nullptr), lower_(lower), highSpeed_(highSpeed) {
    configuration_ = {0x09, 0x02, 0x00, 0x00, 0x02, 0x01, 0x00, 0x80, 0x32,  //
                      0x09, 0x04, 0x01, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00,  //
                      0x09, 0x04, 0x01, 0x01, 0x01, 0x01, 0x02, 0x00, 0x00,  //
                      0x07, 0x05, 0x01, 0x09, static_cast<uint8_t>(highSpeed ? 0x00 : 0xFF),
                      static_cast<uint8_t>(highSpeed ? 0x04 : 0x03), 0x01};
    configuration_[2] = static_cast<uint8_t>(configuration_.size());
  }
  DECLARE_STD_UNKNOWN()
  PUSB_CONFIGURATION_DESCRIPTOR GetConfigurationDescriptor() override {
    return reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(configuration_.data());
  }
  USBD_CONFIGURATION_HANDLE GetConfigurationHandle() override { return nullptr; }
  BYTE GetControlInterfaceNumber() override { return 0; }
  NTSTATUS SetDeviceReady(BOOLEAN) override { return STATUS_SUCCESS; }
  NTSTATUS CallLowerDriver(PIRP irp) override { return IoCallDriver(lower_, irp); }
  // The selection answers with one pipe; other requests succeed.
  NTSTATUS SubmitUrb(PURB urb) override {
    if (urb->UrbHeader.Function == URB_FUNCTION_SELECT_INTERFACE) {
      USBD_INTERFACE_INFORMATION& info = urb->UrbSelectInterface.Interface;
      info.Length = GET_USBD_INTERFACE_SIZE(info.NumberOfPipes);
      for (ULONG i = 0; i < info.NumberOfPipes; ++i) {
        info.Pipes[i].EndpointAddress = 0x01;
        info.Pipes[i].PipeHandle = reinterpret_cast<USBD_PIPE_HANDLE>(0x1000);
      }
    }
    return STATUS_SUCCESS;
  }
  NTSTATUS QueryBusTime(PULONG frame) override {
    *frame = 0;
    return STATUS_SUCCESS;
  }
  PIRP AllocateIrp() override { return IoAllocateIrp(static_cast<CCHAR>(lower_->StackSize + 1), FALSE); }
  NTSTATUS FreeIrp(PIRP irp) override {
    IoFreeIrp(irp);
    return STATUS_SUCCESS;
  }
  BYTE IsHighSpeed() override { return highSpeed_ ? 1 : 0; }
  BOOLEAN CheckPortStatus() override { return FALSE; }
  BOOLEAN CyclePort() override { return TRUE; }
  PDEVICE_OBJECT GetLowerDeviceObject() override { return lower_; }
  LONG AddStreamRef() override { return 1; }
  LONG ReleaseStreamRef() override { return 0; }
  NTSTATUS IdentifyDevice() override { return STATUS_SUCCESS; }

 private:
  PDEVICE_OBJECT lower_;
  bool highSpeed_;
  std::vector<uint8_t> configuration_;
};

NTSTATUS BenchUsbDevice::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  if (IsEqualGUIDAligned(iid, IID_IUnknown) || IsEqualGUIDAligned(iid, IID_IUsbDevice))
    return AnswerInterface(object, static_cast<IUsbDevice*>(this));
  return CUnknown::NonDelegatingQueryInterface(iid, object);
}

// The running client: copies a prepared block into every transfer, as the wave stream copies from
// its cyclic buffer.
struct CopyClient {
  UsbStreamClient* client = nullptr;
  std::vector<UCHAR> source;
  size_t at = 0;
  static void Callback(PVOID context, PVOID argument1, PVOID) {
    auto* self = static_cast<CopyClient*>(context);
    auto* n = static_cast<StreamNotification*>(argument1);
    if (n->client != self->client || n->code != STREAM_NOTIFY_RENDER_DATA) return;
    auto* data = static_cast<UCHAR*>(n->data.data);
    for (ULONG done = 0; done < n->data.bytes;) {
      const ULONG chunk = static_cast<ULONG>(std::min<size_t>(n->data.bytes - done, self->source.size() - self->at));
      std::memcpy(data + done, self->source.data() + self->at, chunk);
      done += chunk;
      self->at = (self->at + chunk) % self->source.size();
    }
  }
};

// state.range(0): channels; state.range(1): 1 for 32-bit float with the process nodes on a
// high-speed device (eight packets a millisecond), 0 for 16-bit PCM without them at full speed.
void BM_RenderTransfer(benchmark::State& state) {
  const auto channels = static_cast<USHORT>(state.range(0));
  const bool withNodes = state.range(1) != 0;
  qm::win::VirtualClock clock;
  qm::kernel::SetKernelClock(&clock);
  PDRIVER_OBJECT driver = nullptr;
  PDEVICE_OBJECT lower = nullptr;
  qm::kernel::LoadDriver(u"QmStreamBench", StubEntry, &driver);
  IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &lower);
  lower->Flags &= ~DO_DEVICE_INITIALIZING;
  auto* usb = NewCountedObject<BenchUsbDevice>(NonPagedPool, kTag, lower, withNodes);
  auto* stream = NewCountedObject<CUac1RenderStream>(NonPagedPool, kTag, nullptr, 1u, 1u);
  stream->Init(ENGINE_DIRECTION_RENDER, static_cast<IUsbDevice*>(usb));
  const EngineFormat format = FakeFormat(48000, withNodes ? 32 : 16, channels, withNodes);
  stream->AddFormat(&format, 1);
  stream->AllocateBuffers();
  CFakeEntity* entity = nullptr;
  CProcessVolumeNode* volume = nullptr;
  CProcessMuteNode* mute = nullptr;
  if (withNodes) {
    entity = NewCountedObject<CFakeEntity>(NonPagedPool, kTag, nullptr, 1);
    entity->AddControl(FU_VENDOR_VOLUME_CONTROL, channels, -6 * 65536, 0, -96 * 65536, 256);
    volume = NewCountedObject<CProcessVolumeNode>(NonPagedPool, kTag, nullptr, 2);
    mute = NewCountedObject<CProcessMuteNode>(NonPagedPool, kTag, nullptr, 3);
    volume->InitFromFeatureUnit(entity, FU_VENDOR_VOLUME_CONTROL, nullptr);
    mute->Init(1, 1);
    stream->AddNode(volume);
    stream->AddNode(mute);
  }
  CopyClient client;
  client.source.resize(size_t{48000} * format.Format.nBlockAlign / 10);
  for (size_t i = 0; i < client.source.size(); ++i) client.source[i] = static_cast<UCHAR>(i * 31 + 7);
  auto* s = static_cast<IUsbStream*>(stream);
  ULONG ms = 0, frame = 0;
  NTSTATUS status = s->RegisterClient(USB_CLIENT_KEY_WAVE, &format, 10, 10, CopyClient::Callback, &client, &client.client);
  if (NT_SUCCESS(status)) status = s->AcquireClient(client.client->registration, &ms, &frame);
  if (NT_SUCCESS(status)) status = s->StartClient(client.client->registration, frame + 2, &ms, nullptr);
  if (!NT_SUCCESS(status) || PendingCount() != 10) {
    state.SkipWithError("the stream did not start");
  } else {
    for (int i = 0; i < 2; ++i) CompleteOldest();
    const uint64_t attempts = qm::kernel::PoolAllocationAttempts();
    for (auto _ : state) CompleteOldest();
    if (qm::kernel::PoolAllocationAttempts() != attempts) state.SkipWithError("a transfer allocated");
    // 10 ms of audio per transfer: real time allows 100 transfers per second.
    qm::bench::SetWork(state, "transfer", 1, 100);
  }
  // Down to stopped: every held transfer completes.
  if (client.client) {
  WhileCompleting([&] { return s->StopClient(client.client->registration, nullptr); });
  while (CompleteOldest()) {
  }
  WhileCompleting([&] { return s->ReleaseClient(client.client->registration); });
  s->UnregisterClient(client.client->registration);
  }
  s->Release();
  if (volume) static_cast<ITopoNode*>(volume)->Release();
  if (mute) static_cast<ITopoNode*>(mute)->Release();
  if (entity) entity->NonDelegatingRelease();
  usb->NonDelegatingRelease();
  IoDeleteDevice(lower);
  qm::kernel::UnloadDriver(driver);
  qm::kernel::SetKernelClock(nullptr);
}
BENCHMARK(BM_RenderTransfer)->ArgNames({"channels", "float_nodes"})->Args({2, 0})->Args({8, 1});

}  // namespace

int main(int argc, char** argv) { return qm::bench::Main(argc, argv, {}); }
