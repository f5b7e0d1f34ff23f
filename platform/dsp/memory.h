// Memory hooks of the signal-processing kit: every state block the kit allocates (FFT set-ups,
// FIR and IIR states, work buffers) goes through them, so the driver can place them in its pool.
#pragma once

#include <cstddef>

namespace qm::dsp {

struct MemoryHooks {
  void* (*alloc)(size_t bytes);                // null when out of memory
  void* (*allocArray)(size_t count, size_t size);  // count × size bytes, not zeroed; null when out of memory
  void (*free)(void* block);                   // accepts null
  void (*realloc)();                           // kept for the driver's success stub; the kit never calls it
};

// Installs the hooks; entries left null fall back to the C heap. Not thread-safe: call at set-up.
void SetMemoryHooks(const MemoryHooks& hooks);
// Restores the C heap hooks.
void ResetMemoryHooks();

// Allocation through the installed hooks; sizes whose product overflows give null.
void* Malloc(size_t bytes);
void* MallocArray(size_t count, size_t size);
void Free(void* block);

// A float buffer from the hooks, aligned to 64 bytes, freed on destruction. Empty when allocation fails.
class FloatBuffer {
 public:
  FloatBuffer() = default;
  explicit FloatBuffer(size_t count) { Allocate(count); }
  ~FloatBuffer() { Release(); }
  FloatBuffer(const FloatBuffer&) = delete;
  FloatBuffer& operator=(const FloatBuffer&) = delete;
  FloatBuffer(FloatBuffer&& other) noexcept;
  FloatBuffer& operator=(FloatBuffer&& other) noexcept;

  // Replaces the buffer with a zeroed one of count floats; false (and empty) when allocation fails.
  bool Allocate(size_t count);
  void Release();
  float* data() { return data_; }
  const float* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return data_ == nullptr; }
  float& operator[](size_t i) { return data_[i]; }
  const float& operator[](size_t i) const { return data_[i]; }

 private:
  void* raw_ = nullptr;
  float* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace qm::dsp
