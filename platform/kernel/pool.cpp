/*
 * Serves the kernel pool calls with malloc and free and keeps every live block in one
 * mutex-guarded map keyed by address. Allocate counts each attempt, applies any injected fault,
 * then fills the block with 0xCD or zero. Free checks the pointer and its tag, runs the free hook,
 * fills the block with 0xDD, and then either keeps it for reuse or releases it. The reports,
 * counts and range check all read that same map, and lookaside lists and the pool operator new go
 * through these same calls.
 */
#include "platform/kernel/pool.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "platform/kernel/irql.h"
#include "platform/kernel/kernel_internal.h"

namespace {

constexpr unsigned char kFreshFill = 0xCD;
constexpr unsigned char kFreedFill = 0xDD;

// Bookkeeping for one live block; serial is the attempt that produced it, so sorting by it
// restores allocation order.
struct Block {
  ULONG tag;
  SIZE_T size;
  POOL_TYPE type;
  uint64_t serial;
};

// Called from Free after the block leaves the live map but before it is poisoned, so the hook
// still sees its last contents.
std::atomic<void (*)(const void*, size_t)> g_freeHook{nullptr};

struct PoolState {
  std::mutex mutex;
  std::map<const void*, Block> live;
  uint64_t attempts = 0;
  uint64_t failAt = 0;  // absolute attempt number that fails; 0 none
  std::set<ULONG> failTags;
  bool reuse = false;
  std::map<SIZE_T, std::vector<void*>> freed;  // blocks kept for reuse, by size
};

// A block of the size: the newest freed one when addresses are reused, else a new one.
void* TakeBlock(PoolState& state, SIZE_T size) {
  {
    std::lock_guard<std::mutex> guard(state.mutex);
    auto it = state.freed.find(size);
    if (state.reuse && it != state.freed.end() && !it->second.empty()) {
      void* block = it->second.back();
      it->second.pop_back();
      return block;
    }
  }
  // malloc(0) may return null, which Allocate would report as a failure, so a zero-byte request
  // asks for one byte.
  return std::malloc(size == 0 ? 1 : size);
}

PoolState& State() {
  static PoolState* state = new PoolState;  // never destroyed: static destructors may still free
  return *state;
}

// Paged means bit 0 is set: PagedPool (1) and PagedPoolCacheAligned (5) are paged; 0, 2, 4 and 512
// are not.
bool IsPaged(POOL_TYPE type) { return (static_cast<ULONG>(type) & 1u) != 0 && type != NonPagedPoolNx; }

const char* TypeName(POOL_TYPE type) { return IsPaged(type) ? "Paged" : "NonPaged"; }

PVOID Allocate(POOL_TYPE type, SIZE_T size, ULONG tag, bool zero) {
  // Paged pool is allowed up to APC_LEVEL and non-paged up to DISPATCH_LEVEL; this is checked
  // before the attempt is counted.
  qm::kernel::AssertIrqlAtMost(IsPaged(type) ? APC_LEVEL : DISPATCH_LEVEL, "ExAllocatePoolWithTag");
  PoolState& state = State();
  uint64_t serial;
  {
    std::lock_guard<std::mutex> guard(state.mutex);
    // Every attempt takes a serial, failed ones included, so a PoolFailNthAllocation target lines
    // up with PoolAllocationAttempts.
    serial = ++state.attempts;
    // Must-succeed pool never fails on the platform (it stops the system instead): no fault here.
    if (type != NonPagedPoolMustSucceed) {
      // The numbered fault is one-shot and is cleared when hit; tag faults persist until
      // PoolClearFaults.
      if (serial == state.failAt) {
        state.failAt = 0;
        return nullptr;
      }
      if (state.failTags.count(tag)) return nullptr;
    }
  }
  void* block = TakeBlock(state, size);
  if (!block) return nullptr;
  // A reused block still holds 0xDD from its free; this fill replaces that with 0xCD or zeros.
  std::memset(block, zero ? 0 : kFreshFill, size);
  std::lock_guard<std::mutex> guard(state.mutex);
  state.live[block] = Block{tag, size, type, serial};
  return block;
}

void Free(PVOID block, const ULONG* expectedTag) {
  // A null pointer, or one that is unknown or already freed, ends in a bug check, not a silent
  // return.
  if (!block) qm::kernel::BugCheck("BAD_POOL_CALLER", "ExFreePool of a null pointer");
  PoolState& state = State();
  Block info;
  {
    std::lock_guard<std::mutex> guard(state.mutex);
    auto it = state.live.find(block);
    if (it == state.live.end()) {
      char detail[96];
      std::snprintf(detail, sizeof detail, "free of %p, which is not a live pool block", block);
      qm::kernel::BugCheck("BAD_POOL_CALLER", detail);
    }
    info = it->second;
    if (expectedTag && *expectedTag != info.tag) {
      char detail[128];
      std::snprintf(detail, sizeof detail, "block %p has tag '%s', freed with tag '%s'", block,
                    qm::kernel::PoolTagText(info.tag).c_str(), qm::kernel::PoolTagText(*expectedTag).c_str());
      qm::kernel::BugCheck("BAD_POOL_CALLER", detail);
    }
    // The entry is erased under the lock before poisoning, so a second free of the same pointer
    // fails the lookup.
    state.live.erase(it);
  }
  if (auto hook = g_freeHook.load()) hook(block, info.size);
  qm::kernel::AssertIrqlAtMost(IsPaged(info.type) ? APC_LEVEL : DISPATCH_LEVEL, "ExFreePool");
  std::memset(block, kFreedFill, info.size);
  {
    std::lock_guard<std::mutex> guard(state.mutex);
    // With reuse on, the poisoned block joins its size's freed list instead of going back to
    // malloc; TakeBlock hands out the newest first.
    if (state.reuse) {
      state.freed[info.size].push_back(block);
      return;
    }
  }
  std::free(block);
}

}  // namespace

