// The USB Audio Class 1.0 streams: playback on an OUT endpoint and recording on an IN endpoint.
// They select their alternate setting with the class's sampling-frequency request on the endpoint,
// size and allocate their transfers, build and submit the isochronous URBs and complete them. The
// capture stream keeps a ring of recorded data and hands it to the clients.
#pragma once

#include "driver/usb/usb_stream.h"

inline constexpr ULONG UAC1_STREAM_BUFFER_TAG = PoolTag("US10");

class CUac1RenderStream : public CUsbStream {
 public:
  CUac1RenderStream(PUNKNOWN outerUnknown, ULONG interfaceNumber, ULONG terminalId);

  // The interface at the setting; with a client also the sampling-frequency request to the data
  // endpoint when it declares the control (its result is not acted on: the device keeps the rate it
  // has).
  NTSTATUS SelectAlternateSetting(ULONG alternateSetting, UsbStreamClient* client) override;
  NTSTATUS PrepareStreaming() override;
  NTSTATUS SubmitTransfers() override;
  NTSTATUS OnTransferComplete(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context) override;
  NTSTATUS AllocateTransfers(UsbStreamClient* client, PULONG frame) override;

  ULONG Rate() const { return m_ulRate; }

 protected:
  // The rate the packets are sized for (the format's; the feedback's on an asynchronous stream).
  virtual ULONG PacketRate() const { return m_ulRate; }
  // Builds and sends one render transfer (the submission lock held by the caller).
  NTSTATUS SubmitRenderData(IUsbDevice* usb);
  // The render completion; scanPackets: copy the first failed packet's status into the URB's.
  NTSTATUS CompleteRender(PIRP irp, UsbTransferContext* context, bool scanPackets);
  // The transfers and the selection for the client (the shared part of both versions' allocation).
  NTSTATUS AllocateRender(UsbStreamClient* client, PULONG frame, ULONG maximumRate);
  // Allocation hook between the pool and the selection (the clock of an audio class 2.0 stream).
  virtual NTSTATUS BeforeSelect(UsbStreamClient*) { return STATUS_SUCCESS; }
  // What a chip's stream does to a render transfer between the processing and the send.
  virtual void PrepareRenderTransfer(UsbTransferContext*) {}

  ULONG m_ulRate = 0;
  LONG m_lAccumulator = 0;
};

class CUac1CaptureStream : public CUsbStream {
 public:
  CUac1CaptureStream(PUNKNOWN outerUnknown, ULONG interfaceNumber, ULONG terminalId);
  ~CUac1CaptureStream() override;

  // The interface at the setting; with a client the sampling-frequency request when the endpoint
  // declares the control, whose failure is returned.
  NTSTATUS SelectAlternateSetting(ULONG alternateSetting, UsbStreamClient* client) override;
  NTSTATUS SubmitTransfers() override;
  NTSTATUS OnTransferComplete(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context) override;
  NTSTATUS AllocateTransfers(UsbStreamClient* client, PULONG frame) override;
  NTSTATUS Stop() override;

  ULONG RingBytes() const { return m_ulRingBytes; }

 protected:
  // The outstanding count and the ring positions.
  void ClearPositions() override;
  // The capture submission (also the audio class 2.0 capture stream's).
  NTSTATUS SubmitCapture(IUsbDevice* usb);
  // Copies a completed transfer into the ring and hands it to the clients.
  virtual void CopyCaptureData(UsbTransferContext* context);
  // The ring (one twenty-fifth of a second, whole frames) and the transfers for the client.
  NTSTATUS AllocateCapture(UsbStreamClient* client, PULONG frame);
  virtual NTSTATUS BeforeSelect(UsbStreamClient*) { return STATUS_SUCCESS; }
  // Silence for an empty packet, at most the packet's slot.
  ULONG SilenceFrames() const;
  void FreeRing();
  // Copies bytes into the ring at the write position (wrapping); the ring lock held.
  void WriteRing(const UCHAR* data, ULONG bytes);
  // Writes the packets of a completed transfer into the ring (empty or failed packets as silence,
  // each bounded by its slot and cut to whole frames); the bytes written. The ring lock held.
  ULONG FillRing(UsbTransferContext* context);
  // The ring's bytes from start, processed and handed to the running client in two pieces where
  // they wrap, then the transfer's end. Under the ring lock.
  void DeliverRing(ULONG start, ULONG bytes);

  ULONG m_ulRingTag = UAC1_STREAM_BUFFER_TAG;
  PUCHAR m_pRing = nullptr;
  ULONG m_ulRingBytes = 0;
  ULONG m_ulReadPosition = 0;
  ULONG m_ulWritePosition = 0;
  KSPIN_LOCK m_RingLock = 0;
};
