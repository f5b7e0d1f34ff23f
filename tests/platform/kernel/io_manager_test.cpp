/*
 * Tests the I/O manager from the side of a client process. Each test opens handles in a user
 * process through a device interface link or a named device, sends buffered device controls and
 * closes them, while a test driver records what each request looked like. SetUp stacks a function
 * device on a root device, then registers and enables an interface on the root device. TearDown
 * disables and frees that interface before the driver and the devices go. handler_ passes Plug and
 * Play and power requests down, logs every other request in seen_, and hands it to onRequest_ when
 * a test has set one. The tests cover the process and mode of each major function, opens that
 * fail, pending requests at cleanup and cancel, the copy-back rules for buffers, requests refused
 * up front, and completions that must bug-check.
 */
#include "platform/kernel/io_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/kernel/rtl.h"
#include "platform/win/text.h"
#include "tests/platform/kernel/kernel_fixture.h"
#include "tests/platform/kernel/test_driver.h"
#include "tests/support/test_support.h"

namespace qm::kernel {
namespace {

constexpr GUID kAsioInterface = {0x5F3C22C8, 0xDF9D, 0x4533, {0xBA, 0x46, 0x98, 0xD8, 0x48, 0x43, 0xFE, 0x3E}};
constexpr ULONG kReadCode = CTL_CODE(FILE_DEVICE_SOUND, 0x806, METHOD_BUFFERED, FILE_READ_ACCESS);
constexpr ULONG kWriteCode = CTL_CODE(FILE_DEVICE_SOUND, 0x811, METHOD_BUFFERED, FILE_WRITE_ACCESS);

std::u16string FileNameOf(PFILE_OBJECT file) {
  // FileName.Length counts bytes, so halving it gives the number of characters; a null file object
  // gives "(none)".
  return file ? std::u16string(file->FileName.Buffer, file->FileName.Length / 2) : u"(none)";
}

PFILE_OBJECT FileOf(PEPROCESS process, HANDLE handle) {
  // Handle values belong to one process, so the lookup runs attached to the process that owns the
  // handle.
  ProcessAttach attach(process);
  return static_cast<PFILE_OBJECT>(ObjectFromHandle(handle, *IoFileObjectType));
}

// What a driver saw of one request.
struct Seen {
  UCHAR major;
  PEPROCESS process;
  std::u16string file;
  BOOLEAN is32Bit;
  KPROCESSOR_MODE mode;
};

// A function device on a root device with the interface registered, enabled and freed again.
class IoManagerTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    pdo_ = std::make_unique<RootDevice>();
    driver_ = std::make_unique<TestDriver>();
    fdo_ = driver_->AddDevice(&handler_, pdo_->get());
    UNICODE_STRING reference = RTL_CONSTANT_STRING(u"QZASIOPrivateInterface");
    // link_ receives a string that TearDown frees with RtlFreeUnicodeString.
    ASSERT_EQ(IoRegisterDeviceInterface(pdo_->get(), &kAsioInterface, &reference, &link_), STATUS_SUCCESS);
    ASSERT_EQ(IoSetDeviceInterfaceState(&link_, TRUE), STATUS_SUCCESS);
  }
  void TearDown() override {
    // TearDown undoes SetUp in reverse: the interface is disabled and its string freed before the
    // driver and devices are destroyed.
    IoSetDeviceInterfaceState(&link_, FALSE);
    RtlFreeUnicodeString(&link_);
    driver_.reset();
    pdo_.reset();
    KernelTest::TearDown();
  }

  // Length counts bytes, so halving it gives the number of characters.
  std::u16string Link() const { return std::u16string(link_.Buffer, link_.Length / 2); }
  HANDLE Open(PEPROCESS process, ACCESS_MASK access = GENERIC_READ | GENERIC_WRITE) {
    HANDLE file = nullptr;
    // Open checks for success itself and returns null when the open fails.
    EXPECT_EQ(CreateFile(process, Link(), access, &file), STATUS_SUCCESS);
    return file;
  }