PVOID ExAllocatePoolWithTag(POOL_TYPE poolType, SIZE_T numberOfBytes, ULONG tag) {
  return Allocate(poolType, numberOfBytes, tag, false);
}

PVOID ExAllocatePoolZero(POOL_TYPE poolType, SIZE_T numberOfBytes, ULONG tag) {
  return Allocate(poolType, numberOfBytes, tag, true);
}

PVOID ExAllocatePool2(POOL_FLAGS flags, SIZE_T numberOfBytes, ULONG tag) {
  // Only POOL_FLAG_PAGED picks the type; POOL_FLAG_NON_PAGED or no flag gives NonPagedPoolNx.
  POOL_TYPE type = (flags & POOL_FLAG_PAGED) ? PagedPool : NonPagedPoolNx;
  return Allocate(type, numberOfBytes, tag, (flags & POOL_FLAG_UNINITIALIZED) == 0);
}

void ExFreePoolWithTag(PVOID block, ULONG tag) { Free(block, &tag); }

void ExFreePool(PVOID block) { Free(block, nullptr); }

namespace qm::kernel {

std::vector<PoolAllocation> PoolLiveAllocations() {
  PoolState& state = State();
  std::vector<PoolAllocation> result;
  {
    std::lock_guard<std::mutex> guard(state.mutex);
    for (const auto& [address, block] : state.live)
      result.push_back(PoolAllocation{address, block.tag, block.size, block.type, block.serial});
  }
  std::sort(result.begin(), result.end(), [](const auto& a, const auto& b) { return a.serial < b.serial; });
  return result;
}

size_t PoolLiveCount() {
  PoolState& state = State();
  std::lock_guard<std::mutex> guard(state.mutex);
  return state.live.size();
}

size_t PoolLiveCount(ULONG tag) {
  PoolState& state = State();
  std::lock_guard<std::mutex> guard(state.mutex);
  size_t count = 0;
  for (const auto& entry : state.live) count += entry.second.tag == tag;
  return count;
}

std::string PoolTagText(ULONG tag) {
  std::string text;
  // Byte 0 comes first, so PoolTag("Lis") prints as Lis\0.
  for (int i = 0; i < 4; ++i) {
    unsigned char c = static_cast<unsigned char>(tag >> (8 * i));
    if (c == 0) {
      text += "\\0";
    } else if (c < 0x20 || c >= 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      text += hex;
    } else {
      text += static_cast<char>(c);
    }
  }
  return text;
}

std::string PoolLeakReport() {
  std::string report;
  for (const PoolAllocation& a : PoolLiveAllocations()) {
    char line[160];
    std::snprintf(line, sizeof line, "tag '%s' %zu bytes %s #%" PRIu64 " at %p\n", PoolTagText(a.tag).c_str(),
                  a.size, TypeName(a.type), a.serial, a.address);
    report += line;
  }
  return report;
}

bool PoolRangeIsNonPaged(const void* address, size_t length) {
  PoolState& state = State();
  std::lock_guard<std::mutex> guard(state.mutex);
  auto it = state.live.upper_bound(address);
  // An address below every live block has no block at or before it.
  if (it == state.live.begin()) return false;
  --it;
  auto start = reinterpret_cast<uintptr_t>(it->first), at = reinterpret_cast<uintptr_t>(address);
  // Takes the nearest block starting at or below address. The unsigned checks avoid overflow: with
  // a block at 1000 of size 64, address 1060 with length 4 fits, but length 5 does not.
  return !IsPaged(it->second.type) && at - start <= it->second.size && length <= it->second.size - (at - start);
}

void SetPoolFreeHook(void (*hook)(const void* block, size_t size)) { g_freeHook.store(hook); }

uint64_t PoolAllocationAttempts() {
  PoolState& state = State();
  std::lock_guard<std::mutex> guard(state.mutex);
  return state.attempts;
}

void PoolFailNthAllocation(uint64_t n) {
  PoolState& state = State();
  std::lock_guard<std::mutex> guard(state.mutex);
  // Relative to attempts so far: after 10 attempts, n = 3 sets failAt to 13.
  state.failAt = n == 0 ? 0 : state.attempts + n;
}

void PoolFailTag(ULONG tag) {
  PoolState& state = State();
  std::lock_guard<std::mutex> guard(state.mutex);
  state.failTags.insert(tag);
}

void PoolReuseAddresses(bool on) {
  PoolState& state = State();
  std::map<SIZE_T, std::vector<void*>> kept;
  {
    std::lock_guard<std::mutex> guard(state.mutex);
    state.reuse = on;
    // Turning reuse off swaps the kept blocks out under the lock and frees them after releasing
    // it.
    if (!on) kept.swap(state.freed);
  }
  for (auto& [size, blocks] : kept)
    for (void* block : blocks) std::free(block);
}

void PoolClearFaults() {
  PoolState& state = State();
  std::lock_guard<std::mutex> guard(state.mutex);
  state.failAt = 0;
  state.failTags.clear();
}

}  // namespace qm::kernel

