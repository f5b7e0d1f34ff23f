// Memory descriptor lists for non-paged pool, and their mapping into a user process. A user mapping
// is a view in the process's own address range: the driver hands the address to the process, the
// process (a test or tool standing for the caller) reaches the memory through qm::kernel::UserMemory,
// and a driver that touches the user address itself faults. The view belongs to the process it was
// made in: unmapping it from another process, freeing its MDL or its memory while it exists, or
// ending the process with it still there is a bug check.
#pragma once

#include <cstdint>
#include <span>

#include "platform/kernel/irp.h"
#include "platform/kernel/nt_types.h"
#include "platform/kernel/process.h"

inline constexpr ULONG PAGE_SIZE = 4096;
inline constexpr ULONG PAGE_SHIFT = 12;

// The 64-bit layout; the page numbers of the described range follow the header.
struct MDL {
  MDL* Next;
  SHORT Size;  // header and page numbers
  SHORT MdlFlags;
  USHORT AllocationProcessorNumber;
  USHORT Reserved;
  PEPROCESS Process;
  PVOID MappedSystemVa;
  PVOID StartVa;  // page-aligned
  ULONG ByteCount;
  ULONG ByteOffset;
};
static_assert(sizeof(MDL) == 48);
using PFN_NUMBER = ULONG_PTR;

inline constexpr SHORT MDL_MAPPED_TO_SYSTEM_VA = 0x0001;
inline constexpr SHORT MDL_PAGES_LOCKED = 0x0002;
inline constexpr SHORT MDL_SOURCE_IS_NONPAGED_POOL = 0x0004;
inline constexpr SHORT MDL_ALLOCATED_FIXED_SIZE = 0x0008;

enum MEMORY_CACHING_TYPE { MmNonCached = 0, MmCached = 1, MmWriteCombined = 2 };
enum MM_PAGE_PRIORITY : ULONG { LowPagePriority = 0, NormalPagePriority = 16, HighPagePriority = 32 };

inline PVOID MmGetMdlVirtualAddress(const MDL* mdl) { return static_cast<PUCHAR>(mdl->StartVa) + mdl->ByteOffset; }
inline ULONG MmGetMdlByteCount(const MDL* mdl) { return mdl->ByteCount; }
inline ULONG MmGetMdlByteOffset(const MDL* mdl) { return mdl->ByteOffset; }

// An MDL for [virtualAddress, +length) (non-paged pool, tag "Mdl "), or null when out of memory or
// when length is 0. With an IRP it becomes the IRP's MdlAddress (secondaryBuffer: the last of its chain).
PMDL IoAllocateMdl(PVOID virtualAddress, ULONG length, BOOLEAN secondaryBuffer, BOOLEAN chargeQuota, PIRP irp);
// Frees an MDL that no process has a view of (bug check otherwise).
void IoFreeMdl(PMDL mdl);
// Fills the MDL for memory that lies inside one live non-paged pool block (bug check otherwise).
void MmBuildMdlForNonPagedPool(PMDL mdl);
// KernelMode: the system address of the described memory. UserMode (at most APC_LEVEL, in a user
// process): a new view of it in the current process (below its highest user address), or null when
// the view cannot be made (the failure knob, or the process's range is used up). requestedAddress
// must be null. No exception is raised here: a failure is the null result.
PVOID MmMapLockedPagesSpecifyCache(PMDL mdl, KPROCESSOR_MODE accessMode, MEMORY_CACHING_TYPE cacheType,
                                   PVOID requestedAddress, ULONG bugCheckOnFailure, ULONG priority);
// Removes a user view (in the process that owns it: bug check otherwise), or does nothing for the
// system address.
void MmUnmapLockedPages(PVOID baseAddress, PMDL mdl);
// The system address of the described memory.
PVOID MmGetSystemAddressForMdlSafe(PMDL mdl, ULONG priority);

namespace qm::kernel {

// The n-th user mapping from now fails (1 = the next one); 0 clears it.
void FailNthUserMapping(uint64_t n);
// The process's bytes at [address, address + length) when they lie inside one of its views; empty
// otherwise. This is how the process reads and writes what a driver mapped for it.
std::span<uint8_t> UserMemory(PEPROCESS process, ULONG_PTR address, size_t length);

}  // namespace qm::kernel