  // The function device's requests, by default recorded and completed with success.
  Handler handler_ = [this](PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // Plug and Play and power requests go down unrecorded, so seen_ holds only requests that came
    // from handles.
    if (stack->MajorFunction == IRP_MJ_PNP || stack->MajorFunction == IRP_MJ_POWER) return PassDown(device, irp);
    seen_.push_back(Seen{stack->MajorFunction, PsGetCurrentProcess(), FileNameOf(stack->FileObject),
                         IoIs32bitProcess(irp), irp->RequestorMode});
    // Without onRequest_, every recorded request completes at once with success.
    return onRequest_ ? onRequest_(device, irp) : Complete(irp, STATUS_SUCCESS);
  };
  Handler onRequest_;
  std::vector<Seen> seen_;
  std::unique_ptr<RootDevice> pdo_;
  std::unique_ptr<TestDriver> driver_;
  PDEVICE_OBJECT fdo_ = nullptr;
  UNICODE_STRING link_{};
};

TEST_F(IoManagerTest, FilesAreCreatedCleanedUpAndClosedEachInItsProcess) {
  UserProcess client(true);
  std::u16string lowered = qm::win::ToLower(Link());
  // Lower-cases the whole link and replaces its first four characters with \\?\, so the open must
  // match the link regardless of case and of that prefix.
  lowered.replace(0, 4, u"\\\\?\\");  // as the client spells it
  HANDLE file = nullptr;
  ASSERT_EQ(CreateFile(client.get(), lowered, GENERIC_READ | GENERIC_WRITE, &file), STATUS_SUCCESS);
  // Handles given to a 32-bit client must fit in 32 bits; the requests below show that
  // client(true) is reported as 32-bit.
  EXPECT_LE(reinterpret_cast<uintptr_t>(file), 0xFFFFFFFFu);
  std::vector<uint8_t> out(4);
  EXPECT_EQ(DeviceIoControl(client.get(), file, kReadCode, {}, out).status, STATUS_SUCCESS);
  ASSERT_EQ(CloseHandle(client.get(), file), STATUS_SUCCESS);

  struct Expected {
    UCHAR major;
    PEPROCESS process;
    BOOLEAN is32Bit;
    KPROCESSOR_MODE mode;
  };
  const Expected expected[] = {
      {IRP_MJ_CREATE, client.get(), TRUE, UserMode},
      {IRP_MJ_DEVICE_CONTROL, client.get(), TRUE, UserMode},
      {IRP_MJ_CLEANUP, client.get(), FALSE, KernelMode},  // in the process that closed its last handle
      {IRP_MJ_CLOSE, PsInitialSystemProcess, FALSE, KernelMode},
  };
  ASSERT_EQ(seen_.size(), std::size(expected));
  for (size_t i = 0; i < seen_.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen_[i].major, expected[i].major);
    EXPECT_EQ(seen_[i].process, expected[i].process);
    EXPECT_EQ(seen_[i].is32Bit, expected[i].is32Bit);
    EXPECT_EQ(seen_[i].mode, expected[i].mode);
    EXPECT_EQ(test::U8(seen_[i].file), "\\qzasioprivateinterface")
        << "the rest of the path after the interface's base link, as the client spelled it";
  }
}

