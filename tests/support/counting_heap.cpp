/*
 * Global operator new and delete are replaced by a malloc-based heap. Each block is prefixed by a
 * header that holds its size, so Free can subtract exactly what Allocate added. Atomic counters
 * keep the live bytes and their highest point. StartPeak restarts that highest point from the
 * bytes live now, and Peak reads it.
 */
#include "tests/support/counting_heap.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace qm::test::heap {
namespace {

std::atomic<size_t> g_live{0};
std::atomic<size_t> g_peak{0};
// The header is max_align_t's alignment in size, so the pointer handed out keeps malloc's
// alignment. With 16, a request of 24 mallocs 40 bytes.
constexpr size_t kHeader = alignof(std::max_align_t);

}  // namespace

void* Allocate(size_t size) {
  auto* block = static_cast<unsigned char*>(std::malloc(size + kHeader));
  if (block == nullptr) return nullptr;
  *reinterpret_cast<size_t*>(block) = size;
  const size_t live = g_live.fetch_add(size, std::memory_order_relaxed) + size;
  size_t peak = g_peak.load(std::memory_order_relaxed);
  // The peak is raised only while live exceeds it. A failed exchange reloads peak, and the loop
  // ends once it holds this value or a larger one from another thread.
  while (live > peak && !g_peak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
  return block + kHeader;
}

void Free(void* p) {
  if (p == nullptr) return;
  auto* block = static_cast<unsigned char*>(p) - kHeader;
  g_live.fetch_sub(*reinterpret_cast<size_t*>(block), std::memory_order_relaxed);
  std::free(block);
}

size_t Live() { return g_live.load(); }

size_t StartPeak() {
  const size_t live = g_live.load();
  g_peak.store(live);
  return live;
}

size_t Peak() { return g_peak.load(); }

}  // namespace qm::test::heap

// Out of line in their own file: inlined into a replaced operator delete, the compiler would see
// free() of a new-ed pointer.
void* operator new(size_t size) {
  if (void* p = qm::test::heap::Allocate(size)) return p;
  // The throwing forms must not return null; the nothrow forms below do return it.
  throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return qm::test::heap::Allocate(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return qm::test::heap::Allocate(size); }
void operator delete(void* p) noexcept { qm::test::heap::Free(p); }
void operator delete[](void* p) noexcept { qm::test::heap::Free(p); }
// The size argument is ignored because the header already holds it.
void operator delete(void* p, size_t) noexcept { qm::test::heap::Free(p); }
void operator delete[](void* p, size_t) noexcept { qm::test::heap::Free(p); }
