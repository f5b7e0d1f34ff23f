// The USB Audio Class 2.0 streams. The sampling frequency is set on the clock source that feeds the
// stream's terminal; the render stream reads the device's explicit feedback endpoint and lets it
// steer the samples per packet (asynchronous playback); the capture stream hands exactly each
// transfer's data to its clients. Both answer whether an alternate setting is valid at the clock's
// current rate.
#pragma once

#include "driver/usb/stream_timing.h"
#include "driver/usb/uac1_stream.h"

inline constexpr ULONG UAC2_STREAM_BUFFER_TAG = PoolTag("US20");
// Feedback that brings no value the stream can use for this long (failed transfers, values outside
// the window) is let go: the stream plays at its nominal rate (ms). Shorter gaps keep the last good rate.
inline constexpr ULONG UAC2_FEEDBACK_LET_GO_MS = 1000;
// The subformat of native DSD.
inline constexpr GUID KSDATAFORMAT_SUBTYPE_DSD_STREAM = {0x00000D8C, 0x0000, 0x0010,
                                                         {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};

// A stream's share of its clock source (the node with the clock-source id), held from the allocation
// until the stream is idle again. Playback and recording may run on one clock: the clock runs at one
// rate for all of them.
class StreamClockHold {
 public:
  explicit StreamClockHold(ULONG clockId) : m_ulClockId(clockId) {}
  // The first stream on the clock sets it to the rate; a later one must ask for the rate it runs at,
  // else it is refused with STATUS_DEVICE_BUSY and one debug line, and the running streams go on.
  NTSTATUS Take(PUNKNOWN device, ULONG interfaceNumber, ULONG rate);
  // Gives the hold back (nothing when none is held): the stream is idle again.
  void GiveBack(PUNKNOWN device);
  ULONG ClockId() const { return m_ulClockId; }

 private:
  ULONG m_ulClockId;
  bool m_bHeld = false;
};
// The valid-alternate-settings request of an audio class 2.0 streaming interface.
BOOLEAN QueryValidAlternateSetting(IUsbDevice* usb, ULONG interfaceNumber, ULONG alternateSetting);

class CUac2RenderStream : public CUac1RenderStream {
 public:
  CUac2RenderStream(PUNKNOWN outerUnknown, ULONG interfaceNumber, ULONG terminalId, ULONG clockId);

  // Data and feedback pipe; no sampling-frequency request. A feedback endpoint that is not
  // isochronous, whose bInterval the stream cannot serve, or whose packets cannot carry a feedback
  // value (4 bytes at high speed, 3 at full speed), is not used (one debug line): the stream plays at
  // the nominal rate.
  NTSTATUS SelectAlternateSetting(ULONG alternateSetting, UsbStreamClient* client) override;
  NTSTATUS FreeIrpPool() override;
  // The DSD vendor request (a DSD format only).
  NTSTATUS AbortPipe() override;
  // Pipe resets and a restart in place of the zero-bandwidth cycle, after a failed data transfer.
  NTSTATUS ResetInterface() override;
  NTSTATUS SubmitTransfers() override;
  NTSTATUS OnTransferComplete(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context) override;
  NTSTATUS AllocateTransfers(UsbStreamClient* client, PULONG frame) override;
  BOOLEAN IsAlternateSettingValid(ULONG alternateSetting, ULONG rate) override;
  bool ReadsFeedback() const override { return true; }

  ULONG ClockId() const { return m_Clock.ClockId(); }
  // The rate the feedback asks for now (the format's rate until feedback arrives).
  ULONG FeedbackRate() const { return __atomic_load_n(&m_ulFeedbackRate, __ATOMIC_SEQ_CST); }
  // A feedback endpoint the stream reads: an isochronous IN endpoint of the setting whose packets
  // carry a feedback value (4 bytes at high speed, 3 at full speed; one debug line when they
  // cannot), not let go.
  bool HasFeedbackPipe() const { return __atomic_load_n(&m_ulFeedbackPipe, __ATOMIC_SEQ_CST) != kNoPipe; }
  ULONG FeedbackCount() const { return __atomic_load_n(&m_ulFeedbackCount, __ATOMIC_SEQ_CST); }

  // The feedback completion routine.
  static NTSTATUS CompleteFeedback(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context);

 protected:
  static constexpr ULONG kNoPipe = 0xFFFFFFFF;
  ULONG PacketRate() const override { return FeedbackRate(); }
  NTSTATUS BeforeSelect(UsbStreamClient* client) override;
  void OnIdle() override { m_Clock.GiveBack(m_pDevice); }
  NTSTATUS SubmitFeedback(IUsbDevice* usb, ULONG pipe);
  // A failing feedback transfer never costs the data: the stream keeps the last good rate, and lets
  // the feedback go once it has brought nothing usable for UAC2_FEEDBACK_LET_GO_MS.
  NTSTATUS OnFeedbackComplete(PIRP irp, UsbTransferContext* context);
  // What one completed feedback transfer brought (rate null: nothing usable), under the feedback lock.
  void TakeFeedback(const ULONG* rate, const FeedbackOutlier& outlier);
  // The stream stops reading feedback and plays at its nominal rate (the feedback lock held).
  void LetGoOfFeedback();
  NTSTATUS ResetPipe(IUsbDevice* usb, ULONG pipe);
  void CancelTransfers() override;
  // Feedback transfers the host controller holds past the bound let the feedback go (one debug line)
  // and are cancelled; the data transfers are the base's.
  ULONGLONG WatchTransfers(ULONGLONG now) override;

  StreamClockHold m_Clock;
  ULONG m_ulFeedbackRate = 0;
  ULONG m_ulFeedbackPipe = kNoPipe;
  ULONG m_ulFeedbackCount = 0;
  ULONG m_ulFeedbackFrame = 0;
  // Under the feedback lock: transfers in a row that brought no usable value, and whether a value
  // outside the window was told.
  ULONG m_ulFeedbackMissesInARow = 0;
  bool m_bOutlierTold = false;
  UsbTransferContext* m_FeedbackContexts[USB_STREAM_MAX_TRANSFERS] = {};
  UsbTransferContext* m_FeedbackInUse[USB_STREAM_MAX_TRANSFERS] = {};
  KSPIN_LOCK m_FeedbackLock = 0;
};

class CUac2CaptureStream : public CUac1CaptureStream {
 public:
  CUac2CaptureStream(PUNKNOWN outerUnknown, ULONG interfaceNumber, ULONG terminalId, ULONG clockId);

  // The last IN pipe; no sampling-frequency request.
  NTSTATUS SelectAlternateSetting(ULONG alternateSetting, UsbStreamClient* client) override;
  NTSTATUS AllocateTransfers(UsbStreamClient* client, PULONG frame) override;
  BOOLEAN IsAlternateSettingValid(ULONG alternateSetting, ULONG rate) override;

  ULONG ClockId() const { return m_Clock.ClockId(); }

 protected:
  NTSTATUS BeforeSelect(UsbStreamClient* client) override;
  void OnIdle() override { m_Clock.GiveBack(m_pDevice); }
  // Hands exactly this transfer's data to the clients.
  void CopyCaptureData(UsbTransferContext* context) override;

  StreamClockHold m_Clock;
};