TEST_F(IoManagerTest, WhatCannotBeOpenedIsNotSentOrNotKept) {
  UserProcess client;
  Handler named = [](PDEVICE_OBJECT, PIRP irp) {
    // Only the file name "\Refused" is refused; every other open of this device succeeds.
    bool refuse = FileNameOf(IoGetCurrentIrpStackLocation(irp)->FileObject) == u"\\Refused";
    return Complete(irp, refuse ? STATUS_ACCESS_DENIED : STATUS_SUCCESS);
  };
  // A second, named device of the same driver, attached to nothing.
  PDEVICE_OBJECT device = driver_->AddDevice(&named, nullptr, u"\\Device\\QmNamed");
  HANDLE file = nullptr;
  ASSERT_EQ(CreateFile(client.get(), u"\\Device\\QmNamed\\Pin0", GENERIC_READ, &file), STATUS_SUCCESS);
  EXPECT_EQ(test::U8(FileNameOf(FileOf(client.get(), file))), "\\Pin0");
  EXPECT_EQ(FileOf(client.get(), file)->DeviceObject, device);
  // The open file holds one reference on its device, and closing the handle releases it.
  EXPECT_EQ(device->ReferenceCount, 1);
  CloseHandle(client.get(), file);
  EXPECT_EQ(device->ReferenceCount, 0);

  struct Case {
    const char* name;
    std::u16string path;
    NTSTATUS status;
  };
  const Case cases[] = {
      {"refused by the driver", u"\\Device\\QmNamed\\Refused", STATUS_ACCESS_DENIED},
      {"no such device", u"\\Device\\QmNothing", STATUS_OBJECT_NAME_NOT_FOUND},
      {"no such interface", u"\\??\\USB#VID_0000#{5f3c22c8-df9d-4533-ba46-98d84843fe3e}", STATUS_OBJECT_NAME_NOT_FOUND},
      {"not a device path", u"C:\\Windows", STATUS_OBJECT_NAME_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CreateFile(client.get(), c.path, GENERIC_READ, &file), c.status);
    EXPECT_EQ(file, nullptr);
  }
  // Opening a device that is still marked as initializing fails. The flag is cleared again
  // afterwards so that later opens work.
  device->Flags |= DO_DEVICE_INITIALIZING;
  EXPECT_EQ(CreateFile(client.get(), u"\\Device\\QmNamed", GENERIC_READ, &file), STATUS_NO_SUCH_DEVICE);
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  // A disabled interface link cannot be found. It is enabled again because the pool-fault cases
  // below open through it.
  ASSERT_EQ(IoSetDeviceInterfaceState(&link_, FALSE), STATUS_SUCCESS);
  EXPECT_EQ(CreateFile(client.get(), Link(), GENERIC_READ, &file), STATUS_OBJECT_NAME_NOT_FOUND);
  ASSERT_EQ(IoSetDeviceInterfaceState(&link_, TRUE), STATUS_SUCCESS);
  for (const char* tag : {"File", "Irp "}) {
    SCOPED_TRACE(tag);
    // Failing the "File" or "Irp " pool allocations makes the create fail for lack of resources.
    PoolFailTag(PoolTag(tag));
    EXPECT_EQ(CreateFile(client.get(), Link(), GENERIC_READ, &file), STATUS_INSUFFICIENT_RESOURCES);
    PoolClearFaults();
  }
  // Only handler_ records requests, so this covers the opens through the link: none of them
  // reached the function device.
  EXPECT_TRUE(seen_.empty()) << "a failed create is followed by neither cleanup nor close";
}

// A driver that keeps one request pending until cancelled or cleaned up.
struct Parked {
  // lock guards irp between Park, Take and the cancel routine.
  KSPIN_LOCK lock;
  PIRP irp = nullptr;
  Parked() { KeInitializeSpinLock(&lock); }
  // The cancel routine is a lambda without captures, so it finds the object through this static,
  // which a test must set before parking.
  static Parked* current;

  NTSTATUS Park(PIRP request) {
    // Marked pending before it is published, so that returning STATUS_PENDING below is allowed.
    IoMarkIrpPending(request);
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    irp = request;
    IoSetCancelRoutine(request, [](PDEVICE_OBJECT, PIRP cancelled) {
      // The cancel spin lock is released first. The IRP is completed only if Take still finds this
      // same IRP, so a request is never completed twice.
      IoReleaseCancelSpinLock(cancelled->CancelIrql);
      if (current->Take(false) == cancelled) Complete(cancelled, STATUS_CANCELLED);
    });
    KeReleaseSpinLock(&lock, old);
    return STATUS_PENDING;
  }
  // The parked request (its cancel routine cleared when clearCancel), or null.
  PIRP Take(bool clearCancel) {
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    PIRP taken = irp;
    // IoSetCancelRoutine returns the previous routine. A null result means the cancel path has
    // already claimed the IRP and will complete it, so Take leaves it alone.
    if (taken && clearCancel && !IoSetCancelRoutine(taken, nullptr)) taken = nullptr;  // its cancel routine has it
    // The cancel routine calls Take(false), because the routine was already cleared before it was
    // called.
    if (taken) irp = nullptr;
    KeReleaseSpinLock(&lock, old);
    return taken;
  }
};
Parked* Parked::current = nullptr;

