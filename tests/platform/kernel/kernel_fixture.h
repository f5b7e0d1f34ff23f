// The kernel tests' fixture: a virtual kernel clock and nothing left behind at teardown.
#pragma once

#include "platform/kernel/pool_check.h"

namespace qm::kernel {

using KernelTest = KernelCheckedTest;

}  // namespace qm::kernel
