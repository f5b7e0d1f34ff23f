// Quellmark VOX Software: the main frame. Other programs reach its window through the runtime
// folder's sockets (a runtime folder that is refused stops it before it starts). It is shown on the
// X display in DISPLAY when there is one (QUELLMARK_FRAME_BACKEND=headless keeps it off any
// display); QUELLMARK_FRAME_SNAPSHOT names a PNG file that gets the frame's picture after each
// paint while it is shown.
#include <cstdlib>
#include <memory>
#include <utility>

#include "mainframe/main_frame_dlg.h"
#include "platform/win/desktop_linux/program_backend.h"
#include "platform/win/message_socket.h"
#include "platform/win/shell_folders.h"
#include "platform/win/text.h"
#include "platform/win/usage.h"
#include "platform/win/window.h"

namespace {

constexpr char kUsage[] =
    "usage: Quellmark VOX Software\n"
    "  The suite's main frame: one per user, it shows the installed devices' pages in its skinned\n"
    "  window and switches between them as devices are plugged. It takes no arguments.\n"
    "  QUELLMARK_FRAME_BACKEND=headless keeps it off any display, QUELLMARK_FRAME_SNAPSHOT names a\n"
    "  PNG file that gets its picture after each paint, QUELLMARK_RUNTIME the folder of the message\n"
    "  sockets and locks.\n";

}  // namespace

int main(int argc, char** argv) {
  // Asked for its usage, or given an argument, it answers and starts nothing.
  if (const auto status = qm::win::AnswerNoArguments(argc, argv, kUsage)) return *status;
  if (!qm::win::RequireRuntimeFolder("Quellmark VOX Software")) return 1;
  auto backend = qm::win::ChooseProgramWindowBackend("QUELLMARK_FRAME_BACKEND");
  qm::win::Desktop desktop(std::make_unique<qm::win::SocketTransport>(), nullptr, std::move(backend));
  qm::win::ScopedDesktop scoped(desktop);
  qm::MainFrameOptions options;
  if (const char* snapshot = std::getenv("QUELLMARK_FRAME_SNAPSHOT")) options.snapshotPath = qm::win::Utf8ToUtf16(snapshot);
  qm::CMainFrameApp app(options);
  return qm::win::AfxWinMain(app);
}
