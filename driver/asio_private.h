// IAsioPrivate: the low-latency clients' private control path, reached through the
// "QZASIOPrivateInterface" device interface: the adapter object answers it; the driver entry routes
// the interface's create, close and device-control requests to it.
#pragma once

#include "platform/kernel/wdm.h"

inline constexpr GUID IID_IAsioPrivate = {0xDB4D55AC, 0xCB0E, 0x4611, {0x8C, 0xEB, 0x16, 0xE3, 0x23, 0x36, 0x87, 0x6D}};

// The interface's control codes: FILE_DEVICE_SOUND, METHOD_BUFFERED; 0x1D6xxx need read access,
// 0x1DAxxx write access, 0x1DExxx both.
inline constexpr ULONG IOCTL_ASIO_GET_DRIVER_NAME = 0x1D6000;
inline constexpr ULONG IOCTL_ASIO_GET_CHANNELS = 0x1D6004;
inline constexpr ULONG IOCTL_ASIO_GET_CHANNEL_INFO = 0x1DE008;
inline constexpr ULONG IOCTL_ASIO_GET_SAMPLE_TYPES = 0x1D600C;
inline constexpr ULONG IOCTL_ASIO_GET_LATENCY_TABLE = 0x1D6010;
inline constexpr ULONG IOCTL_ASIO_SET_NOTIFY_EVENT = 0x1DA014;
inline constexpr ULONG IOCTL_ASIO_GET_BUFFERS_CREATED = 0x1D6018;
inline constexpr ULONG IOCTL_ASIO_SET_SAMPLE_TYPE = 0x1DA01C;
inline constexpr ULONG IOCTL_ASIO_SET_LATENCY = 0x1DA020;
inline constexpr ULONG IOCTL_ASIO_GET_LATENCIES = 0x1D6024;
inline constexpr ULONG IOCTL_ASIO_GET_SAMPLE_RATE = 0x1D6028;
inline constexpr ULONG IOCTL_ASIO_CAN_SAMPLE_RATE = 0x1DA02C;
inline constexpr ULONG IOCTL_ASIO_SET_SAMPLE_RATE = 0x1DA030;
inline constexpr ULONG IOCTL_ASIO_GET_BUFFER_SIZE = 0x1D6034;
inline constexpr ULONG IOCTL_ASIO_CREATE_BUFFERS = 0x1DE038;
inline constexpr ULONG IOCTL_ASIO_DISPOSE_BUFFERS = 0x1DA03C;
inline constexpr ULONG IOCTL_ASIO_START = 0x1DA040;
inline constexpr ULONG IOCTL_ASIO_STOP = 0x1DA044;
inline constexpr ULONG IOCTL_ASIO_CLEAR_NOTIFY_EVENT = 0x1DA04C;
inline constexpr ULONG IOCTL_ASIO_CAN_FORMAT_MODE = 0x1DA050;
inline constexpr ULONG IOCTL_ASIO_SET_FORMAT_MODE = 0x1DA054;
inline constexpr ULONG IOCTL_ASIO_GET_FORMAT_MODE = 0x1D6058;

// The fixed records of the interface, in bytes.
inline constexpr ULONG ASIO_CHANNELS_BYTES = 16;      // engines, outputs, inputs, 0
inline constexpr ULONG ASIO_CHANNEL_INFO_BYTES = 52;  // index, input flag, active, group, type, 32-byte name
inline constexpr ULONG ASIO_LATENCIES_BYTES = 8;      // input and output latency in frames
inline constexpr ULONG ASIO_BUFFER_SIZE_BYTES = 16;   // minimum, maximum, preferred, granularity