TEST_F(IoManagerTest, APendingRequestIsCompletedAtCleanupAndTheCloseWaitsForIt) {
  Parked parked;
  Parked::current = &parked;
  // Device controls are parked, and cleanup completes any parked request before completing itself.
  onRequest_ = [&](PDEVICE_OBJECT, PIRP irp) {
    switch (IoGetCurrentIrpStackLocation(irp)->MajorFunction) {
      case IRP_MJ_DEVICE_CONTROL:
        return parked.Park(irp);
      case IRP_MJ_CLEANUP:
        if (PIRP pending = parked.Take(true)) Complete(pending, STATUS_SUCCESS);
        return Complete(irp, STATUS_SUCCESS);
      default:
        return Complete(irp, STATUS_SUCCESS);
    }
  };
  UserProcess client;
  HANDLE file = Open(client.get());
  // Returns while the request is still pending, and stop tracks it.
  std::unique_ptr<IoRequest> stop = BeginDeviceIoControl(client.get(), file, kWriteCode, {}, 0);
  EXPECT_FALSE(stop->Done());
  // Closing the last handle sends cleanup, which completes the parked request, so stop is done
  // once CloseHandle returns.
  ASSERT_EQ(CloseHandle(client.get(), file), STATUS_SUCCESS);
  EXPECT_TRUE(stop->Done());
  auto majors = [&] {
    std::vector<UCHAR> m;
    for (const Seen& s : seen_) m.push_back(s.major);
    return m;
  };
  EXPECT_EQ(majors(), (std::vector<UCHAR>{IRP_MJ_CREATE, IRP_MJ_DEVICE_CONTROL, IRP_MJ_CLEANUP}))
      << "the request still holds the file";
  // Once the request has been waited for, it no longer holds the file, and the close finally
  // arrives.
  EXPECT_EQ(stop->Wait().status, STATUS_SUCCESS);
  EXPECT_EQ(majors().back(), IRP_MJ_CLOSE);

  // Cancelled by its process, and by its process's end.
  file = Open(client.get());
  stop = BeginDeviceIoControl(client.get(), file, kWriteCode, {}, 0);
  // Cancel reports true while a request is outstanding and false after it has completed.
  EXPECT_TRUE(stop->Cancel());
  EXPECT_EQ(stop->Wait().status, STATUS_CANCELLED);
  EXPECT_FALSE(stop->Cancel());
  stop = BeginDeviceIoControl(client.get(), file, kWriteCode, {}, 0);
  seen_.clear();
  // Ending the process cancels its outstanding request and closes its handle, which gives a
  // cleanup and a close.
  client.Terminate();
  EXPECT_EQ(stop->Wait().status, STATUS_CANCELLED);
  EXPECT_EQ(majors(), (std::vector<UCHAR>{IRP_MJ_CLEANUP, IRP_MJ_CLOSE}));
}

