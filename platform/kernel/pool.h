// The kernel pool: tagged allocations with a registry of live blocks (for leak reports at teardown),
// poisoned memory on allocation and free, and fault injection for the out-of-resources paths.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/kernel/nt_types.h"

enum POOL_TYPE : ULONG {
  NonPagedPool = 0,
  PagedPool = 1,
  NonPagedPoolMustSucceed = 2,
  NonPagedPoolCacheAligned = 4,
  PagedPoolCacheAligned = 5,
  NonPagedPoolNx = 512,
};

using POOL_FLAGS = ULONG64;
inline constexpr POOL_FLAGS POOL_FLAG_UNINITIALIZED = 0x0000000000000002ULL;  // skip zeroing
inline constexpr POOL_FLAGS POOL_FLAG_NON_PAGED = 0x0000000000000040ULL;
inline constexpr POOL_FLAGS POOL_FLAG_PAGED = 0x0000000000000100ULL;

// Pool tag of up to four characters in memory order (first character in the lowest byte, missing
// characters zero): PoolTag("Lis") == 0x0073694C.
constexpr ULONG PoolTag(std::string_view text) {
  ULONG tag = 0;
  for (size_t i = 0; i < text.size() && i < 4; ++i) tag |= static_cast<ULONG>(static_cast<UCHAR>(text[i])) << (8 * i);
  return tag;
}

// Uninitialised block (filled with 0xCD so reliance on its contents shows); null on failure
// (NonPagedPoolMustSucceed is never failed by fault injection).
// Paged pool above APC_LEVEL, or non-paged above DISPATCH_LEVEL, is a bug check.
PVOID ExAllocatePoolWithTag(POOL_TYPE poolType, SIZE_T numberOfBytes, ULONG tag);
// Zeroed block; null on failure.
PVOID ExAllocatePoolZero(POOL_TYPE poolType, SIZE_T numberOfBytes, ULONG tag);
// Zeroed unless POOL_FLAG_UNINITIALIZED; paged when POOL_FLAG_PAGED; null on failure.
PVOID ExAllocatePool2(POOL_FLAGS flags, SIZE_T numberOfBytes, ULONG tag);
// Frees a live block, checking its tag; a foreign or freed pointer is a bug check. Freed bytes are poisoned.
void ExFreePoolWithTag(PVOID block, ULONG tag);
// Frees a live block whatever its tag.
void ExFreePool(PVOID block);

namespace qm::kernel {

// One live allocation.
struct PoolAllocation {
  const void* address;
  ULONG tag;
  SIZE_T size;
  POOL_TYPE type;
  uint64_t serial;  // 1-based order of the allocation attempt
};

// Live allocations in allocation order.
std::vector<PoolAllocation> PoolLiveAllocations();
size_t PoolLiveCount();
size_t PoolLiveCount(ULONG tag);
// One line per live allocation ("tag 'Lis\0' 24 bytes NonPaged #12 at 0x..."); empty when none.
std::string PoolLeakReport();
// The tag as text, zero bytes shown as "\0", other unprintable bytes as "\xNN".
std::string PoolTagText(ULONG tag);

// True when [address, address + length) lies inside one live block of non-paged pool.
bool PoolRangeIsNonPaged(const void* address, size_t length);

// Allocation attempts so far (failed ones included); a test counts the attempts of an operation
// and then fails each of them in turn.
uint64_t PoolAllocationAttempts();
// The n-th allocation attempt from now fails (1 = the next one); 0 clears it.
void PoolFailNthAllocation(uint64_t n);
// Every allocation with this tag fails until PoolClearFaults.
void PoolFailTag(ULONG tag);
// Clears every fault injection.
void PoolClearFaults();
// On: a freed block is handed out again, newest first, to the next allocation of the same size, as
// a real pool does, so a test can show what a new object meets at an address an old one had.
// Off (the default) returns the kept blocks to the system.
void PoolReuseAddresses(bool on);

}  // namespace qm::kernel

// new (NonPagedPool, PoolTag("TOPO")) T(...): a zeroed pool block, or null (the constructor is then
// not run) when the allocation fails.
void* operator new(size_t size, POOL_TYPE poolType, ULONG tag) noexcept;
void* operator new[](size_t size, POOL_TYPE poolType, ULONG tag) noexcept;
// Only reached when a constructor throws.
void operator delete(void* block, POOL_TYPE poolType, ULONG tag) noexcept;
void operator delete[](void* block, POOL_TYPE poolType, ULONG tag) noexcept;

namespace qm::kernel {

// Base of classes whose objects live in the pool: `new (PagedPool, tag) T(...)` allocates them
// zeroed (null on failure) and `delete` returns them to the pool. Plain `new T` does not compile.
class PoolObject {
 public:
  static void* operator new(size_t size, POOL_TYPE poolType, ULONG tag) noexcept {
    return ExAllocatePoolZero(poolType, size, tag);
  }
  static void operator delete(void* block) noexcept {
    if (block) ExFreePool(block);
  }
  static void operator delete(void* block, POOL_TYPE, ULONG) noexcept {
    if (block) ExFreePool(block);
  }
};

}  // namespace qm::kernel

// --- Lookaside lists: fixed-size blocks of one tag. Blocks come straight from the pool here, so
// every block is tracked, poisoned and subject to fault injection like any other. ---

using PALLOCATE_FUNCTION = PVOID (*)(POOL_TYPE poolType, SIZE_T numberOfBytes, ULONG tag);
using PFREE_FUNCTION = void (*)(PVOID buffer);

struct NPAGED_LOOKASIDE_LIST {
  POOL_TYPE Type;
  ULONG Size;
  ULONG Tag;
  PALLOCATE_FUNCTION Allocate;  // null: ExAllocatePoolWithTag
  PFREE_FUNCTION Free;          // null: ExFreePool
  LONG Outstanding;             // blocks handed out and not returned
};
using PNPAGED_LOOKASIDE_LIST = NPAGED_LOOKASIDE_LIST*;
using PAGED_LOOKASIDE_LIST = NPAGED_LOOKASIDE_LIST;
using PPAGED_LOOKASIDE_LIST = PAGED_LOOKASIDE_LIST*;

void ExInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST lookaside, PALLOCATE_FUNCTION allocate,
                                     PFREE_FUNCTION free, ULONG flags, SIZE_T size, ULONG tag, USHORT depth);
void ExInitializePagedLookasideList(PPAGED_LOOKASIDE_LIST lookaside, PALLOCATE_FUNCTION allocate, PFREE_FUNCTION free,
                                    ULONG flags, SIZE_T size, ULONG tag, USHORT depth);
// A block of the list's size (uninitialised), or null when out of memory.
PVOID ExAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST lookaside);
PVOID ExAllocateFromPagedLookasideList(PPAGED_LOOKASIDE_LIST lookaside);
void ExFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST lookaside, PVOID entry);
void ExFreeToPagedLookasideList(PPAGED_LOOKASIDE_LIST lookaside, PVOID entry);
// Blocks still handed out are the owner's leak (the pool report lists them).
void ExDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST lookaside);
void ExDeletePagedLookasideList(PPAGED_LOOKASIDE_LIST lookaside);
