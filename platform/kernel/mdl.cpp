/*
 * Describes non-paged pool ranges with MDLs and gives user processes views of them without mapping
 * any memory. A view is an address taken from the process's no-access reservation, recorded in one
 * global map keyed by that address along with the pool pointer behind it. User-mode
 * MmMapLockedPagesSpecifyCache adds entries, MmUnmapLockedPages removes them, and UserMemory turns
 * a process address back into pool bytes through the same map. IoFreeMdl, and a pool-free hook
 * installed on the first user mapping, scan the map so no MDL or pool block is released under a
 * live view. The expected call order is IoAllocateMdl, then MmBuildMdlForNonPagedPool, then
 * mapping.
 */
#include "platform/kernel/mdl.h"

#include <sys/mman.h>

#include <cstdio>
#include <map>
#include <mutex>

#include "platform/kernel/irql.h"
#include "platform/kernel/kernel_internal.h"
#include "platform/kernel/pool.h"
#include "platform/win/text.h"

namespace {

constexpr ULONG kMdlTag = PoolTag("Mdl ");
// Each process's range for views: wide enough for any test, reserved without access or backing.
constexpr size_t kUserRange64 = size_t{1} << 32;
// Each view also uses one guard page, so the 256 MiB range of a 32-bit process holds 65536 pages
// of views and guard pages together.
constexpr size_t kUserRange32 = size_t{256} << 20;

// One user view. address is also its key in byAddress, and system is the first described pool
// byte, so user byte address + k is system[k].
struct View {
  PEPROCESS process;
  PMDL mdl;
  uintptr_t address;  // what the driver got (the page offset of the memory kept)
  size_t length;
  uint8_t* system;
};

// attempts counts the user-mode mapping calls that reach the failure knob; failAt is the attempt
// number that must fail, 0 for none.
struct Views {
  std::mutex mutex;
  std::map<uintptr_t, View> byAddress;
  uint64_t attempts = 0;
  uint64_t failAt = 0;
};

// Allocated once and never freed, so the pool-free hook can still use it while static objects are
// destroyed.
Views& TheViews() {
  static Views* views = new Views;
  return *views;
}

// Pages touched by [address, +length). Example: offset 0xFF0 in its page and length 0x20 gives
// (0xFF0 + 0x20 + 0xFFF) >> 12 = 2 pages.
size_t SpanPages(const void* address, size_t length) {
  uintptr_t start = reinterpret_cast<uintptr_t>(address);
  return ((start & (PAGE_SIZE - 1)) + length + PAGE_SIZE - 1) >> PAGE_SHIFT;
}

std::string NameOf(PEPROCESS process) { return qm::win::Utf16ToUtf8(process->name); }

// The array right after the header; IoAllocateMdl sizes it with SpanPages over the same range, so
// MmBuildMdlForNonPagedPool's fill fits.
PFN_NUMBER* PageNumbers(PMDL mdl) { return reinterpret_cast<PFN_NUMBER*>(mdl + 1); }

// Reserves the process's range on its first view; 0 when no room is left (or none can be reserved).
uintptr_t PlaceView(PEPROCESS process, size_t pages) {
  // The process mutex serialises the reservation and the handout when several threads map into the
  // same process.
  std::lock_guard<std::mutex> guard(process->mutex);
  if (!process->userBase) {
    // PROT_NONE with MAP_NORESERVE commits no memory, and any access to the reserved range traps.
    size_t size = process->is32Bit ? kUserRange32 : kUserRange64;
    int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
#ifdef MAP_32BIT
    if (process->is32Bit) flags |= MAP_32BIT;
#endif
    void* base = mmap(nullptr, size, PROT_NONE, flags, -1, 0);
    if (base == MAP_FAILED) return 0;
    process->userBase = reinterpret_cast<uintptr_t>(base);
    process->userSize = size;
  }
  // One unused page between views, so running off one never lands in the next.
  size_t bytes = (pages + 1) * PAGE_SIZE;
  // Checked before advancing, so userUsed never passes userSize. Example: 2 pages need 3 * 4096 =
  // 12288 bytes. A refusal leaves userUsed unchanged.
  if (bytes > process->userSize - process->userUsed) return 0;
  uintptr_t address = process->userBase + process->userUsed;
  process->userUsed += bytes;
  return address;
}

// Runs before any pool block is freed.
void CheckNoViewOf(const void* block, size_t size) {
  auto start = reinterpret_cast<uintptr_t>(block);
  Views& v = TheViews();
  std::lock_guard<std::mutex> guard(v.mutex);
  for (const auto& [address, view] : v.byAddress) {
    auto system = reinterpret_cast<uintptr_t>(view.system);
    // Half-open ranges [system, system + length) and [start, start + size) intersect. Example:
    // block 0x1000 of size 0x100 and a view of 0x20 bytes at system 0x10F0 overlap.
    if (system < start + size && start < system + view.length) {
      char detail[160];
      std::snprintf(detail, sizeof detail, "pool block %p freed while process '%s' still has a view of it at 0x%zx",
                    block, NameOf(view.process).c_str(), static_cast<size_t>(address));
      qm::kernel::BugCheck("PROCESS_HAS_LOCKED_PAGES", detail);
    }
  }
}

}  // namespace

