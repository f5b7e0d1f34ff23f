/*
 * Tests the simulated kernel's MDL support: building an MDL over a non-paged block, mapping it
 * into user processes, and the checks that tie each user view to the process that owns it. Shared
 * pairs a zeroed 10000-byte block with its MDL. Its MapInto and UnmapIn attach to the target
 * process first, because user-mode mapping and unmapping act on the current process. MappingDriver
 * makes the same calls from a device handler: a device-control request maps the buffer in the
 * caller's context, and the cleanup or close that CloseHandle sends removes the view. The death
 * tests check the bug-check messages for views unmapped in the wrong process, views outliving
 * their MDL, buffer or process, and MDLs built or mapped where they may not be.
 */
#include "platform/kernel/mdl.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/platform/kernel/kernel_fixture.h"
#include "tests/platform/kernel/test_driver.h"

namespace qm::kernel {
namespace {

constexpr ULONG kTag = PoolTag("USBd");
// Larger than one page, so the view spans several pages and its end sits at an uneven offset.
constexpr ULONG kSize = 10000;

class MdlTest : public KernelTest {};

// A non-paged buffer with its MDL built.
struct Shared {
  uint8_t* buffer;
  PMDL mdl;
  // The MDL must be built before any mapping, and it describes the whole block.
  Shared() {
    buffer = static_cast<uint8_t*>(ExAllocatePoolZero(NonPagedPool, kSize, kTag));
    mdl = IoAllocateMdl(buffer, kSize, FALSE, FALSE, nullptr);
    MmBuildMdlForNonPagedPool(mdl);
  }
  // The MDL describing the buffer is freed before the buffer. Either free bug-checks if a process
  // still holds a view, so every view must be unmapped first.
  ~Shared() {
    IoFreeMdl(mdl);
    ExFreePoolWithTag(buffer, kTag);
  }
  // A view in the process (null when refused).
  PVOID MapInto(PEPROCESS process) {
    // Attaching makes the process current for the call; mapping while the system process is
    // current is refused with a bug check (last death test).
    ProcessAttach attach(process);
    return MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, FALSE, NormalPagePriority);
  }
  void UnmapIn(PEPROCESS process, PVOID view) {
    // Unmapping must run in the process that owns the view, or the kernel bug-checks (first death
    // test).
    ProcessAttach attach(process);
    MmUnmapLockedPages(view, mdl);
  }
};

TEST_F(MdlTest, AViewShowsTheSameMemoryToItsProcessOnly) {
  // The true flag makes small a 32-bit process, so its view has to fall below the WOW64 user limit
  // checked further down.
  UserProcess small(true, u"small.exe"), large(false, u"large.exe");
  Shared shared;
  // For an MDL built over non-paged pool, the system address is the buffer itself.
  EXPECT_EQ(MmGetSystemAddressForMdlSafe(shared.mdl, NormalPagePriority), shared.buffer);
  EXPECT_EQ(MmGetMdlByteCount(shared.mdl), kSize);
  PVOID view32 = shared.MapInto(small.get());
  PVOID view64 = shared.MapInto(large.get());
  ASSERT_NE(view32, nullptr);
  ASSERT_NE(view64, nullptr);
  auto address32 = reinterpret_cast<ULONG_PTR>(view32), address64 = reinterpret_cast<ULONG_PTR>(view64);
  EXPECT_LE(address32 + kSize - 1, MM_HIGHEST_USER_ADDRESS_WOW64) << "a 32-bit process can hold the address";
  EXPECT_LE(address64 + kSize - 1, MM_HIGHEST_USER_ADDRESS);
  // A view keeps the buffer's offset within its page, so only the page-aligned part of the address
  // differs.
  EXPECT_EQ(address32 & (PAGE_SIZE - 1), reinterpret_cast<ULONG_PTR>(shared.buffer) & (PAGE_SIZE - 1));

  // UserMemory reads through the process's own address space and returns an empty span when any
  // byte of the range is not mapped there.
  std::span<uint8_t> seen = UserMemory(small.get(), address32, kSize);
  ASSERT_EQ(seen.size(), kSize);
  seen[5] = 0x42;
  EXPECT_EQ(shared.buffer[5], 0x42) << "what the process writes, the driver reads";
  shared.buffer[kSize - 1] = 7;
  EXPECT_EQ(UserMemory(large.get(), address64 + kSize - 1, 1)[0], 7);
  // The 32-bit view's address is not mapped in the 64-bit process, although both views show the
  // same buffer.
  EXPECT_TRUE(UserMemory(large.get(), address32, 4).empty()) << "another process's view";
  // The range starts on the view's last byte, and its second byte falls outside the view.
  EXPECT_TRUE(UserMemory(small.get(), address32 + kSize - 1, 2).empty()) << "past the view's end";

  shared.UnmapIn(small.get(), view32);
  // After unmapping, the address no longer resolves in that process.
  EXPECT_TRUE(UserMemory(small.get(), address32, 1).empty());
  shared.UnmapIn(large.get(), view64);
  MmUnmapLockedPages(shared.buffer, shared.mdl);  // the system address stays
}

TEST_F(MdlTest, MappingAndAllocationFailuresAreReported) {
  UserProcess client;
  Shared shared;
  // Only the second user mapping from now on fails; the call before it and the one after it
  // succeed.
  FailNthUserMapping(2);
  PVOID first = shared.MapInto(client.get());
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(shared.MapInto(client.get()), nullptr);
  PVOID third = shared.MapInto(client.get());
  EXPECT_NE(third, nullptr);
  shared.UnmapIn(client.get(), first);
  shared.UnmapIn(client.get(), third);

  // IoAllocateMdl takes its MDL from pool under this tag, so failing the tag makes MDL allocation
  // return null.
  PoolFailTag(PoolTag("Mdl "));
  EXPECT_EQ(IoAllocateMdl(shared.buffer, 16, FALSE, FALSE, nullptr), nullptr);
  PoolClearFaults();
  PIRP irp = IoAllocateIrp(1, FALSE);
  // Given an IRP, the first MDL becomes the IRP's MdlAddress.
  PMDL primary = IoAllocateMdl(shared.buffer, 16, FALSE, FALSE, irp);
  // With the secondary-buffer flag set, the MDL is chained through Next behind the IRP's existing
  // one instead of replacing it.
  PMDL secondary = IoAllocateMdl(shared.buffer + 16, 16, TRUE, FALSE, irp);
  EXPECT_EQ(irp->MdlAddress, primary);
  EXPECT_EQ(primary->Next, secondary);
  // Freed in reverse order of chaining, and both before the IRP that lists them.
  IoFreeMdl(secondary);
  IoFreeMdl(primary);
  IoFreeIrp(irp);
}

// A driver that maps a buffer into its caller on a request and removes the view at cleanup, or
// (wrongly) at close.
struct MappingDriver {
  Shared shared;
  PVOID view = nullptr;
  // False removes the view at cleanup, which runs in the caller's process; true defers it to
  // close, which arrives in the system process and bug-checks.
  bool unmapAtClose = false;
  Handler handler = [this](PDEVICE_OBJECT, PIRP irp) {
    switch (IoGetCurrentIrpStackLocation(irp)->MajorFunction) {
      case IRP_MJ_DEVICE_CONTROL:
        // Device control runs in the requesting process, so the current process is the caller and
        // the view lands in its address space.
        view = shared.MapInto(PsGetCurrentProcess());
        *static_cast<ULONG_PTR*>(irp->AssociatedIrp.SystemBuffer) = reinterpret_cast<ULONG_PTR>(view);
        // On success the returned byte count is the size of the pointer just written; on failure
        // nothing is reported as returned.
        return Complete(irp, view ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES, view ? sizeof(ULONG_PTR) : 0);
      case IRP_MJ_CLEANUP:
      case IRP_MJ_CLOSE:
        // The comparison is true at cleanup when unmapAtClose is false and at close when it is
        // true, so each setting unmaps exactly once.
        if (view && unmapAtClose == (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_CLOSE)) {
          MmUnmapLockedPages(view, shared.mdl);
          // Clearing the view keeps the later of the two requests from unmapping it a second time.
          view = nullptr;
        }
        return Complete(irp, STATUS_SUCCESS);
      default:
        return Complete(irp, STATUS_SUCCESS);
    }
  };

