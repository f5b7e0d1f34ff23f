// The isochronous stream interface of a USB streaming endpoint, as its clients (the wave-cyclic
// stream, the low-latency path) drive it: clients register with a format and a callback, acquire
// the stream (its transfers are allocated for the leading client's format), start and stop the data
// flow and release it again. The stream tells its clients what happens through StreamNotification
// records on its callback object.
#pragma once

#include "driver/stream_engine.h"

inline constexpr GUID IID_IUsbStream = {0x7C4D1930, 0x875A, 0x418C, {0xA0, 0xA4, 0x3A, 0x30, 0x45, 0x6A, 0x89, 0x96}};
inline constexpr GUID IID_IUsbStreamContent = {0xAA68946D, 0x7D26, 0x4137, {0x9A, 0x5D, 0x71, 0xE1, 0xED, 0xB6, 0xC0, 0xCC}};

inline constexpr ULONG USB_STREAM_TAG = PoolTag("USBS");
// Client keys: the larger key leads. The wave stream registers with 3, the low-latency path with 5.
inline constexpr ULONG USB_CLIENT_KEY_WAVE = 3;
inline constexpr ULONG USB_CLIENT_KEY_ASIO = 5;
// The most transfers a stream keeps in flight.
inline constexpr ULONG USB_STREAM_MAX_TRANSFERS = 10;

// One registered client of a stream.
struct UsbStreamClient {
  ULONG key;                    // sort key of the client lists
  PVOID registration;           // the callback registration: the client's id in every operation
  ULONG msPerTransfer;          // what the client asks for
  ULONG transfers;              // transfers in flight the client asks for
  WAVEFORMATEXTENSIBLE format;
  ULONG direction;              // the engine's, copied at registration
  BOOLEAN started;
};

// Codes of StreamNotification.
inline constexpr ULONG STREAM_NOTIFY_TRANSFER_DONE = 1;
inline constexpr ULONG STREAM_NOTIFY_FORMAT = 2;
inline constexpr ULONG STREAM_NOTIFY_RENDER_DATA = 3;
inline constexpr ULONG STREAM_NOTIFY_CAPTURE_DATA = 4;
// Bit 31 of a format notice's milliseconds: the stream restarted (clients reset positions and chains).
inline constexpr ULONG STREAM_NOTIFY_RESTART = 0x80000000;

// What a stream passes as the first argument of ExNotifyCallback on its callback object. Every
// registered client's callback sees every notification and checks the client pointer.
struct StreamNotification {
  UsbStreamClient* client;  // the client the stream runs for (the first started client)
  ULONG code;
  union {
    struct {
      ULONG bytes;  // of the transfer that finished
    } done;
    struct {
      ULONG msPerTransfer;  // with STREAM_NOTIFY_RESTART
      ULONG transfers;
      const WAVEFORMATEXTENSIBLE* format;  // the format the device runs at
    } format;
    struct {
      PVOID data;   // render: the zeroed buffer the client fills; capture: what the device gave
      ULONG bytes;
    } data;
  };
};
static_assert(sizeof(StreamNotification) == 32 && offsetof(StreamNotification, done) == 16);

class IUsbStream : public IUnknown {
 public:
  // The format must pass IStreamEngine::IsFormatSupported; the callback is registered with its
  // context on the stream's callback object.
  virtual NTSTATUS RegisterClient(ULONG key, const WAVEFORMATEXTENSIBLE* format, ULONG msPerTransfer, ULONG transfers,
                                  PCALLBACK_FUNCTION callback, PVOID context, UsbStreamClient** client) = 0;
  // STATUS_UNSUCCESSFUL for an id that is not registered (not acquired).
  virtual NTSTATUS UnregisterClient(PVOID id) = 0;
  virtual NTSTATUS StartClient(PVOID id, ULONG startFrame, PULONG msPerTransfer, IEngineClientObject* object) = 0;
  virtual NTSTATUS StopClient(PVOID id, IEngineClientObject* object) = 0;
  virtual NTSTATUS AcquireClient(PVOID id, PULONG msPerTransfer, PULONG frame) = 0;
  virtual NTSTATUS ReleaseClient(PVOID id) = 0;
  virtual NTSTATUS SelectAlternateSetting(ULONG alternateSetting, UsbStreamClient* client) = 0;
  virtual NTSTATUS FreeIrpPool() = 0;
  virtual NTSTATUS AbortPipe() = 0;
  virtual NTSTATUS ResetInterface() = 0;
  virtual NTSTATUS SelectZeroBandwidth() = 0;
  virtual NTSTATUS PrepareStreaming() = 0;
  virtual NTSTATUS SubmitTransfers() = 0;
  virtual NTSTATUS OnTransferComplete(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context) = 0;
  virtual NTSTATUS StreamThread() = 0;
  virtual NTSTATUS AllocateTransfers(UsbStreamClient* client, PULONG frame) = 0;
  // Run state 1 -> 0.
  virtual NTSTATUS Stop() = 0;
  // Run state 1 -> 2.
  virtual NTSTATUS Run(ULONG startFrame, BOOLEAN explicitStart) = 0;
  // Run state 2 -> 1.
  virtual NTSTATUS Pause() = 0;
  virtual BOOLEAN IsAlternateSettingValid(ULONG alternateSetting, ULONG rate) = 0;
};
using PUSBSTREAM = IUsbStream*;

class IUsbStreamContent : public IUnknown {
 public:
  // Hands protected content on to the device below the stream.
  virtual NTSTATUS ForwardContent(ULONG contentId) = 0;
};