PMDL IoAllocateMdl(PVOID virtualAddress, ULONG length, BOOLEAN secondaryBuffer, BOOLEAN, PIRP irp) {
  qm::kernel::AssertIrqlAtMost(DISPATCH_LEVEL, "IoAllocateMdl");
  // A zero length yields no MDL rather than one describing zero pages.
  if (length == 0) return nullptr;
  size_t pages = SpanPages(virtualAddress, length);
  size_t bytes = sizeof(MDL) + pages * sizeof(PFN_NUMBER);
  // With the 48-byte header and 8-byte page numbers this allows at most 4089 pages.
  if (bytes > 0x7FFF) return nullptr;  // Size is a SHORT, as on the platform
  // Zeroed, so Next, Process and MappedSystemVa stay null until the MDL is built or chained.
  auto* mdl = static_cast<PMDL>(ExAllocatePoolZero(NonPagedPool, bytes, kMdlTag));
  if (!mdl) return nullptr;
  auto start = reinterpret_cast<uintptr_t>(virtualAddress);
  mdl->Size = static_cast<SHORT>(bytes);
  mdl->MdlFlags = MDL_ALLOCATED_FIXED_SIZE;
  // StartVa takes the page and ByteOffset the remainder, so MmGetMdlVirtualAddress gives
  // virtualAddress back.
  mdl->StartVa = reinterpret_cast<PVOID>(start & ~uintptr_t{PAGE_SIZE - 1});
  mdl->ByteOffset = static_cast<ULONG>(start & (PAGE_SIZE - 1));
  mdl->ByteCount = length;
  if (irp) {
    // Without secondaryBuffer, or when the IRP has no MDL yet, this one becomes MdlAddress;
    // otherwise it is appended at the end of the Next chain.
    if (!secondaryBuffer || !irp->MdlAddress) {
      irp->MdlAddress = mdl;
    } else {
      PMDL last = irp->MdlAddress;
      while (last->Next) last = last->Next;
      last->Next = mdl;
    }
  }
  return mdl;
}

void IoFreeMdl(PMDL mdl) {
  qm::kernel::AssertIrqlAtMost(DISPATCH_LEVEL, "IoFreeMdl");
  {
    Views& v = TheViews();
    std::lock_guard<std::mutex> guard(v.mutex);
    // Every view in every process is checked, not just the current process's.
    for (const auto& [address, view] : v.byAddress) {
      if (view.mdl != mdl) continue;
      char detail[128];
      std::snprintf(detail, sizeof detail, "IoFreeMdl of an MDL that process '%s' still has a view of at 0x%zx",
                    NameOf(view.process).c_str(), static_cast<size_t>(address));
      qm::kernel::BugCheck("PROCESS_HAS_LOCKED_PAGES", detail);
    }
  }
  ExFreePoolWithTag(mdl, kMdlTag);
}