  // Opens the driver's device for the process, has it map the buffer and closes the handle again;
  // the process sees the buffer's first byte through its view meanwhile.
  void RoundTrip(PEPROCESS process) {
    HANDLE file = nullptr;
    // The path must match the name the test registers with AddDevice.
    ASSERT_EQ(CreateFile(process, u"\\Device\\QmMapper", GENERIC_READ | GENERIC_WRITE, &file), STATUS_SUCCESS);
    // Eight bytes holds the ULONG_PTR that the handler writes into the system buffer.
    std::vector<uint8_t> out(8);
    IoResult result =
        DeviceIoControl(process, file, CTL_CODE(FILE_DEVICE_SOUND, 0x80E, METHOD_BUFFERED, FILE_ANY_ACCESS), {}, out);
    ASSERT_EQ(result.status, STATUS_SUCCESS);
    ULONG_PTR address;
    // Copied out with memcpy, because the vector's storage carries no alignment guarantee for
    // ULONG_PTR.
    std::memcpy(&address, out.data(), sizeof address);
    shared.buffer[0] = 0x5A;
    // A write through the driver's pointer is read back through the process's view, which proves
    // the view is live until the handle is closed.
    EXPECT_EQ(UserMemory(process, address, 1)[0], 0x5A);
    // Closing the last handle sends cleanup and then close to the handler.
    CloseHandle(process, file);
  }
};

TEST_F(MdlTest, AViewIsRemovedAtCleanupInTheProcessThatOwnsIt) {
  TestDriver driver;
  MappingDriver mapper;
  driver.AddDevice(&mapper.handler, nullptr, u"\\Device\\QmMapper");
  UserProcess client(true);
  mapper.RoundTrip(client.get());
  // A null view after CloseHandle shows that cleanup, run in the client's process, removed the
  // view.
  EXPECT_EQ(mapper.view, nullptr);
}

using MdlDeathTest = MdlTest;

TEST_F(MdlDeathTest, ViewsOutlivingTheirOwnerOrRemovedElsewhereAreABugCheck) {
  // The threadsafe style re-executes the test binary for each death statement instead of forking
  // the current process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        UserProcess a(false, u"a.exe");
        UserProcess b(false, u"b.exe");
        Shared shared;
        shared.UnmapIn(b.get(), shared.MapInto(a.get()));
      },
      "belongs to process 'a.exe', unmapped in process 'b.exe'");
  EXPECT_DEATH(
      {
        TestDriver driver;
        MappingDriver mapper;
        mapper.unmapAtClose = true;
        driver.AddDevice(&mapper.handler, nullptr, u"\\Device\\QmMapper");
        UserProcess client(true, u"client.exe");
        mapper.RoundTrip(client.get());
      },
      "belongs to process 'client.exe', unmapped in process 'System'");
  EXPECT_DEATH(
      {
        UserProcess a(false, u"a.exe");
        Shared shared;
        shared.MapInto(a.get());
        IoFreeMdl(shared.mdl);
      },
      "IoFreeMdl of an MDL that process 'a.exe' still has a view of");
  EXPECT_DEATH(
      {
        UserProcess a(false, u"a.exe");
        Shared shared;
        shared.MapInto(a.get());
        ExFreePoolWithTag(shared.buffer, kTag);
      },
      "freed while process 'a.exe' still has a view of it");
  // Ending a process that still holds a driver mapping is a bug check, and the message counts the
  // mappings left.
  EXPECT_DEATH(
      {
        UserProcess a(false, u"a.exe");
        Shared shared;
        shared.MapInto(a.get());
        a.Terminate();
      },
      "PROCESS_HAS_LOCKED_PAGES.*'a.exe' ended with 1 driver mapping");
  // A block from paged pool cannot back an MDL built for non-paged pool.
  EXPECT_DEATH(
      {
        void* paged = ExAllocatePoolWithTag(PagedPool, 64, kTag);
        MmBuildMdlForNonPagedPool(IoAllocateMdl(paged, 64, FALSE, FALSE, nullptr));
      },
      "not inside one non-paged pool block");
  EXPECT_DEATH(
      {
        Shared shared;
        shared.MapInto(PsInitialSystemProcess);
      },
      "outside a user process");
}

}  // namespace
}  // namespace qm::kernel
