/*
 * Runs a simulated I/O manager. Each request builds an IRP through NewIrp, which ties it to a
 * State, fills the next stack location, and goes through Send to the top of a device stack. It
 * then passes through Finish, which waits for the owner routine, runs the verifier-style checks,
 * copies buffered output back and releases the IRP, buffer and references. File objects come from
 * OpenOnDevice; closing the last handle sends IRP_MJ_CLEANUP, and deleting the object sends
 * IRP_MJ_CLOSE. Device-control requests of user processes stay in g_outstanding until waited for,
 * so CancelProcessRequests can reach them, while a lock-guarded driver and count create the root
 * bus on demand.
 */
#include "platform/kernel/io_manager.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <string>

#include "platform/kernel/irql.h"
#include "platform/kernel/kernel_internal.h"
#include "platform/kernel/poison.h"
#include "platform/kernel/pool.h"
#include "platform/win/text.h"

namespace {

// Each allocation kind is freed with the tag it was allocated with: file objects with their names,
// device-control system buffers, and driver blocks.
constexpr ULONG kFileTag = PoolTag("File");
constexpr ULONG kSystemBufferTag = PoolTag("IoSB");
constexpr ULONG kDriverTag = PoolTag("Drvr");
// Compared without regard to case in CreateFile.
constexpr std::u16string_view kDevicePrefix = u"\\Device\\";

void FileHandleClosed(void* body, PEPROCESS process, ULONG handlesLeft);

OBJECT_TYPE g_fileType{"File", FileHandleClosed};
POBJECT_TYPE g_fileTypePointer = &g_fileType;

// The top two bits of an NTSTATUS are its severity, and 3 means error: 0xC0000010 >> 30 is 3,
// while STATUS_BUFFER_OVERFLOW (0x80000005) gives 2, a warning, so it is not an error here.
bool IsError(NTSTATUS status) { return (static_cast<ULONG>(status) >> 30) == 3; }

// Formats up to two ULONGs into a 192-byte buffer, where snprintf cuts off longer text, then bug
// checks, so it never returns.
[[noreturn]] void Violation(const char* format, ULONG a, ULONG b = 0) {
  char detail[192];
  std::snprintf(detail, sizeof detail, format, a, b);
  qm::kernel::BugCheck("DRIVER_VERIFIER_IOMANAGER_VIOLATION", detail);
}

// Replaces each generic right with its file-specific set and keeps every other bit; GENERIC_READ
// alone becomes FILE_GENERIC_READ, 0x00120089.
ACCESS_MASK MapFileAccess(ACCESS_MASK desired) {
  ACCESS_MASK granted = desired & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_ALL);
  if (desired & GENERIC_READ) granted |= FILE_GENERIC_READ;
  if (desired & GENERIC_WRITE) granted |= FILE_GENERIC_WRITE;
  if (desired & GENERIC_ALL) granted |= FILE_ALL_ACCESS;
  return granted;
}

// A device with no extension never counts as being deleted.
bool BeingDeleted(PDEVICE_OBJECT device) {
  return device->DeviceObjectExtension && (device->DeviceObjectExtension->ExtensionFlags & DOE_DELETE_PENDING);
}

}  // namespace

// Points to a pointer, the way the platform exports object types; users dereference it once to get
// the type.
POBJECT_TYPE* IoFileObjectType = &g_fileTypePointer;

namespace qm::kernel {

// One IRP the I/O manager sends and takes back.
struct IoRequest::State {
  PIRP irp = nullptr;
  KEVENT done;  // set when the completion reached the I/O manager
  // Set by RequestCompleted or FailAtOnce; Send reads it to tell a synchronous completion from a
  // missing one, and Done reads it.
  std::atomic<bool> completed{false};
  // Send and Finish compare it with the IRP's final status and PendingReturned.
  NTSTATUS returned = STATUS_PENDING;  // what the dispatch routine returned
  // Serializes Finish with Cancel and CancelProcessRequests, so IoCancelIrp never runs after
  // Finish has freed the IRP.
  std::mutex finishLock;
  // Makes Finish run once; later calls return the saved result.
  bool finished = false;
  IoResult result{STATUS_SUCCESS, 0};
  // Also the key CancelProcessRequests matches on.
  PEPROCESS process = nullptr;  // referenced
  PFILE_OBJECT file = nullptr;  // referenced
  // Device control.
  bool deviceControl = false;
  bool neither = false;         // METHOD_NEITHER: the driver works on the process's own buffers
  std::vector<uint8_t> input;   // METHOD_NEITHER: the process's input buffer
  // Pool buffer of max(input, output) bytes for METHOD_BUFFERED; null for METHOD_NEITHER or when
  // both lengths are zero.
  UCHAR* systemBuffer = nullptr;
  ULONG inputLength = 0;
  ULONG outputLength = 0;
  // Stands for the process's output buffer: outputLength bytes that UserBuffer points into and
  // that buffered output is copied back to.
  std::vector<uint8_t> output;