TEST_F(IoManagerTest, BufferedRequestsSeeAPoisonedSystemBufferAndGetExactlyWhatWasReturned) {
  struct Case {
    const char* name;
    ULONG in, out, write;
    ULONG_PTR information;
    NTSTATUS status;
    ULONG copied;
  };
  // Example: "input longer than output" has 12 bytes in and 4 out, and the driver writes and
  // reports 2. Output bytes 0 and 1 become 0x40 and 0x41, while bytes 2 and 3 keep 0xEE. On an
  // error status nothing is copied back. A warning status passes its information through, and an
  // empty output buffer copies nothing.
  const Case cases[] = {
      {"exact", 0, 8, 8, 8, STATUS_SUCCESS, 8},
      {"fewer than room", 0, 16, 4, 4, STATUS_SUCCESS, 4},
      {"input and output share the buffer", 8, 8, 0, 8, STATUS_SUCCESS, 8},
      {"input longer than output", 12, 4, 2, 2, STATUS_SUCCESS, 2},
      {"size query", 0, 0, 0, 4, STATUS_BUFFER_OVERFLOW, 0},
      {"part of it, with overflow", 0, 4, 4, 4, STATUS_BUFFER_OVERFLOW, 4},
      {"an error copies nothing", 0, 8, 8, 8, STATUS_UNSUCCESSFUL, 0},
      {"nothing either way", 0, 0, 0, 0, STATUS_SUCCESS, 0},
  };
  // Points at the running case, whose sizes the handler checks and whose write count and status it
  // uses.
  const Case* current = nullptr;
  std::vector<uint8_t> sawBeyondInput;
  onRequest_ = [&](PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MajorFunction != IRP_MJ_DEVICE_CONTROL) return Complete(irp, STATUS_SUCCESS);
    auto* buffer = static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer);
    EXPECT_EQ(stack->Parameters.DeviceIoControl.InputBufferLength, current->in);
    EXPECT_EQ(stack->Parameters.DeviceIoControl.OutputBufferLength, current->out);
    // A system buffer exists exactly when either length is nonzero, and it is max(in, out) bytes
    // long.
    EXPECT_EQ(buffer == nullptr, std::max(current->in, current->out) == 0);
    ULONG size = std::max(current->in, current->out);
    sawBeyondInput.clear();
    // Keeps the bytes from the end of the input up to the buffer's size as they were before the
    // driver writes.
    if (buffer) sawBeyondInput.assign(buffer + current->in, buffer + size);
    for (ULONG i = 0; i < current->write; ++i) buffer[i] = static_cast<uint8_t>(0x40 + i);
    return Complete(irp, current->status, current->information);
  };
  UserProcess client;
  HANDLE file = Open(client.get());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    current = &c;
    std::vector<uint8_t> input(c.in);
    for (ULONG i = 0; i < c.in; ++i) input[i] = static_cast<uint8_t>(0x10 + i);
    std::vector<uint8_t> output(c.out, 0xEE);
    IoResult result = DeviceIoControl(client.get(), file, kReadCode, input, output);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.information, c.information);
    for (ULONG i = 0; i < c.out; ++i) {
      // What is not copied back stays as the caller left it.
      uint8_t expected = i >= c.copied ? 0xEE : i < c.write ? static_cast<uint8_t>(0x40 + i) : input[i];
      EXPECT_EQ(output[i], expected) << "byte " << i;
    }
    EXPECT_EQ(std::count(sawBeyondInput.begin(), sawBeyondInput.end(), 0), 0)
        << "the room beyond the input is poisoned, not zeroed";
  }
  CloseHandle(client.get(), file);
}

