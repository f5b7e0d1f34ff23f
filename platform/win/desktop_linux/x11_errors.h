// Xlib's defaults end the whole process on a protocol error (a requestor window that vanished) and
// on a lost server connection; a background agent logs them and carries on without the service.
#pragma once

#include <X11/Xlib.h>

#include <atomic>

namespace qm::win {

// Opens the display (null: the one in DISPLAY) with both handlers in place. Null without a display.
Display* OpenDisplayForService(const char* name = nullptr);
// Raises `lost` when the display's connection breaks instead of ending the process; every later
// call on the display then fails quietly. `lost` outlives the display.
void WatchConnection(Display* display, std::atomic<bool>* lost);

}  // namespace qm::win
