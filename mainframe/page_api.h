/* The binary interface between the main frame and a device page library ("Setting.dll"): plain C,
   exports bound by name. Handles are uintptr_t, texts zero-terminated UTF-16, messages the plain
   record below. A page calls the platform through the frame program, which exports it: what a page
   posts reaches the frame's own message queues. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One message as the frame's thread took it from its queue. */
typedef struct PAGE_MSG {
  uintptr_t hwnd;
  uint32_t message;
  uintptr_t wParam;
  intptr_t lParam;
  uint32_t time;
  int32_t ptX;
  int32_t ptY;
} PAGE_MSG;

/* Right after the library was loaded: the frame dialog's window. */
typedef void (*PFN_InitialPageInfo)(uintptr_t frame);
/* The previous and next plugged devices' key names (empty when none). */
typedef void (*PFN_SetPreAndNextDev)(const char16_t* previous, const char16_t* next);
/* Before the library is freed, and before the frame ends on the updater's close. */
typedef void (*PFN_UnIntialPageInfo)(void);
/* A message above 0x400 that reached the frame's default procedure; 1 for WM_DEVICE_PLUG asks the
   frame to switch to another plugged device when the current one is gone. */
typedef int32_t (*PFN_ProcessFunction)(uint32_t message, uintptr_t wParam, intptr_t lParam);
/* A message below 0x400 that reached the frame's default procedure (WM_CLOSE excepted). */
typedef void (*PFN_ProcessParentDef)(uint32_t message, uintptr_t wParam, intptr_t lParam);
/* Every message the frame's thread takes from its queue, first; nonzero consumes it. */
typedef int32_t (*PFN_DllPreTranslateMessage)(PAGE_MSG* msg);
/* Bound, never called. */
typedef void (*PFN_ZR410EXIT)(void);

#ifdef __cplusplus
}
#endif
