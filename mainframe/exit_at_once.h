// The frame's end on the updater's close: the process ends there and then.
#pragma once

namespace qm {

// Ends the process with `code` after flushing the standard streams: no destructor, exit handler or
// library unload runs. In a sanitizer build a report the sanitizer printed before turns the code
// into the sanitizer's failure code, as its own exit handler (skipped here) would.
[[noreturn]] void ExitAtOnce(int code);

}  // namespace qm