// Every operation finds the client by its file object (none: STATUS_INVALID_PARAMETER). A buffer
// is the request's system buffer; its size is checked by the caller as each operation says.
class IAsioPrivate : public IUnknown {
 public:
  // A new client for the file.
  virtual NTSTATUS Open(PFILE_OBJECT fileObject) = 0;
  // STATUS_UNSUCCESSFUL.
  virtual NTSTATUS Reserved() = 0;
  virtual NTSTATUS Close(PFILE_OBJECT fileObject) = 0;
  // The device's name as terminated ANSI text; length: in the buffer's size, out the bytes written
  // or (STATUS_BUFFER_OVERFLOW for a size query, STATUS_BUFFER_TOO_SMALL) the size needed.
  virtual NTSTATUS GetDriverName(PFILE_OBJECT fileObject, PVOID buffer, PULONG length) = 0;
  // ASIO_CHANNELS_BYTES; length must be exactly that.
  virtual NTSTATUS GetChannels(PFILE_OBJECT fileObject, PVOID buffer, ULONG length) = 0;
  // ASIO_CHANNEL_INFO_BYTES in and out; length must be exactly that.
  virtual NTSTATUS GetChannelInfo(PFILE_OBJECT fileObject, PVOID buffer, ULONG length) = 0;
  // The client's notification event (a user-mode handle, widened to 64 bits).
  virtual NTSTATUS SetNotifyEvent(PFILE_OBJECT fileObject, HANDLE* event) = 0;
  virtual NTSTATUS ClearNotifyEvent(PFILE_OBJECT fileObject) = 0;
  // One ULONG: 1 when a client owns buffers.
  virtual NTSTATUS GetBuffersCreated(PFILE_OBJECT fileObject, PVOID buffer) = 0;
  // Length as for GetDriverName.
  virtual NTSTATUS GetSampleTypes(PFILE_OBJECT fileObject, PVOID buffer, PULONG length) = 0;
  virtual NTSTATUS GetLatencyTable(PFILE_OBJECT fileObject, PVOID buffer, PULONG length) = 0;
  virtual NTSTATUS SetSampleType(PFILE_OBJECT fileObject, ULONG sampleType) = 0;
  virtual NTSTATUS SetLatency(PFILE_OBJECT fileObject, ULONG latencyIndex) = 0;
  // ASIO_LATENCIES_BYTES.
  virtual NTSTATUS GetLatencies(PFILE_OBJECT fileObject, PVOID buffer) = 0;
  // One ULONG, Hz.
  virtual NTSTATUS GetSampleRate(PFILE_OBJECT fileObject, PVOID buffer) = 0;
  // The rate is the buffer's first ULONG.
  virtual NTSTATUS CanSampleRate(PFILE_OBJECT fileObject, PVOID buffer) = 0;
  virtual NTSTATUS SetSampleRate(PFILE_OBJECT fileObject, PVOID buffer) = 0;
  // ASIO_BUFFER_SIZE_BYTES.
  virtual NTSTATUS GetBufferSize(PFILE_OBJECT fileObject, PVOID buffer) = 0;
  // request: requestLength bytes; output: *outputLength bytes of 64-bit addresses, *outputLength
  // receives the bytes written.
  virtual NTSTATUS CreateBuffers(PFILE_OBJECT fileObject, PVOID request, ULONG requestLength, PVOID output,
                                 PULONG outputLength) = 0;
  virtual NTSTATUS DisposeBuffers(PFILE_OBJECT fileObject) = 0;
  // The buffer event (a user-mode handle, widened to 64 bits).
  virtual NTSTATUS Start(PFILE_OBJECT fileObject, HANDLE* event) = 0;
  // May mark the IRP pending and keep it (STATUS_PENDING) while the device is powered down.
  virtual NTSTATUS Stop(PFILE_OBJECT fileObject, PIRP irp) = 0;
  // The mode (0 PCM, 1 DSD) is the buffer's first ULONG.
  virtual NTSTATUS CanFormatMode(PFILE_OBJECT fileObject, PVOID buffer) = 0;
  virtual NTSTATUS SetFormatMode(PFILE_OBJECT fileObject, PVOID buffer) = 0;
  // One ULONG.
  virtual NTSTATUS GetFormatMode(PFILE_OBJECT fileObject, PVOID buffer) = 0;
  // The file's last handle closed (IRP_MJ_CLEANUP, in the closing process): what the client mapped
  // into that process goes now, and a request of the file kept pending is completed.
  virtual NTSTATUS Cleanup(PFILE_OBJECT fileObject) = 0;
};
using PASIOPRIVATE = IAsioPrivate*;
