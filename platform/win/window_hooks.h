// Between the message layer (window.cpp) and the display layer (window_display.cpp): what each
// tells the other about a window. Not for callers outside the platform.
#pragma once

#include <thread>

#include "platform/win/window_backend.h"
#include "platform/win/window_types.h"

namespace qm::win::detail {

// The message layer's side (window.cpp).
// The backend of the desktop in use.
WindowBackend& CurrentBackend();
// Wakes the thread of the window, so it looks at its queue (and its paint) again.
void WakeWindowThread(HWND hwnd);
// Posts a key message to a window of this process with the character its key types (MSG::character).
BOOL PostKey(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, char32_t character);

// The display layer's side (window_display.cpp). Called without the message layer's locks held,
// except TakePaint (under the calling thread's queue lock: it takes only the display lock).
// A window is being made (before WM_CREATE) on the calling thread.
void WindowCreated(WindowBackend& backend, HWND hwnd, HWND parent, DWORD style, DWORD exStyle, int32_t x,
                   int32_t y, int32_t width, int32_t height);
// WM_CREATE went through: the window may now be shown.
void WindowReady(HWND hwnd);
void WindowTitleChanged(HWND hwnd);
// The window is gone (after WM_NCDESTROY, or forgotten without messages).
void WindowGone(HWND hwnd);
// A window of the thread (and the filter: 0 any) that needs WM_PAINT; 0 when none.
HWND TakePaint(std::thread::id thread, HWND filter);
// DefWindowProcW for the messages the display layer owns; handled false for the others.
LRESULT DefaultProcessing(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, bool* handled);

}  // namespace qm::win::detail
