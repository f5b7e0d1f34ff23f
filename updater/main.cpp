// Update: the updater. It reaches the suite's windows through the runtime folder's sockets (a
// runtime folder that is refused stops it before it starts), is shown on the X display in DISPLAY
// when there is one (QUELLMARK_UPDATE_BACKEND=headless keeps it off any display).
// QUELLMARK_UPDATE_CA names a CA file to trust besides the system's (a test server);
// QUELLMARK_UPDATE_PACE shortens the pauses between the status texts (percent).
#include <cstdlib>
#include <memory>
#include <utility>

#include "platform/win/desktop_linux/program_backend.h"
#include "platform/win/internet/http_client.h"
#include "platform/win/message_socket.h"
#include "platform/win/shell_folders.h"
#include "platform/win/usage.h"
#include "platform/win/window.h"
#include "updater/update_dlg.h"

namespace {

constexpr char kUsage[] =
    "usage: Update\n"
    "  Checks for a newer version of the suite and of its devices' firmware, installs it and restarts\n"
    "  the suite. It takes no arguments. QUELLMARK_UPDATE_BACKEND=headless keeps it off any display,\n"
    "  QUELLMARK_UPDATE_CA names a CA file to trust besides the system's, QUELLMARK_UPDATE_PACE\n"
    "  shortens its pauses (percent).\n";

}  // namespace

int main(int argc, char** argv) {
  // Asked for its usage, or given an argument, it answers and starts nothing.
  if (const auto status = qm::win::AnswerNoArguments(argc, argv, kUsage)) return *status;
  if (!qm::win::RequireRuntimeFolder("Update")) return 1;
  // libcurl's global set-up must come before any thread.
  if (!qm::win::HttpGlobalInit()) return 1;
  auto backend = qm::win::ChooseProgramWindowBackend("QUELLMARK_UPDATE_BACKEND");
  qm::win::Desktop desktop(std::make_unique<qm::win::SocketTransport>(), nullptr, std::move(backend));
  qm::win::ScopedDesktop scoped(desktop);
  qm::UpdaterOptions options;
  if (const char* ca = std::getenv("QUELLMARK_UPDATE_CA")) options.http.caFile = ca;
  if (const char* pace = std::getenv("QUELLMARK_UPDATE_PACE")) {
    const long percent = std::strtol(pace, nullptr, 10);
    if (percent > 0 && percent <= 100) options.pacePercent = static_cast<uint32_t>(percent);
  }
  qm::CKeyBoardTestApp app(options);
  return qm::win::AfxWinMain(app);
}
