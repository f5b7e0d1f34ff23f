// qmhttpd FOLDER [--tls]: serves the files of a folder on 127.0.0.1 at a free port until it gets
// SIGTERM or SIGINT. Prints its base URL (and with --tls the CA file to trust) on one line.
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "platform/win/usage.h"
#include "tools/httpserve/loopback_server.h"

namespace {

constexpr char kUsage[] = "usage: qmhttpd FOLDER [--tls]\n";

}  // namespace

int main(int argc, char** argv) {
  if (qm::win::HelpAsked(argc, argv)) return qm::win::PrintHelp(kUsage);
  // A folder that looks like an option is a mistyped option (a folder named so is "./-x").
  if (argc < 2 || argc > 3 || argv[1][0] == '-' || (argc == 3 && std::string(argv[2]) != "--tls"))
    return qm::win::UsageError(kUsage);
  const std::string folder = argv[1];
  const bool tls = argc == 3;
  if (tls) mkdir((folder + "/.tls").c_str(), 0700);
  // Blocked before the server's thread starts, so only sigwait below takes them.
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGINT);
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);
  qm::tools::LoopbackHttpServer server(tls ? folder + "/.tls" : std::string());
  server.ServeFolder(folder);
  if (!server.Start()) {
    std::fprintf(stderr, "qmhttpd: cannot listen\n");
    return 1;
  }
  std::printf("%s%s%s\n", server.BaseUrl().c_str(), tls ? " " : "", server.CaFile().c_str());
  std::fflush(stdout);
  int signal = 0;
  sigwait(&ending, &signal);
  server.Stop();
  return 0;
}
