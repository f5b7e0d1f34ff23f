/*
 * Routes every kit allocation through a replaceable table of hooks whose defaults use the C heap.
 * FloatBuffer builds on Malloc: it over-allocates, aligns the start to 64 bytes, zeroes the floats
 * and keeps the raw block for Free.
 */
#include "platform/dsp/memory.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace qm::dsp {
namespace {

// A zero-byte request asks for one byte, so an empty allocation that succeeds is never mistaken
// for a null out-of-memory result.
void* HeapAlloc(size_t bytes) { return std::malloc(bytes == 0 ? 1 : bytes); }
void* HeapAllocArray(size_t count, size_t size) { return std::malloc(count * size == 0 ? 1 : count * size); }
void HeapFree(void* block) { std::free(block); }
void NoRealloc() {}

MemoryHooks g_hooks{HeapAlloc, HeapAllocArray, HeapFree, NoRealloc};

constexpr size_t kAlign = 64;

}  // namespace

void SetMemoryHooks(const MemoryHooks& hooks) {
  g_hooks.alloc = hooks.alloc ? hooks.alloc : HeapAlloc;
  g_hooks.allocArray = hooks.allocArray ? hooks.allocArray : HeapAllocArray;
  g_hooks.free = hooks.free ? hooks.free : HeapFree;
  g_hooks.realloc = hooks.realloc ? hooks.realloc : NoRealloc;
}

void ResetMemoryHooks() { g_hooks = MemoryHooks{HeapAlloc, HeapAllocArray, HeapFree, NoRealloc}; }

void* Malloc(size_t bytes) { return g_hooks.alloc(bytes); }

void* MallocArray(size_t count, size_t size) {
  // Refuses when count × size would wrap past SIZE_MAX, before the hook ever sees it.
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  return g_hooks.allocArray(count, size);
}

void Free(void* block) {
  if (block) g_hooks.free(block);
}

FloatBuffer::FloatBuffer(FloatBuffer&& other) noexcept
    : raw_(std::exchange(other.raw_, nullptr)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

FloatBuffer& FloatBuffer::operator=(FloatBuffer&& other) noexcept {
  if (this != &other) {
    Release();
    raw_ = std::exchange(other.raw_, nullptr);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

bool FloatBuffer::Allocate(size_t count) {
  Release();
  // Keeps count × 4 + 64 within size_t.
  if (count > (SIZE_MAX - kAlign) / sizeof(float)) return false;
  raw_ = Malloc(count * sizeof(float) + kAlign);
  if (!raw_) return false;
  auto address = reinterpret_cast<uintptr_t>(raw_);
  // Rounds up to the next multiple of 64; raw 0x1008 gives 0x1040. The 64 spare bytes cover any
  // gap of up to 63.
  data_ = reinterpret_cast<float*>((address + kAlign - 1) & ~(uintptr_t{kAlign} - 1));
  size_ = count;
  std::memset(data_, 0, count * sizeof(float));
  return true;
}

void FloatBuffer::Release() {
  Free(raw_);
  raw_ = nullptr;
  data_ = nullptr;
  size_ = 0;
}

}  // namespace qm::dsp
