// The I/O manager's side of requests, for tests and tools that stand for the platform and the
// driver's callers: loading a driver and adding it to a device, Plug and Play requests, opening a
// device or device interface for a user process, device-control requests from it, and closing.
//
// A file's last handle closed sends IRP_MJ_CLEANUP in the closing process; its last reference
// dropped sends IRP_MJ_CLOSE in the system process (a pending request holds a reference). Every
// request the I/O manager sends is checked the way the platform's verifier checks it: a dispatch
// routine that returns another status than STATUS_PENDING has completed the IRP with that status
// and not marked it pending; one that returns STATUS_PENDING has marked it (bug check otherwise).
//
// Device control is METHOD_BUFFERED: one system buffer of max(input, output) bytes from the pool
// holds the input, the rest poisoned with a pattern. After a completion that is not an error, the
// I/O manager copies back exactly IoStatus.Information bytes, which must fit the output and must not
// run past the last byte the driver wrote or hold a run of eight poisoned bytes (bug check
// DRIVER_VERIFIER_IOMANAGER_VIOLATION: the caller would get bytes of kernel memory nobody wrote). A
// size query is legitimate: no output, STATUS_BUFFER_OVERFLOW and the size needed in Information.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "platform/kernel/device.h"
#include "platform/kernel/irp.h"
#include "platform/kernel/process.h"

// File access rights a handle grants (GENERIC_* map to these).
inline constexpr ACCESS_MASK FILE_GENERIC_READ = 0x00120089;
inline constexpr ACCESS_MASK FILE_GENERIC_WRITE = 0x00120116;

namespace qm::kernel {

// --- Drivers and devices ---

// Creates the driver object "\Driver\<name>" and runs the driver's entry with the registry path
// "\Registry\Machine\System\CurrentControlSet\Services\<name>". When the entry fails, the object is
// gone again and its status is returned. Passive level.
NTSTATUS LoadDriver(std::u16string_view name, PDRIVER_INITIALIZE driverEntry, PDRIVER_OBJECT* driver);
// Runs the driver's DriverUnload (when set); every device object of the driver must be deleted by
// then (bug check otherwise). The driver object goes with its last reference.
void UnloadDriver(PDRIVER_OBJECT driver);
// Runs the driver's AddDevice for the physical device, as Plug and Play does; on success the top of
// the stack must have cleared DO_DEVICE_INITIALIZING (bug check otherwise).
NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT physicalDevice);

// A device of the root bus for the node (copied): a physical device object whose driver succeeds
// the Plug and Play and power requests it knows, records set-power states, keeps the status of the
// others, and refuses everything else with STATUS_INVALID_DEVICE_REQUEST. The bus driver is loaded
// with the first such device and unloaded with the last.
PDEVICE_OBJECT CreateRootDevice(const DeviceNode& node);
// Deletes a root device (whatever was attached to it must have detached).
void DeleteRootDevice(PDEVICE_OBJECT physicalDevice);

// Sends a kernel request to the top of the device's stack and waits for it: the stack location is
// major and minor function, then whatever setup fills in. PnP and power requests start as
// STATUS_NOT_SUPPORTED, others as STATUS_SUCCESS. Returns the final status; information receives
// IoStatus.Information. Passive level.
NTSTATUS SendRequestAndWait(PDEVICE_OBJECT device, UCHAR majorFunction, UCHAR minorFunction,
                            void (*setup)(PIO_STACK_LOCATION stack, PVOID context) = nullptr,
                            PVOID context = nullptr, ULONG_PTR* information = nullptr);

// --- Files of a user process ---

// Opens path for the process: "\Device\<name>" or an enabled device interface's link ("\??\..." or
// "\\?\..."), either followed by more of a name. The file gets the rest of the path after the device
// name or the interface's base link as its name, the request goes to the top of the device's stack
// (IRP_MJ_CREATE), and on success handle receives a handle of the process granting desiredAccess.
// STATUS_OBJECT_NAME_NOT_FOUND, STATUS_NO_SUCH_DEVICE (being created or deleted), the driver's status.
NTSTATUS CreateFile(PEPROCESS process, std::u16string_view path, ACCESS_MASK desiredAccess, HANDLE* handle);
// Closes a handle of the process (any kind).
NTSTATUS CloseHandle(PEPROCESS process, HANDLE handle);

// What a request came to.
struct IoResult {
  NTSTATUS status;
  ULONG_PTR information;  // as the driver set it (a size query's size included)
};

// One device-control request of a user process, sent and perhaps still pending.
class IoRequest {
 public:
  ~IoRequest();  // a request still pending is cancelled and waited for
  IoRequest(const IoRequest&) = delete;
  IoRequest& operator=(const IoRequest&) = delete;

  // True once the driver completed it (or it never reached a driver).
  bool Done() const;
  // Waits for completion and returns the result; the output then holds what was copied back.
  IoResult Wait();
  // IoCancelIrp on the request's IRP while it is pending; FALSE otherwise.
  BOOLEAN Cancel();
  // The process's output buffer.
  std::span<const uint8_t> Output() const;

  struct State;

 private:
  friend std::unique_ptr<IoRequest> BeginDeviceIoControl(PEPROCESS, HANDLE, ULONG, std::span<const uint8_t>, ULONG,
                                                         std::span<const uint8_t>);
  explicit IoRequest(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Sends IRP_MJ_DEVICE_CONTROL for the process's file handle, as the process's DeviceIoControl with an
// overlapped structure would: input copied into the system buffer, an output of outputLength bytes
// (starting as outputContents, zeros after it). METHOD_BUFFERED and METHOD_NEITHER codes (others:
// STATUS_NOT_IMPLEMENTED); a METHOD_NEITHER request hands the driver the process's own input
// (Type3InputBuffer) and output (UserBuffer), which the driver must capture itself, and nothing is
// copied back. The handle must grant the code's access (STATUS_ACCESS_DENIED); a bad handle is
// STATUS_INVALID_HANDLE. Such failures complete the request at once without reaching a driver.
std::unique_ptr<IoRequest> BeginDeviceIoControl(PEPROCESS process, HANDLE file, ULONG ioControlCode,
                                                std::span<const uint8_t> input, ULONG outputLength,
                                                std::span<const uint8_t> outputContents = {});
// The same, waiting: output receives what was copied back (its size is the output length); for
// METHOD_NEITHER it is the process's output buffer, which the driver may read and write.
IoResult DeviceIoControl(PEPROCESS process, HANDLE file, ULONG ioControlCode, std::span<const uint8_t> input,
                         std::span<uint8_t> output);

}  // namespace qm::kernel