void MmBuildMdlForNonPagedPool(PMDL mdl) {
  qm::kernel::AssertIrqlAtMost(DISPATCH_LEVEL, "MmBuildMdlForNonPagedPool");
  PVOID address = MmGetMdlVirtualAddress(mdl);
  // The whole described range must lie inside one live non-paged block, not merely start in one.
  if (!qm::kernel::PoolRangeIsNonPaged(address, mdl->ByteCount))
    qm::kernel::BugCheck("DRIVER_VERIFIER_DETECTED_VIOLATION",
                         "MmBuildMdlForNonPagedPool for memory that is not inside one non-paged pool block");
  size_t pages = SpanPages(address, mdl->ByteCount);
  // The page numbers are consecutive virtual page numbers; no physical addresses exist here.
  auto firstPage = reinterpret_cast<uintptr_t>(mdl->StartVa) >> PAGE_SHIFT;
  for (size_t i = 0; i < pages; ++i) PageNumbers(mdl)[i] = firstPage + i;
  mdl->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
  // Kernel-mode mapping returns exactly this address, so it is the described memory itself.
  mdl->MappedSystemVa = address;
}

PVOID MmMapLockedPagesSpecifyCache(PMDL mdl, KPROCESSOR_MODE accessMode, MEMORY_CACHING_TYPE, PVOID requestedAddress,
                                   ULONG, ULONG) {
  if (!(mdl->MdlFlags & (MDL_SOURCE_IS_NONPAGED_POOL | MDL_PAGES_LOCKED)))
    qm::kernel::BugCheck("DRIVER_VERIFIER_DETECTED_VIOLATION", "MmMapLockedPagesSpecifyCache of an MDL not built");
  if (accessMode == KernelMode) {
    qm::kernel::AssertIrqlAtMost(DISPATCH_LEVEL, "MmMapLockedPagesSpecifyCache");
    return mdl->MappedSystemVa;
  }
  qm::kernel::AssertIrqlAtMost(APC_LEVEL, "MmMapLockedPagesSpecifyCache for user mode");
  PEPROCESS process = PsGetCurrentProcess();
  if (!qm::kernel::IsUserProcess(process))
    qm::kernel::BugCheck("DRIVER_VERIFIER_DETECTED_VIOLATION",
                         "MmMapLockedPagesSpecifyCache for user mode outside a user process");
  // A caller-chosen address is not honoured; the call fails with null.
  if (requestedAddress) return nullptr;
  Views& v = TheViews();
  {
    std::lock_guard<std::mutex> guard(v.mutex);
    // Only calls that get this far count. Example: attempts 5 and FailNthUserMapping(1) set failAt
    // 6, so the next call fails and clears the knob.
    if (++v.attempts == v.failAt) {
      v.failAt = 0;
      return nullptr;
    }
  }
  // A function-local static is initialised once, thread-safely, so the pool-free hook is installed
  // on the first user mapping that passes the knob.
  static const bool hooked = (qm::kernel::SetPoolFreeHook(CheckNoViewOf), true);
  (void)hooked;
  uintptr_t page = PlaceView(process, SpanPages(MmGetMdlVirtualAddress(mdl), mdl->ByteCount));
  if (!page) return nullptr;
  // Keeps the in-page offset, so the user address and the pool address agree in their low 12 bits.
  uintptr_t address = page + mdl->ByteOffset;
  // On this null the range PlaceView handed out stays used.
  if (address + mdl->ByteCount - 1 > qm::kernel::HighestUserAddress(process)) return nullptr;
  // Taken again only to record the view; the knob and the placement ran without it.
  std::lock_guard<std::mutex> guard(v.mutex);
  v.byAddress[address] =
      View{process, mdl, address, mdl->ByteCount, static_cast<uint8_t*>(MmGetMdlVirtualAddress(mdl))};
  return reinterpret_cast<PVOID>(address);
}

