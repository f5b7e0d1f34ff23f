// A stand-in for the USB stream of one streaming endpoint, for the tests and the driver host; never
// part of the driver. It is a stream engine that answers IUsbStream and IUsbStreamContent as the USB
// streams do (client lists, acquire, start, stop, release, the notifications) and moves transfers
// on the kernel clock: every transfer period one transfer completes and the next one is built.
// Render transfers are filled by the running client, run through the engine's processing and
// handed to a sink (what the device received); capture transfers come from a source.
#pragma once

#include <memory>

#include "driver/usb/usb_stream.h"
#include "platform/portcls/wave_io.h"

// What the fake stream has done.
struct FakeStreamStatistics {
  ULONG transfersBuilt;
  ULONG transfersCompleted;
  ULONGLONG bytesCompleted;
  ULONG formatNotices;
  ULONG restarts;
};

class CFakeUsbStream : public IUsbStream, public IUsbStreamContent, public CStreamEngine {
 public:
  CFakeUsbStream(PUNKNOWN outerUnknown, ULONG interfaceNumber);
  // Stops the transfers, frees the clients left (their callbacks unregistered) and the buffers.
  ~CFakeUsbStream() override;
  DECLARE_STD_UNKNOWN()

  // The engine's Init, then the stream's callback object "\Callback\CyclicControlAddr%p".
  NTSTATUS Init(ULONG direction) override;

  // --- IUsbStream ---
  NTSTATUS RegisterClient(ULONG key, const WAVEFORMATEXTENSIBLE* format, ULONG msPerTransfer, ULONG transfers,
                          PCALLBACK_FUNCTION callback, PVOID context, UsbStreamClient** client) override;
  NTSTATUS UnregisterClient(PVOID id) override;
  NTSTATUS StartClient(PVOID id, ULONG startFrame, PULONG msPerTransfer, IEngineClientObject* object) override;
  NTSTATUS StopClient(PVOID id, IEngineClientObject* object) override;
  NTSTATUS AcquireClient(PVOID id, PULONG msPerTransfer, PULONG frame) override;
  NTSTATUS ReleaseClient(PVOID id) override;
  NTSTATUS SelectAlternateSetting(ULONG, UsbStreamClient*) override { return STATUS_NOT_IMPLEMENTED; }
  NTSTATUS FreeIrpPool() override { return STATUS_SUCCESS; }
  NTSTATUS AbortPipe() override { return STATUS_SUCCESS; }
  NTSTATUS ResetInterface() override { return STATUS_SUCCESS; }
  NTSTATUS SelectZeroBandwidth() override { return STATUS_SUCCESS; }
  NTSTATUS PrepareStreaming() override { return STATUS_SUCCESS; }
  NTSTATUS SubmitTransfers() override { return STATUS_NOT_IMPLEMENTED; }
  NTSTATUS OnTransferComplete(PDEVICE_OBJECT, PIRP, PVOID) override { return STATUS_SUCCESS; }
  NTSTATUS StreamThread() override { return STATUS_SUCCESS; }
  // Transfer buffers for the client's format; run state 0 -> 1. frame: the kernel clock's millisecond.
  NTSTATUS AllocateTransfers(UsbStreamClient* client, PULONG frame) override;
  NTSTATUS Stop() override;
  NTSTATUS Run(ULONG startFrame, BOOLEAN explicitStart) override;
  NTSTATUS Pause() override;
  BOOLEAN IsAlternateSettingValid(ULONG, ULONG) override { return TRUE; }

  // --- IUsbStreamContent ---
  NTSTATUS ForwardContent(ULONG contentId) override;

  // --- The host's side ---
  // What render transfers carry goes to the sink; capture transfers are filled from the source
  // (silence once it runs dry).
  void SetDeviceSink(std::shared_ptr<qm::portcls::WaveSink> sink);
  void SetDeviceSource(std::shared_ptr<qm::portcls::WaveSource> source);
  // The device object content is forwarded to.
  void SetLowerDevice(PDEVICE_OBJECT device) { m_pLowerDevice = device; }
  // The next AllocateTransfers or Run fails with the status (STATUS_SUCCESS: none).
  void FailAllocate(NTSTATUS status) { m_FailAllocate = status; }
  void FailRun(NTSTATUS status) { m_FailRun = status; }
  FakeStreamStatistics Statistics();
  // 0 nothing allocated, 1 allocated, 2 running.
  ULONG RunState() const { return __atomic_load_n(&m_ulRunState, __ATOMIC_SEQ_CST); }
  ULONG RegisteredClients();
  PCALLBACK_OBJECT StreamCallbackObject() const { return m_pStreamCallbackObject; }
  // The client the stream runs for, or null.
  UsbStreamClient* RunningClient() const { return m_pRunning; }

 private:
  struct Transfer {
    UCHAR* data;
    ULONG bytes;
  };
  // The list operations under the engine's spin lock.
  UsbStreamClient* Find(CPointerList* list, PVOID id);
  UsbStreamClient* Take(CPointerList* list, PVOID id);
  UsbStreamClient* Head(CPointerList* list);
  NTSTATUS InsertSorted(CPointerList* list, UsbStreamClient* client);
  NTSTATUS AddToList(CPointerList* list, UsbStreamClient* client);
  void FreeClient(UsbStreamClient* client);
  // The object lists a key leads to (null for another key).
  CPointerList* ObjectList(ULONG key);

  void Notify(UsbStreamClient* client, ULONG code, ULONG a, ULONG b, PVOID data);
  void AnnounceFormat(UsbStreamClient* client, bool restart);
  ULONG NextTransferBytes();
  // Builds one transfer into the free slot (render: filled by the client and processed). DISPATCH_LEVEL.
  void SubmitOne();
  // Completes the oldest transfer and builds the next one. DISPATCH_LEVEL.
  void CompleteOldest();
  void FreeTransfers();
  static void TimerDpc(PKDPC dpc, PVOID context, PVOID, PVOID);

  PCALLBACK_OBJECT m_pStreamCallbackObject = nullptr;
  ULONG m_ulRunState = 0;
  UsbStreamClient* m_pAllocated = nullptr;  // whose format the transfers are for
  UsbStreamClient* m_pRunning = nullptr;    // who the stream runs for
  ULONG m_ulMsPerTransfer = 10;
  ULONG m_ulTransfers = 10;
  ULONG m_ulFrameRemainder = 0;
  KSPIN_LOCK m_TransferLock = 0;
  Transfer m_Slots[USB_STREAM_MAX_TRANSFERS] = {};
  ULONG m_ulSlotBytes = 0;
  ULONG m_InFlight[USB_STREAM_MAX_TRANSFERS] = {};  // slots, oldest first
  ULONG m_ulInFlight = 0;
  KTIMER m_Timer{};
  KDPC m_Dpc{};
  bool m_bTimerUsed = false;
  PDEVICE_OBJECT m_pLowerDevice = nullptr;
  NTSTATUS m_FailAllocate = STATUS_SUCCESS;
  NTSTATUS m_FailRun = STATUS_SUCCESS;
  FakeStreamStatistics m_Statistics{};
  std::shared_ptr<qm::portcls::WaveSink> m_Sink;
  std::shared_ptr<qm::portcls::WaveSource> m_Source;
};