  // A notification event stays signaled, so the wait in Finish returns even when the completion
  // came first.
  State() { KeInitializeEvent(&done, NotificationEvent, FALSE); }
};

}  // namespace qm::kernel

namespace {

using State = qm::kernel::IoRequest::State;

// Requests of user processes that are still out, so a process that ends can cancel them.
std::mutex g_outstandingLock;
// Only BeginDeviceIoControl inserts; Forget or CancelProcessRequests remove.
std::set<State*> g_outstanding;

// Stores completed before setting the event and touches nothing after it, because the waiter may
// free the state once the event is set.
void RequestCompleted(PIRP, PVOID context) {
  auto* state = static_cast<State*>(context);
  state->completed.store(true);
  KeSetEvent(&state->done, IO_NO_INCREMENT, FALSE);  // the waiter may free the state from here on
}

// A new IRP for the top of the stack that the I/O manager takes back when it completes.
PIRP NewIrp(State& state, PDEVICE_OBJECT top, bool mustSucceed) {
  // Close and cleanup pass mustSucceed because their callers return nothing and cannot report a
  // failure; otherwise a null IRP is returned.
  PIRP irp = mustSucceed ? qm::kernel::AllocateIrpMustSucceed(top->StackSize) : IoAllocateIrp(top->StackSize, FALSE);
  if (!irp) return nullptr;
  irp->OwnerRoutine = RequestCompleted;
  // The state must outlive the IRP: callers keep it on their stack until Finish returns, or in the
  // heap owned by an IoRequest.
  irp->OwnerContext = &state;
  irp->Tail.Overlay.Thread = KeGetCurrentThread();
  state.irp = irp;
  return irp;
}

// Ends a request that never reached a driver.
void FailAtOnce(State& state, NTSTATUS status) {
  // Leaves irp null, so Finish skips the wait and only releases buffers and references.
  state.result = qm::kernel::IoResult{status, 0};
  state.completed.store(true);
  KeSetEvent(&state.done, IO_NO_INCREMENT, FALSE);
}

// Calls the driver attached to the given process, so a user request runs in the requester's
// context and kernel requests in the system process.
void Send(State& state, PDEVICE_OBJECT top, PEPROCESS context) {
  PIRP irp = state.irp;
  {
    qm::kernel::ProcessAttach attach(context);
    state.returned = IoCallDriver(top, irp);
  }
  // A pending request is checked later, in Finish, after its wait.
  if (state.returned == STATUS_PENDING) return;
  // Not pending: the dispatch routine has completed the IRP with what it returned.
  if (!state.completed.load())
    Violation("a dispatch routine returned 0x%08X without completing the IRP or returning STATUS_PENDING",
              static_cast<ULONG>(state.returned));
  // A routine that marked the IRP pending must return STATUS_PENDING.
  if (irp->PendingReturned)
    Violation("a dispatch routine marked the IRP pending and returned 0x%08X", static_cast<ULONG>(state.returned));
  if (irp->IoStatus.Status != state.returned)
    Violation("a dispatch routine returned 0x%08X but completed the IRP with 0x%08X", static_cast<ULONG>(state.returned),
              static_cast<ULONG>(irp->IoStatus.Status));
}

// The checks of a METHOD_BUFFERED copy-back of count bytes.
void CheckCopyBack(const State& state, ULONG_PTR count) {
  // Information above the output length would copy past the process's buffer. The remaining checks
  // are left to CheckWrittenBytes, given where the input ends and the buffer's size; a non-empty
  // string names the problem.
  if (count > state.outputLength)
    Violation("IoStatus.Information %u is more than the output buffer's %u bytes", static_cast<ULONG>(count),
              state.outputLength);
  std::string problem = qm::kernel::CheckWrittenBytes(
      state.systemBuffer, state.inputLength, std::max(state.inputLength, state.outputLength), count);
  if (!problem.empty()) qm::kernel::BugCheck("DRIVER_VERIFIER_IOMANAGER_VIOLATION", ("IoStatus.Information: " + problem).c_str());
}

// The I/O manager's last word on a request: waits for it, checks it, copies back, frees.
const qm::kernel::IoResult& Finish(State& state) {
  // Wait, the destructor and CancelProcessRequests may all reach Finish for one state; the lock
  // and flag let only the first do the work.
  std::lock_guard<std::mutex> guard(state.finishLock);
  if (state.finished) return state.result;
  state.finished = true;
  if (PIRP irp = state.irp) {
    KeWaitForSingleObject(&state.done, Executive, KernelMode, FALSE, nullptr);
    // STATUS_PENDING is allowed only after IoMarkIrpPending set PendingReturned.
    if (state.returned == STATUS_PENDING && !irp->PendingReturned)
      Violation("a dispatch routine returned STATUS_PENDING without IoMarkIrpPending (status 0x%08X)",
                static_cast<ULONG>(irp->IoStatus.Status));
    state.result = qm::kernel::IoResult{irp->IoStatus.Status, irp->IoStatus.Information};
    // With no output buffer, Information under STATUS_BUFFER_OVERFLOW is the size needed, not a
    // byte count; a reply of 24 would otherwise fail the first copy-back check, since 24 > 0.
    bool sizeQuery = state.outputLength == 0 && state.result.status == STATUS_BUFFER_OVERFLOW;
    // Only buffered device control copies back, and only for non-error statuses with a non-zero
    // count, so warnings such as STATUS_BUFFER_OVERFLOW with an output buffer still copy.
    if (state.deviceControl && !state.neither && !IsError(state.result.status) && !sizeQuery &&
        state.result.information) {
      CheckCopyBack(state, state.result.information);
      std::memcpy(state.output.data(), state.systemBuffer, state.result.information);
    }
    // The IRP goes first, then the system buffer, then the file and process references that kept
    // them valid.
    IoFreeIrp(irp);
    state.irp = nullptr;
  }
  if (state.systemBuffer) ExFreePoolWithTag(state.systemBuffer, kSystemBufferTag);
  state.systemBuffer = nullptr;
  if (state.file) ObDereferenceObject(state.file);
  state.file = nullptr;
  if (state.process) ObDereferenceObject(state.process);
  state.process = nullptr;
  return state.result;
}

// Erasing a state that is no longer in the set does nothing.
void Forget(State* state) {
  std::lock_guard<std::mutex> guard(g_outstandingLock);
  g_outstanding.erase(state);
}

// --- Files ---

void SendClose(void* context) {
  auto* file = static_cast<PFILE_OBJECT>(context);
  PDEVICE_OBJECT device = file->DeviceObject;
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(device);
  State state;
  PIRP irp = NewIrp(state, top, true);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_CLOSE;
  next->FileObject = file;
  irp->Tail.Overlay.OriginalFileObject = file;
  Send(state, top, PsInitialSystemProcess);
  Finish(state);
  // Balances the InterlockedIncrement made when the CREATE succeeded.
  InterlockedDecrement(&device->ReferenceCount);
  ObDereferenceObject(top);
  // Drops the device reference OpenOnDevice took when it built the file.
  ObDereferenceObject(device);
  ExFreePoolWithTag(file, kFileTag);
}

// The last reference to a file is gone.
void FileDeleted(void* body) {
  // Runs at the last reference. A file whose CREATE never succeeded gets no IRP_MJ_CLOSE; the
  // others need one at passive level, queued as work when the IRQL is raised.
  auto* file = static_cast<PFILE_OBJECT>(body);
  if (!(file->Flags & FO_HANDLE_CREATED)) {
    ObDereferenceObject(file->DeviceObject);
    ExFreePoolWithTag(file, kFileTag);
  } else if (KeGetCurrentIrql() == PASSIVE_LEVEL) {
    SendClose(file);
  } else {
    qm::kernel::QueueSystemWork(SendClose, file);
  }
}

void FileHandleClosed(void* body, PEPROCESS process, ULONG handlesLeft) {
  auto* file = static_cast<PFILE_OBJECT>(body);
  // Only the last handle of a successfully created file sends IRP_MJ_CLEANUP, in the closing
  // process.
  if (handlesLeft != 0 || !(file->Flags & FO_HANDLE_CREATED)) return;
  qm::kernel::AssertIrqlAtMost(PASSIVE_LEVEL, "closing a file's last handle");
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(file->DeviceObject);
  State state;
  // Keeps the file alive while the IRP is out; Finish drops it.
  ObReferenceObject(file);
  state.file = file;
  PIRP irp = NewIrp(state, top, true);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_CLEANUP;
  next->FileObject = file;
  irp->RequestorProcess = process;
  irp->Tail.Overlay.OriginalFileObject = file;
  Send(state, top, process);
  Finish(state);
  file->Flags |= FO_CLEANUP_COMPLETE;
  ObDereferenceObject(top);
}

NTSTATUS OpenOnDevice(PEPROCESS process, PDEVICE_OBJECT device, std::u16string_view fileName,
                      ACCESS_MASK desiredAccess, HANDLE* handle) {
  // The local struct drops the top-of-stack reference on every return path.
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(device);
  struct TopReference {
    PDEVICE_OBJECT device;
    ~TopReference() { ObDereferenceObject(device); }
  } topReference{top};
  if ((top->Flags & DO_DEVICE_INITIALIZING) || BeingDeleted(top) || BeingDeleted(device)) return STATUS_NO_SUCH_DEVICE;
  size_t nameBytes = fileName.size() * sizeof(char16_t);
  // MaximumLength gets nameBytes + 2 and is a USHORT; nameBytes is always even, and 0xFFFC + 2 =
  // 0xFFFE is the largest even value that fits.
  if (nameBytes > 0xFFFC) return STATUS_OBJECT_NAME_INVALID;
  // One zeroed allocation holds the FILE_OBJECT, then the name, then two zero bytes as its
  // terminator.
  auto* file = static_cast<PFILE_OBJECT>(ExAllocatePoolZero(NonPagedPool, sizeof(FILE_OBJECT) + nameBytes + 2, kFileTag));
  if (!file) return STATUS_INSUFFICIENT_RESOURCES;
  auto* name = reinterpret_cast<char16_t*>(file + 1);
  std::memcpy(name, fileName.data(), nameBytes);
  file->Type = IO_TYPE_FILE;
  file->Size = sizeof(FILE_OBJECT);
  file->DeviceObject = device;
  file->FileName = UNICODE_STRING{static_cast<USHORT>(nameBytes), static_cast<USHORT>(nameBytes + 2), name};
  // Released in FileDeleted or SendClose.
  ObReferenceObject(device);
  // With FO_HANDLE_CREATED still clear, a failed open ends in FileDeleted, which frees the file
  // without IRP_MJ_CLOSE.
  qm::kernel::ObjectCreate(file, *IoFileObjectType, u"", FileDeleted);
  ACCESS_MASK granted = MapFileAccess(desiredAccess);
  State state;
  ObReferenceObject(file);
  state.file = file;
  PIRP irp = NewIrp(state, top, false);
  if (!irp) {
    Finish(state);
    ObDereferenceObject(file);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // Lives on this stack frame; that holds because Finish waits for the IRP before returning.
  IO_SECURITY_CONTEXT security{nullptr, nullptr, granted, 0};
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_CREATE;
  next->Parameters.Create.SecurityContext = &security;
  // The create disposition sits in the top eight bits of Options.
  next->Parameters.Create.Options = FILE_OPEN << 24;
  next->Parameters.Create.ShareAccess = FILE_SHARE_READ | FILE_SHARE_WRITE;
  next->FileObject = file;
  irp->RequestorMode = UserMode;
  irp->RequestorProcess = process;
  irp->Tail.Overlay.OriginalFileObject = file;
  Send(state, top, process);
  NTSTATUS status = Finish(state).status;
  if (NT_SUCCESS(status)) {
    // Set before the handle exists, so closing that handle sends IRP_MJ_CLEANUP.
    file->Flags |= FO_HANDLE_CREATED;
    InterlockedIncrement(&device->ReferenceCount);
    *handle = qm::kernel::ObjectCreateUserHandle(file, process, granted);
  }
  ObDereferenceObject(file);  // the handle holds the file from here
  return status;
}

// --- Drivers ---

NTSTATUS InvalidDeviceRequest(PDEVICE_OBJECT, PIRP irp) {
  // LoadDriver installs this for every major function; it completes the IRP with the same status
  // it returns, as Send requires.
  irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_INVALID_DEVICE_REQUEST;
}

// One pool allocation: the driver object, its extension and the registry path, followed by the
// driver name and service path texts, each terminated.
struct DriverBlock {
  DRIVER_OBJECT driver;
  DRIVER_EXTENSION extension;
  UNICODE_STRING registryPath;
};

// --- The root bus ---

struct RootDevice {
  // Built in the device extension by placement new and destroyed by an explicit call in
  // DeleteRootDevice.
  qm::kernel::DeviceNode node;
};

// Guards g_rootDriver and g_rootDevices, the count of live root devices.
std::mutex g_rootLock;
PDRIVER_OBJECT g_rootDriver = nullptr;
size_t g_rootDevices = 0;

// Succeeds the listed minors; any other keeps the status its sender set, STATUS_NOT_SUPPORTED from
// SendRequestAndWait, and it returns exactly the status it completed with.
NTSTATUS RootPnp(PDEVICE_OBJECT, PIRP irp) {
  switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_QUERY_CAPABILITIES:
      irp->IoStatus.Status = STATUS_SUCCESS;
      break;
    default:
      break;
  }
  NTSTATUS status = irp->IoStatus.Status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS RootPower(PDEVICE_OBJECT device, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  if (stack->MinorFunction == IRP_MN_SET_POWER || stack->MinorFunction == IRP_MN_QUERY_POWER) {
    if (stack->MinorFunction == IRP_MN_SET_POWER && stack->Parameters.Power.Type == DevicePowerState)
      PoSetPowerState(device, DevicePowerState, stack->Parameters.Power.State);
    irp->IoStatus.Status = STATUS_SUCCESS;
  }
  // Called before completing, as power IRPs require.
  PoStartNextPowerIrp(irp);
  NTSTATUS status = irp->IoStatus.Status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// Only PnP and power are replaced; every other major function stays InvalidDeviceRequest.
NTSTATUS RootEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  driver->MajorFunction[IRP_MJ_PNP] = RootPnp;
  driver->MajorFunction[IRP_MJ_POWER] = RootPower;
  return STATUS_SUCCESS;
}

}  // namespace

namespace qm::kernel {

NTSTATUS LoadDriver(std::u16string_view name, PDRIVER_INITIALIZE driverEntry, PDRIVER_OBJECT* driver) {
  AssertIrqlAtMost(PASSIVE_LEVEL, "LoadDriver");
  // At 200 characters the service path is 252 characters, 504 bytes, far within a USHORT Length.
  if (!driver || !driverEntry || name.empty() || name.size() > 200) return STATUS_INVALID_PARAMETER;
  *driver = nullptr;
  std::u16string driverName = u"\\Driver\\" + std::u16string(name);
  std::u16string servicePath = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + std::u16string(name);
  // The + 2 makes room for both terminators.
  size_t bytes = sizeof(DriverBlock) + (driverName.size() + servicePath.size() + 2) * sizeof(char16_t);
  auto* block = static_cast<DriverBlock*>(ExAllocatePoolZero(NonPagedPool, bytes, kDriverTag));
  if (!block) return STATUS_INSUFFICIENT_RESOURCES;
  auto* text = reinterpret_cast<char16_t*>(block + 1);
  std::memcpy(text, driverName.c_str(), (driverName.size() + 1) * sizeof(char16_t));
  char16_t* path = text + driverName.size() + 1;
  std::memcpy(path, servicePath.c_str(), (servicePath.size() + 1) * sizeof(char16_t));
  PDRIVER_OBJECT object = &block->driver;
  object->Type = IO_TYPE_DRIVER;
  object->Size = sizeof(DRIVER_OBJECT);
  object->DriverExtension = &block->extension;
  // The name's MaximumLength leaves out the terminator, while the registry path's counts it.
  object->DriverName = UNICODE_STRING{static_cast<USHORT>(driverName.size() * 2), static_cast<USHORT>(driverName.size() * 2), text};
  object->DriverInit = driverEntry;
  for (PDRIVER_DISPATCH& dispatch : object->MajorFunction) dispatch = InvalidDeviceRequest;
  block->extension.DriverObject = object;
  block->registryPath =
      UNICODE_STRING{static_cast<USHORT>(servicePath.size() * 2), static_cast<USHORT>(servicePath.size() * 2 + 2), path};
  block->extension.ServiceKeyName = block->registryPath;
  // The deletion callback frees the whole block, because the driver object is its first member.
  ObjectCreate(object, *IoDriverObjectType, driverName,
               [](void* body) { ExFreePoolWithTag(body, kDriverTag); });
  NTSTATUS status = driverEntry(object, &block->registryPath);
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) BugCheck("IRQL_NOT_LESS_OR_EQUAL", "a DriverEntry returned at raised IRQL");
  if (!NT_SUCCESS(status)) {
    // After a failed entry, dropping the reference destroys the object, so no device may still
    // point at it.
    if (object->DeviceObject) BugCheck("DRIVER_VERIFIER_DETECTED_VIOLATION", "a failed DriverEntry left device objects");
    ObDereferenceObject(object);
    return status;
  }
  *driver = object;
  return status;
}

void UnloadDriver(PDRIVER_OBJECT driver) {
  AssertIrqlAtMost(PASSIVE_LEVEL, "UnloadDriver");
  if (driver->DriverUnload) driver->DriverUnload(driver);
  if (driver->DeviceObject)
    BugCheck("DRIVER_UNLOADED_WITHOUT_CANCELLING_PENDING_OPERATIONS", "a driver unloaded with device objects left");
  ObDereferenceObject(driver);
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT physicalDevice) {
  AssertIrqlAtMost(PASSIVE_LEVEL, "AddDevice");
  // A driver without AddDevice cannot take a physical device.
  if (!driver->DriverExtension->AddDevice) return STATUS_INVALID_DEVICE_REQUEST;
  NTSTATUS status = driver->DriverExtension->AddDevice(driver, physicalDevice);
  if (!NT_SUCCESS(status)) return status;
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(physicalDevice);
  bool initializing = (top->Flags & DO_DEVICE_INITIALIZING) != 0;
  ObDereferenceObject(top);
  if (initializing)
    BugCheck("DRIVER_VERIFIER_DETECTED_VIOLATION", "AddDevice left DO_DEVICE_INITIALIZING set on its device");
  return status;
}

PDEVICE_OBJECT CreateRootDevice(const DeviceNode& node) {
  AssertIrqlAtMost(PASSIVE_LEVEL, "CreateRootDevice");
  std::lock_guard<std::mutex> guard(g_rootLock);
  // The bus driver is loaded lazily under the lock, by the first device.
  if (!g_rootDriver && !NT_SUCCESS(LoadDriver(u"PnpManager", RootEntry, &g_rootDriver))) return nullptr;
  PDEVICE_OBJECT device = nullptr;
  if (!NT_SUCCESS(IoCreateDevice(g_rootDriver, sizeof(RootDevice), nullptr, FILE_DEVICE_UNKNOWN,
                                 FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &device))) {
    // A failed first device unloads the driver again, so it is never left loaded with no devices.
    if (g_rootDevices == 0) {
      UnloadDriver(g_rootDriver);
      g_rootDriver = nullptr;
    }
    return nullptr;
  }
  auto* root = new (device->DeviceExtension) RootDevice{node};
  device->DeviceNode = &root->node;
  // Cleared here because OpenOnDevice refuses a top device still initializing.
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  ++g_rootDevices;
  return device;
}

void DeleteRootDevice(PDEVICE_OBJECT physicalDevice) {
  AssertIrqlAtMost(PASSIVE_LEVEL, "DeleteRootDevice");
  std::lock_guard<std::mutex> guard(g_rootLock);
  if (!g_rootDriver || physicalDevice->DriverObject != g_rootDriver)
    BugCheck("INVALID_DEVICE_OBJECT", "DeleteRootDevice of a device the root bus did not make");
  physicalDevice->DeviceNode = nullptr;
  // An explicit destructor call matches the placement new in CreateRootDevice.
  static_cast<RootDevice*>(physicalDevice->DeviceExtension)->~RootDevice();
  IoDeleteDevice(physicalDevice);
  // The last root device unloads the bus driver; the next CreateRootDevice loads it anew.
  if (--g_rootDevices == 0) {
    UnloadDriver(g_rootDriver);
    g_rootDriver = nullptr;
  }
}

NTSTATUS SendRequestAndWait(PDEVICE_OBJECT device, UCHAR majorFunction, UCHAR minorFunction,
                            void (*setup)(PIO_STACK_LOCATION stack, PVOID context), PVOID context,
                            ULONG_PTR* information) {
  AssertIrqlAtMost(PASSIVE_LEVEL, "SendRequestAndWait");
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(device);
  State state;
  PIRP irp = NewIrp(state, top, false);
  if (!irp) {
    ObDereferenceObject(top);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // PnP and power start as not supported, so a stack where no driver handles the minor returns
  // that status.
  bool startsUnsupported = majorFunction == IRP_MJ_PNP || majorFunction == IRP_MJ_POWER;
  irp->IoStatus.Status = startsUnsupported ? STATUS_NOT_SUPPORTED : STATUS_SUCCESS;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = majorFunction;
  next->MinorFunction = minorFunction;
  // Runs after major and minor are set, so setup fills in only the parameters.
  if (setup) setup(next, context);
  Send(state, top, PsInitialSystemProcess);
  const IoResult& result = Finish(state);
  ObDereferenceObject(top);
  if (information) *information = result.information;
  return result.status;
}

NTSTATUS CreateFile(PEPROCESS process, std::u16string_view path, ACCESS_MASK desiredAccess, HANDLE* handle) {
  AssertIrqlAtMost(PASSIVE_LEVEL, "CreateFile");
  if (!IsUserProcess(process) || !handle) return STATUS_INVALID_PARAMETER;
  *handle = nullptr;
  PDEVICE_OBJECT device = nullptr;
  std::u16string fileName;
  // Both branches end with a referenced device, released after OpenOnDevice. For
  // "\Device\Foo\bar", end is the second backslash, the device is "\Device\Foo", and the file name
  // is "\bar"; a bare "\Device\Foo" gets an empty name.
  if (!ResolveDeviceInterface(path, &device, &fileName)) {
    if (path.size() <= kDevicePrefix.size() || !qm::win::EqualsNoCase(path.substr(0, kDevicePrefix.size()), kDevicePrefix))
      return STATUS_OBJECT_NAME_NOT_FOUND;
    size_t end = path.find(u'\\', kDevicePrefix.size());
    if (end == std::u16string_view::npos) end = path.size();
    device = static_cast<PDEVICE_OBJECT>(ObjectLookup(*IoDeviceObjectType, path.substr(0, end)));
    if (!device) return STATUS_OBJECT_NAME_NOT_FOUND;
    fileName = path.substr(end);
  }
  NTSTATUS status = OpenOnDevice(process, device, fileName, desiredAccess, handle);
  ObDereferenceObject(device);
  return status;
}

NTSTATUS CloseHandle(PEPROCESS process, HANDLE handle) {
  AssertIrqlAtMost(PASSIVE_LEVEL, "CloseHandle");
  return ObjectCloseHandle(process, handle);
}

IoRequest::IoRequest(std::unique_ptr<State> state) : state_(std::move(state)) {}

// Leaves the set first; if CancelProcessRequests is finishing this state, Forget blocks on
// g_outstandingLock until it is done. A pending request is cancelled, and Finish waits for it.
IoRequest::~IoRequest() {
  Forget(state_.get());
  if (!state_->completed.load()) Cancel();
  Finish(*state_);
}

bool IoRequest::Done() const { return state_->completed.load(); }

// The result is cached, so the destructor's later Finish returns it at once.
IoResult IoRequest::Wait() {
  Forget(state_.get());
  return Finish(*state_);
}

BOOLEAN IoRequest::Cancel() {
  std::lock_guard<std::mutex> guard(state_->finishLock);
  // Under finishLock, so the IRP cannot be freed between the check and IoCancelIrp.
  if (state_->finished || state_->completed.load() || !state_->irp) return FALSE;
  return IoCancelIrp(state_->irp);
}

// Holds copied-back bytes only after Finish; for METHOD_NEITHER it is the buffer the driver wrote
// directly.
std::span<const uint8_t> IoRequest::Output() const { return state_->output; }

std::unique_ptr<IoRequest> BeginDeviceIoControl(PEPROCESS process, HANDLE file, ULONG ioControlCode,
                                                std::span<const uint8_t> input, ULONG outputLength,
                                                std::span<const uint8_t> outputContents) {
  AssertIrqlAtMost(PASSIVE_LEVEL, "BeginDeviceIoControl");
  auto state = std::make_unique<State>();
  State& s = *state;
  // Built first, so every early failure still returns a request, completed through FailAtOnce.
  std::unique_ptr<IoRequest> request(new IoRequest(std::move(state)));
  if (!IsUserProcess(process) || input.size() > 0xFFFFFFFFu) {
    FailAtOnce(s, STATUS_INVALID_PARAMETER);
    return request;
  }
  ObReferenceObject(process);
  s.process = process;
  s.deviceControl = true;
  s.inputLength = static_cast<ULONG>(input.size());
  s.outputLength = outputLength;
  // For outputLength 8 and 3 bytes of contents, the output is those 3 bytes followed by 5 zeros.
  s.output.assign(outputLength, 0);
  std::copy_n(outputContents.begin(), std::min<size_t>(outputContents.size(), outputLength), s.output.begin());
  PVOID object = nullptr;
  OBJECT_HANDLE_INFORMATION info{};
  NTSTATUS status;
  {
    // Handles belong to a process, so the lookup runs attached to it.
    ProcessAttach attach(process);
    status = ObReferenceObjectByHandle(file, 0, *IoFileObjectType, UserMode, &object, &info);
  }
  if (!NT_SUCCESS(status)) {
    FailAtOnce(s, status);
    return request;
  }
  s.file = static_cast<PFILE_OBJECT>(object);
  ULONG access = ACCESS_FROM_CTL_CODE(ioControlCode);
  s.neither = METHOD_FROM_CTL_CODE(ioControlCode) == METHOD_NEITHER;
  if (METHOD_FROM_CTL_CODE(ioControlCode) != METHOD_BUFFERED && !s.neither) {
    FailAtOnce(s, STATUS_NOT_IMPLEMENTED);
    return request;
  }
  // A code needing read access requires FILE_READ_DATA on the handle, and one needing write access
  // requires FILE_WRITE_DATA.
  if (((access & FILE_READ_ACCESS) && !(info.GrantedAccess & FILE_READ_DATA)) ||
      ((access & FILE_WRITE_ACCESS) && !(info.GrantedAccess & FILE_WRITE_DATA))) {
    FailAtOnce(s, STATUS_ACCESS_DENIED);
    return request;
  }
  // For input 16 and output 64, the buffer is 64 bytes: 16 input bytes, then 48 poisoned for the
  // copy-back checks. METHOD_NEITHER keeps its own copy of the input instead.
  size_t size = s.neither ? 0 : std::max<size_t>(s.inputLength, outputLength);
  if (s.neither) s.input.assign(input.begin(), input.end());
  if (size) {
    s.systemBuffer = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, size, kSystemBufferTag));
    if (!s.systemBuffer) {
      FailAtOnce(s, STATUS_INSUFFICIENT_RESOURCES);
      return request;
    }
    if (!input.empty()) std::memcpy(s.systemBuffer, input.data(), input.size());
    qm::kernel::PoisonBytes(s.systemBuffer, input.size(), size);
  }
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(s.file->DeviceObject);
  PIRP irp = NewIrp(s, top, false);
  if (!irp) {
    ObDereferenceObject(top);
    FailAtOnce(s, STATUS_INSUFFICIENT_RESOURCES);
    return request;
  }
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
  next->Parameters.DeviceIoControl.InputBufferLength = s.inputLength;
  next->Parameters.DeviceIoControl.IoControlCode = ioControlCode;
  // Null when the input is empty, so the driver never gets a pointer to zero bytes.
  next->Parameters.DeviceIoControl.Type3InputBuffer = s.neither && !s.input.empty() ? s.input.data() : nullptr;
  next->FileObject = s.file;
  irp->AssociatedIrp.SystemBuffer = s.systemBuffer;
  irp->UserBuffer = s.output.data();
  irp->RequestorMode = UserMode;
  irp->RequestorProcess = process;
  irp->Tail.Overlay.OriginalFileObject = s.file;
  {
    // Registered before Send, so a process that ends during dispatch can still cancel it.
    std::lock_guard<std::mutex> guard(g_outstandingLock);
    g_outstanding.insert(&s);
  }
  Send(s, top, process);
  ObDereferenceObject(top);
  return request;
}