void MmUnmapLockedPages(PVOID baseAddress, PMDL mdl) {
  auto address = reinterpret_cast<uintptr_t>(baseAddress);
  Views& v = TheViews();
  std::unique_lock<std::mutex> lock(v.mutex);
  // Only the exact address a mapping returned is found; an address inside a view is not.
  auto it = v.byAddress.find(address);
  if (it == v.byAddress.end()) {
    lock.unlock();
    // Kernel-mode mapping returned MappedSystemVa, so unmapping that address does nothing.
    if (baseAddress == mdl->MappedSystemVa) return;  // the system address of non-paged pool stays
    qm::kernel::BugCheck("DRIVER_UNMAPPING_INVALID_VIEW", "MmUnmapLockedPages of an address that is not mapped");
  }
  // The IRQL limit applies only to user views.
  qm::kernel::AssertIrqlAtMost(APC_LEVEL, "MmUnmapLockedPages of a user view");
  PEPROCESS current = PsGetCurrentProcess();
  char detail[192];
  if (it->second.process != current) {
    std::snprintf(detail, sizeof detail, "the view at 0x%zx belongs to process '%s', unmapped in process '%s'",
                  static_cast<size_t>(address), NameOf(it->second.process).c_str(), NameOf(current).c_str());
    qm::kernel::BugCheck("DRIVER_UNMAPPING_INVALID_VIEW", detail);
  }
  if (it->second.mdl != mdl) {
    std::snprintf(detail, sizeof detail, "the view at 0x%zx was made from another MDL", static_cast<size_t>(address));
    qm::kernel::BugCheck("DRIVER_UNMAPPING_INVALID_VIEW", detail);
  }
  // The entry goes, but PlaceView only moves upward, so the address is never handed out again.
  v.byAddress.erase(it);
}

PVOID MmGetSystemAddressForMdlSafe(PMDL mdl, ULONG priority) {
  // Always kernel mode, so this returns MappedSystemVa of a built MDL.
  return MmMapLockedPagesSpecifyCache(mdl, KernelMode, MmCached, nullptr, FALSE, priority);
}

namespace qm::kernel {

void FailNthUserMapping(uint64_t n) {
  Views& v = TheViews();
  std::lock_guard<std::mutex> guard(v.mutex);
  // Counted from the attempts so far; n of 0 clears the knob.
  v.failAt = n == 0 ? 0 : v.attempts + n;
}

std::span<uint8_t> UserMemory(PEPROCESS process, ULONG_PTR address, size_t length) {
  Views& v = TheViews();
  std::lock_guard<std::mutex> guard(v.mutex);
  // upper_bound finds the first view starting above address, so the one before it is the last view
  // starting at or below address.
  auto it = v.byAddress.upper_bound(address);
  if (it == v.byAddress.begin()) return {};
  const View& view = (--it)->second;
  // Unsigned differences keep the bounds checks from wrapping. Example: a 100-byte view at 0x1000
  // admits 80 bytes at 0x1010 (offset 16, 84 left) but not 90.
  if (view.process != process || address - view.address > view.length || length > view.length - (address - view.address))
    return {};
  return {view.system + (address - view.address), length};
}

size_t UserMappingCount(PEPROCESS process) {
  Views& v = TheViews();
  std::lock_guard<std::mutex> guard(v.mutex);
  size_t count = 0;
  for (const auto& entry : v.byAddress) count += entry.second.process == process;
  return count;
}

void ReleaseUserRange(PEPROCESS process) {
  // Unmapping the whole reservation drops every view address in it at once; userBase 0 marks the
  // process as having no reservation.
  if (process->userBase) munmap(reinterpret_cast<void*>(process->userBase), process->userSize);
  process->userBase = 0;
}

}  // namespace qm::kernel
