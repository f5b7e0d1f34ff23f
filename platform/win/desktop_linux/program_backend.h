// The window backend a program with visible windows starts with: the X display in DISPLAY, unless the
// environment variable the program names says "headless" or the program was built without X11
// windows (QM_HAVE_X11_WINDOWS, set by the program's own build). Null means headless.
#pragma once

#include <cstdlib>
#include <memory>
#include <string_view>

#include "platform/win/window_backend.h"
#if QM_HAVE_X11_WINDOWS
#include "platform/win/desktop_linux/x11_window.h"
#endif

namespace qm::win {

inline std::unique_ptr<WindowBackend> ChooseProgramWindowBackend(const char* variable) {
  const char* choice = std::getenv(variable);
  if (choice && std::string_view(choice) == "headless") return nullptr;
#if QM_HAVE_X11_WINDOWS
  return OpenX11WindowBackend();
#else
  return nullptr;
#endif
}

}  // namespace qm::win
