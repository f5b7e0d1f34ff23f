// The window backend for people: each visible top-level window is an undecorated X11 window shaped
// with the shape extension like its region, showing the window's surface. A thread of the backend
// turns exposure (redrawn from the last picture), button, pointer and key events into messages
// posted to the windows' threads (keys to the focus window, x11_keys.h). Displays come from XRandR.
// A zero-sized or hidden window is unmapped.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/win/window_backend.h"

namespace qm::win {

// The backend on the X display `display` (empty: DISPLAY); null when no display answers.
std::unique_ptr<WindowBackend> OpenX11WindowBackend(const std::string& display = {});

// The X window showing a window of the backend (0 while it has none).
unsigned long X11WindowOf(WindowBackend& backend, HWND hwnd);

// Writes a PNG of what the X server shows where the top-level window titled `title` is (its
// rectangle read from the root window's picture). FALSE when there is no such window or no display.
BOOL CaptureX11WindowPng(const std::string& display, std::string_view title, std::u16string_view path);

}  // namespace qm::win
