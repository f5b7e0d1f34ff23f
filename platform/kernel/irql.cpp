/*
 * Keeps the IRQL as a per-thread value that only these functions change, checked rather than
 * enforced. Raising below or lowering above the current level, or reaching code above its allowed
 * level, ends in BugCheck, which logs the reason to the debug log and stderr and aborts the
 * process.
 */
#include "platform/kernel/irql.h"

#include <cstdio>
#include <cstdlib>

#include "platform/win/debug_log.h"

namespace {
// Per thread, so one thread's raise never shows in another thread's KeGetCurrentIrql.
thread_local KIRQL t_irql = PASSIVE_LEVEL;
}  // namespace

KIRQL KeGetCurrentIrql() { return t_irql; }

void KeRaiseIrql(KIRQL newIrql, KIRQL* oldIrql) {
  if (newIrql < t_irql) qm::kernel::BugCheck("IRQL_NOT_GREATER_OR_EQUAL", "KeRaiseIrql to a lower level");
  if (oldIrql) *oldIrql = t_irql;
  t_irql = newIrql;
}

void KeLowerIrql(KIRQL newIrql) {
  if (newIrql > t_irql) qm::kernel::BugCheck("IRQL_NOT_LESS_OR_EQUAL", "KeLowerIrql to a higher level");
  t_irql = newIrql;
}

KIRQL KeRaiseIrqlToDpcLevel() {
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  return old;
}

namespace qm::kernel {

void BugCheck(const char* reason, const char* detail) {
  qm::win::DebugPrintf("*** BUG CHECK %s: %s\n", reason, detail);
  std::fprintf(stderr, "*** BUG CHECK %s: %s (IRQL %u)\n", reason, detail, static_cast<unsigned>(t_irql));
  std::fflush(stderr);
  // Never returns, so nothing after a failed check runs.
  std::abort();
}

void AssertIrqlAtMost(KIRQL maxIrql, const char* where) {
  if (t_irql <= maxIrql) return;
  char detail[160];
  std::snprintf(detail, sizeof detail, "%s reached at IRQL %u (at most %u allowed)", where,
                static_cast<unsigned>(t_irql), static_cast<unsigned>(maxIrql));
  BugCheck("IRQL_NOT_LESS_OR_EQUAL", detail);
}

void AssertIrqlExactly(KIRQL irql, const char* where) {
  if (t_irql == irql) return;
  char detail[160];
  std::snprintf(detail, sizeof detail, "%s reached at IRQL %u (needs %u)", where, static_cast<unsigned>(t_irql),
                static_cast<unsigned>(irql));
  BugCheck("IRQL_NOT_LESS_OR_EQUAL", detail);
}

}  // namespace qm::kernel