IoResult DeviceIoControl(PEPROCESS process, HANDLE file, ULONG ioControlCode, std::span<const uint8_t> input,
                         std::span<uint8_t> output) {
  // The output length must fit a ULONG before narrowing.
  if (output.size() > 0xFFFFFFFFu) return IoResult{STATUS_INVALID_PARAMETER, 0};
  std::unique_ptr<IoRequest> request =
      BeginDeviceIoControl(process, file, ioControlCode, input, static_cast<ULONG>(output.size()), output);
  IoResult result = request->Wait();
  std::span<const uint8_t> copied = request->Output();
  // Copies the whole output vector, outputLength bytes, which is output.size().
  std::copy(copied.begin(), copied.end(), output.begin());
  return result;
}

// Holds the global lock throughout: each of the process's requests leaves the set, is cancelled if
// still out, and is finished, which waits for it. The owner's later Wait or destructor gets the
// cached result.
void CancelProcessRequests(PEPROCESS process) {
  std::lock_guard<std::mutex> guard(g_outstandingLock);
  for (auto it = g_outstanding.begin(); it != g_outstanding.end();) {
    State* state = *it;
    if (state->process != process) {
      ++it;
      continue;
    }
    it = g_outstanding.erase(it);
    {
      std::lock_guard<std::mutex> finishGuard(state->finishLock);
      if (!state->finished && !state->completed.load() && state->irp) IoCancelIrp(state->irp);
    }
    Finish(*state);
  }
}

}  // namespace qm::kernel
