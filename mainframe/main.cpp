// Quellmark VOX Software: the main frame. Other programs reach its window through the runtime
// folder's sockets. It is shown on the X display in DISPLAY when there is one (QUELLMARK_FRAME_
// BACKEND=headless keeps it off any display); QUELLMARK_FRAME_SNAPSHOT names a PNG file that gets
// the frame's picture after each paint while it is shown.
#include <cstdlib>
#include <memory>
#include <string_view>

#include "mainframe/main_frame_dlg.h"
#include "platform/win/message_socket.h"
#include "platform/win/text.h"
#include "platform/win/window.h"
#if QM_HAVE_X11_WINDOWS
#include "platform/win/desktop_linux/x11_window.h"
#endif

namespace {

std::unique_ptr<qm::win::WindowBackend> ChooseBackend() {
  const char* choice = std::getenv("QUELLMARK_FRAME_BACKEND");
  if (choice && std::string_view(choice) == "headless") return nullptr;
#if QM_HAVE_X11_WINDOWS
  return qm::win::OpenX11WindowBackend();
#else
  return nullptr;
#endif
}

}  // namespace

int main() {
  qm::win::Desktop desktop(std::make_unique<qm::win::SocketTransport>(), nullptr, ChooseBackend());
  qm::win::ScopedDesktop scoped(desktop);
  qm::MainFrameOptions options;
  if (const char* snapshot = std::getenv("QUELLMARK_FRAME_SNAPSHOT")) options.snapshotPath = qm::win::Utf8ToUtf16(snapshot);
  qm::CMainFrameApp app(options);
  return qm::win::AfxWinMain(app);
}