// Going through ExAllocatePoolZero makes these objects count as pool attempts, subject to fault
// injection and listed in the leak report.
void* operator new(size_t size, POOL_TYPE poolType, ULONG tag) noexcept { return ExAllocatePoolZero(poolType, size, tag); }

void* operator new[](size_t size, POOL_TYPE poolType, ULONG tag) noexcept {
  return ExAllocatePoolZero(poolType, size, tag);
}

void operator delete(void* block, POOL_TYPE, ULONG) noexcept {
  if (block) ExFreePool(block);
}

void operator delete[](void* block, POOL_TYPE, ULONG) noexcept {
  if (block) ExFreePool(block);
}

namespace {

void InitializeLookaside(PNPAGED_LOOKASIDE_LIST lookaside, POOL_TYPE type, PALLOCATE_FUNCTION allocate,
                         PFREE_FUNCTION free, SIZE_T size, ULONG tag) {
  lookaside->Type = type;
  lookaside->Size = static_cast<ULONG>(size);
  lookaside->Tag = tag;
  lookaside->Allocate = allocate;
  lookaside->Free = free;
  lookaside->Outstanding = 0;
}

PVOID AllocateFromLookaside(PNPAGED_LOOKASIDE_LIST lookaside) {
  PVOID block = lookaside->Allocate ? lookaside->Allocate(lookaside->Type, lookaside->Size, lookaside->Tag)
                                    : ExAllocatePoolWithTag(lookaside->Type, lookaside->Size, lookaside->Tag);
  // The count rises only when a block was obtained, so a failed allocation leaves it unchanged.
  if (block) __atomic_add_fetch(&lookaside->Outstanding, 1, __ATOMIC_SEQ_CST);
  return block;
}

void FreeToLookaside(PNPAGED_LOOKASIDE_LIST lookaside, PVOID entry) {
  // Decrements first, then hands the entry to the list's free function or to ExFreePool, which
  // bug-checks any block it does not track.
  __atomic_sub_fetch(&lookaside->Outstanding, 1, __ATOMIC_SEQ_CST);
  if (lookaside->Free) lookaside->Free(entry);
  else ExFreePool(entry);
}

}  // namespace

void ExInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST lookaside, PALLOCATE_FUNCTION allocate,
                                     PFREE_FUNCTION free, ULONG, SIZE_T size, ULONG tag, USHORT) {
  // Flags and depth are unused; each block comes from the caller's allocate function or from the
  // pool.
  InitializeLookaside(lookaside, NonPagedPool, allocate, free, size, tag);
}

void ExInitializePagedLookasideList(PPAGED_LOOKASIDE_LIST lookaside, PALLOCATE_FUNCTION allocate, PFREE_FUNCTION free,
                                    ULONG, SIZE_T size, ULONG tag, USHORT) {
  // Only the paged list checks IRQL at initialisation.
  qm::kernel::AssertIrqlAtMost(APC_LEVEL, "ExInitializePagedLookasideList");
  InitializeLookaside(lookaside, PagedPool, allocate, free, size, tag);
}

PVOID ExAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST lookaside) { return AllocateFromLookaside(lookaside); }

PVOID ExAllocateFromPagedLookasideList(PPAGED_LOOKASIDE_LIST lookaside) { return AllocateFromLookaside(lookaside); }

void ExFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST lookaside, PVOID entry) { FreeToLookaside(lookaside, entry); }

void ExFreeToPagedLookasideList(PPAGED_LOOKASIDE_LIST lookaside, PVOID entry) { FreeToLookaside(lookaside, entry); }

// The list caches no blocks, so there is nothing to release; blocks still out stay in the pool's
// live map.
void ExDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST) {}

void ExDeletePagedLookasideList(PPAGED_LOOKASIDE_LIST) {}