TEST_F(IoManagerTest, RequestsRefusedBeforeAnyDriverSeesThem) {
  UserProcess client, other;
  HANDLE readOnly = Open(client.get(), GENERIC_READ);
  // Handle values are per process: one the client never had.
  HANDLE otherHandles[3] = {Open(other.get()), Open(other.get()), Open(other.get())};
  HANDLE foreign = otherHandles[2];
  HANDLE closed = Open(client.get());
  // A handle value that the client once had and that is now closed.
  CloseHandle(client.get(), closed);
  // Drops the create, cleanup and close of the opens above, so seen_ holds only what the cases
  // cause.
  seen_.clear();
  struct Case {
    const char* name;
    HANDLE file;
    ULONG code;
    const char* failTag;
    NTSTATUS status;
  };
  // The write code needs write access that readOnly lacks, and METHOD_IN_DIRECT is not handled.
  // The pool tags "IoSB" and "Irp " fail the system buffer and the IRP allocations.
  const Case cases[] = {
      {"no write access", readOnly, kWriteCode, nullptr, STATUS_ACCESS_DENIED},
      {"direct I/O", readOnly, CTL_CODE(FILE_DEVICE_SOUND, 0x806, METHOD_IN_DIRECT, FILE_READ_ACCESS), nullptr,
       STATUS_NOT_IMPLEMENTED},
      {"another process's handle", foreign, kReadCode, nullptr, STATUS_INVALID_HANDLE},
      {"a closed handle", closed, kReadCode, nullptr, STATUS_INVALID_HANDLE},
      {"no system buffer", readOnly, kReadCode, "IoSB", STATUS_INSUFFICIENT_RESOURCES},
      {"no IRP", readOnly, kReadCode, "Irp ", STATUS_INSUFFICIENT_RESOURCES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.failTag) PoolFailTag(PoolTag(c.failTag));
    std::vector<uint8_t> output(4);
    IoResult result = DeviceIoControl(client.get(), c.file, c.code, {}, output);
    // Faults are cleared right after the call, so each one affects only its own request.
    PoolClearFaults();
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.information, 0u);
  }
  // None of the refused requests reached the driver.
  EXPECT_TRUE(seen_.empty());
}

using IoManagerDeathTest = IoManagerTest;

TEST_F(IoManagerDeathTest, BrokenCompletionsAreABugCheck) {
  // The threadsafe style runs each death test by re-executing the test binary.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    Handler driver;
    ULONG out;
    const char* message;
  };
  // Builds a driver that writes count bytes of 1 and reports information as its result.
  auto writes = [](ULONG count, ULONG_PTR information) {
    return Handler([=](PDEVICE_OBJECT, PIRP irp) {
      auto* buffer = static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer);
      for (ULONG i = 0; i < count; ++i) buffer[i] = 1;
      return Complete(irp, STATUS_SUCCESS, information);
    });
  };
  // Traces: 12 reported against an 8-byte output; 8 reported but only 4 written; bytes 0 and 15
  // written with 1 to 14 left as a hole; and four ways the returned status and the completion
  // disagree. Each message is a regular expression, so its parentheses are escaped.
  const Case cases[] = {
      {"more than the output", writes(8, 12), 8, "more than the output buffer"},
      {"past what was written", writes(4, 8), 8, "runs past the last byte the driver wrote \\(4\\)"},
      {"a hole of unwritten bytes",
       [](PDEVICE_OBJECT, PIRP irp) {
         auto* buffer = static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer);
         buffer[0] = buffer[15] = 1;
         return Complete(irp, STATUS_SUCCESS, 16);
       },
       16, "unwritten bytes at offset 1"},
      {"pending without IoMarkIrpPending", [](PDEVICE_OBJECT, PIRP irp) {
         Complete(irp, STATUS_SUCCESS);
         return STATUS_PENDING;
       }, 0, "STATUS_PENDING without IoMarkIrpPending"},
      {"marked pending, returned success", [](PDEVICE_OBJECT, PIRP irp) {
         IoMarkIrpPending(irp);
         return Complete(irp, STATUS_SUCCESS);
       }, 0, "marked the IRP pending and returned 0x00000000"},
      {"neither completed nor pending", [](PDEVICE_OBJECT, PIRP) { return STATUS_SUCCESS; }, 0,
       "without completing the IRP"},
      {"returned another status than completed", [](PDEVICE_OBJECT, PIRP irp) {
         Complete(irp, STATUS_UNSUCCESSFUL);
         return STATUS_SUCCESS;
       }, 0, "completed the IRP with 0xC0000001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case sets up its own client and handle inside the dying code, so nothing it does
    // reaches the next case.
    EXPECT_DEATH(
        {
          UserProcess client;
          HANDLE file = Open(client.get());
          onRequest_ = c.driver;
          std::vector<uint8_t> output(c.out);
          DeviceIoControl(client.get(), file, kReadCode, {}, output);
        },
        c.message);
  }
}

}  // namespace
}  // namespace qm::kernel
