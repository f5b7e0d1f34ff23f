// A stand-in for the USB stream of one streaming endpoint, for the tests and the driver host; never
// part of the driver. It is a stream engine that answers IUsbStream and IUsbStreamContent as the USB
// streams do (client lists, acquire, start, stop, release and the notifications are theirs, from
// CUsbStreamBase) and moves transfers on the kernel clock: every transfer period one transfer
// completes and the next one is built.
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

class CFakeUsbStream : public CUsbStreamBase {
 public:
  CFakeUsbStream(PUNKNOWN outerUnknown, ULONG interfaceNumber);
  // Stops the transfers and frees the buffers (the base frees the clients left).
  ~CFakeUsbStream() override;

  // The engine's Init, then the stream's callback object "\Callback\CyclicControlAddr%p".
  NTSTATUS Init(ULONG direction) override;

  // --- IUsbStream ---
  // The base's, with no milliseconds per transfer taken as one.
  NTSTATUS RegisterClient(ULONG key, const WAVEFORMATEXTENSIBLE* format, ULONG msPerTransfer, ULONG transfers,
                          PCALLBACK_FUNCTION callback, PVOID context, UsbStreamClient** client) override;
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
  // Transfers of the running client's milliseconds, as many as it asks for (at most ten).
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
  ULONG RunState() const { return static_cast<ULONG>(CUsbStreamBase::RunState()); }
  ULONG RegisteredClients();

 private:
  struct Transfer {
    UCHAR* data;
    ULONG bytes;
  };
  // The base's notice, counted in the statistics.
  void AnnounceFormat(UsbStreamClient* client, bool restart) override;
  ULONG NextTransferBytes();
  // Builds one transfer into the free slot (render: filled by the client and processed). DISPATCH_LEVEL.
  void SubmitOne();
  // Completes the oldest transfer and builds the next one. DISPATCH_LEVEL.
  void CompleteOldest();
  void FreeTransfers();
  static void TimerDpc(PKDPC dpc, PVOID context, PVOID, PVOID);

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
