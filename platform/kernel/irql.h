// The per-thread interrupt request level. Nothing is masked in user space; the level exists so that
// code which must not wait, take a kernel mutex or touch pageable code at dispatch level is caught.
#pragma once

#include "platform/kernel/nt_types.h"

inline constexpr KIRQL PASSIVE_LEVEL = 0;
inline constexpr KIRQL LOW_LEVEL = 0;
inline constexpr KIRQL APC_LEVEL = 1;
inline constexpr KIRQL DISPATCH_LEVEL = 2;
inline constexpr KIRQL HIGH_LEVEL = 15;

// The calling thread's level (PASSIVE_LEVEL for a new thread).
KIRQL KeGetCurrentIrql();
// Raises to newIrql (not below the current level: that is a bug check) and stores the previous level.
void KeRaiseIrql(KIRQL newIrql, KIRQL* oldIrql);
// Returns to a level saved by KeRaiseIrql (not above the current level).
void KeLowerIrql(KIRQL newIrql);
// Raises to DISPATCH_LEVEL and returns the previous level.
KIRQL KeRaiseIrqlToDpcLevel();

namespace qm::kernel {

// Stops the process with the platform's reason text and a detail; the kernel's bug check.
[[noreturn]] void BugCheck(const char* reason, const char* detail);
// Bug check unless the calling thread runs at or below maxIrql; where names the caller.
void AssertIrqlAtMost(KIRQL maxIrql, const char* where);
// Bug check unless the calling thread runs exactly at irql.
void AssertIrqlExactly(KIRQL irql, const char* where);

}  // namespace qm::kernel

// Marks pageable code: bug check when reached above APC_LEVEL.
#define PAGED_CODE() ::qm::kernel::AssertIrqlAtMost(APC_LEVEL, __func__)
#define PAGED_CODE_LOCKED() ((void)0)
