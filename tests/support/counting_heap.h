// A heap that counts its live bytes and their peak. A program that has counting_heap.cpp among its
// sources gets its operator new and delete replaced by it (one such file per program), so a test or
// a benchmark can read how much memory a call held at its peak.
#pragma once

#include <cstddef>

namespace qm::test::heap {

// malloc with the block's size kept in front of it; null when out of memory.
void* Allocate(size_t size);
// Frees a block of Allocate (null is nothing).
void Free(void* p);
// The bytes allocated and not yet freed.
size_t Live();
// Starts a new peak at the bytes live now and returns them.
size_t StartPeak();
// The most bytes live at once since StartPeak.
size_t Peak();

}  // namespace qm::test::heap
