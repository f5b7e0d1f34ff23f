// Debug output of the driver: DbgPrint goes to the suite's debug sink (qm::win::OutputDebugString),
// which tests capture with qm::win::DebugCapture.
#pragma once

#include "platform/kernel/nt_types.h"

// Formats with the kernel's conventions (platform/kernel/format.h), at most 511 characters per call.
ULONG DbgPrint(const char* format, ...);
// The component and level are recorded in nothing; the text goes out like DbgPrint's.
ULONG DbgPrintEx(ULONG componentId, ULONG level, const char* format, ...);

// KdPrint(("text %d\n", value)): the checked-build print, kept in every build here.
#define KdPrint(args) DbgPrint args

// Bug check with the failed expression when it is false.
#define ASSERT(expression) \
  ((expression) ? (void)0 : ::qm::kernel::AssertionFailed(#expression, __FILE__, __LINE__))

namespace qm::kernel {
[[noreturn]] void AssertionFailed(const char* expression, const char* file, int line);
}  // namespace qm::kernel
