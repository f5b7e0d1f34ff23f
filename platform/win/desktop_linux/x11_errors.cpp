#include "platform/win/desktop_linux/x11_errors.h"

#include <mutex>

#include "platform/win/debug_log.h"

namespace qm::win {
namespace {

int LogProtocolError(Display* display, XErrorEvent* error) {
  char text[128] = {};
  XGetErrorText(display, error->error_code, text, sizeof text);
  DebugPrintf("X11: %s (request %u)\n", text, static_cast<unsigned>(error->request_code));
  return 0;
}

int LogIoError(Display*) {
  DebugPrintf("X11: connection to the display lost\n");
  return 0;
}

void KeepRunning(Display*, void* lost) { static_cast<std::atomic<bool>*>(lost)->store(true); }

}  // namespace

Display* OpenDisplayForService(const char* name) {
  static std::once_flag handlers;
  std::call_once(handlers, [] {
    XSetErrorHandler(LogProtocolError);
    XSetIOErrorHandler(LogIoError);
  });
  return XOpenDisplay(name);
}

void WatchConnection(Display* display, std::atomic<bool>* lost) { XSetIOErrorExitHandler(display, KeepRunning, lost); }

}  // namespace qm::win
