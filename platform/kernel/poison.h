// Poisoned buffers: the pattern the stand-ins fill a buffer with before a driver writes into it, and
// the check that bytes handed back to a caller were written by the driver.
#pragma once

#include <cstddef>
#include <string>

#include "platform/kernel/nt_types.h"

namespace qm::kernel {

// The poison byte of offset i: varying, never zero, 0xFF or printable text.
constexpr UCHAR PoisonByte(size_t offset) { return static_cast<UCHAR>(0xA0 + (offset * 7) % 29); }

// Poisons bytes [from, to) of buffer.
void PoisonBytes(UCHAR* buffer, size_t from, size_t to);

// Checks that the first count bytes of a buffer of size bytes, poisoned from offset `from` on (the
// bytes before it count as written), may be handed back: count fits size, does not run past the last
// byte that no longer holds its poison, and holds no run of eight poisoned bytes. Empty when sound;
// else a line saying what is wrong.
std::string CheckWrittenBytes(const UCHAR* buffer, size_t from, size_t size, size_t count);

}  // namespace qm::kernel
