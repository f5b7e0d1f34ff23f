// qmsg: window messages from the command line, for people, scripts and tests. It talks to the
// suite's programs over their window sockets in the runtime folder (QUELLMARK_RUNTIME).
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win/message_socket.h"
#include "platform/win/text.h"
#include "platform/win/usage.h"
#include "platform/win/window.h"

namespace {

using namespace qm::win;

// Printed both by Usage on errors and by PrintHelp for --help. It states the defaults and exit
// codes that Parse, Deliver, Listen and ListenProc implement, so it must change together with
// them.
constexpr const char* kUsage =
    "usage:\n"
    "  qmsg post <title> <message> [wParam] [lParam]\n"
    "  qmsg send <title> <message> [wParam] [lParam] [--timeout MS]\n"
    "  qmsg broadcast <message> [wParam] [lParam]\n"
    "  qmsg listen <title> [--count N] [--timeout MS]\n"
    "\n"
    "<message> is a number (decimal or 0x...), one of WM_CLOSE WM_TIMER WM_USER WM_COPYDATA\n"
    "WM_SETTINGCHANGE WM_POWERBROADCAST, or any other name, which is registered\n"
    "(RegisterWindowMessageW). wParam and lParam are numbers, negative ones too; default 0.\n"
    "Titles are matched case-blind.\n"
    "\n"
    "send prints \"result=<value>\"; its time-out defaults to 5000 ms.\n"
    "listen creates a window with the title, prints \"listening hwnd=<handle>\" once it can be\n"
    "found, then one line per message that reaches it:\n"
    "  message=0x518 wParam=0x105 lParam=0x3 sender=0x0000303900000001\n"
    "It ends after N messages (--count), after MS milliseconds (--timeout, exit code 2), or\n"
    "when it receives WM_CLOSE.\n"
    "\n"
    "exit codes: 0 done (or --help), 1 bad arguments or no such window, 2 no answer or time-out\n"
    "\n"
    "examples:\n"
    "  qmsg listen \"Software Update\" --count 1 --timeout 30000\n"
    "  qmsg post PX4_HID 0x518\n"
    "  qmsg send PX4_HID WM_CLOSE\n"
    "  qmsg broadcast M_VELTA_FWUPDATE_MESSAGE 0x650C060B 2\n";

// Listen sets this timer id for --timeout. ListenProc compares wParam against it, so a WM_TIMER
// sent from outside with another wParam is printed like any other message.
constexpr UINT_PTR kTimeoutTimer = 0x7151;

// Bad arguments end with 1 here: 2 already says no answer came.
int Usage(const char* problem) {
  // main calls this with nullptr when no command is given, so only the usage text is printed.
  if (problem) std::fprintf(stderr, "qmsg: %s\n", problem);
  return qm::win::UsageError(kUsage, 1);
}

// Accepts one optional leading '-', then whatever strtoull reads in base 0: decimal, 0x hex, or
// octal after a leading 0. For example "-0x10" gives -16 and "010" gives 8, while "", "-", "--5",
// "-+5" and "12abc" all give nullopt.
std::optional<int64_t> ParseNumber(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string copy(text);
  bool negative = copy[0] == '-';
  const char* digits = copy.c_str() + (negative ? 1 : 0);
  // Rejects a second sign after the '-', which strtoull would otherwise read as its own sign.
  if (*digits == '\0' || *digits == '-' || *digits == '+') return std::nullopt;
  char* end = nullptr;
  errno = 0;
  unsigned long long value = std::strtoull(digits, &end, 0);
  // A non-NUL end rejects trailing text, and errno catches ERANGE for values above unsigned long
  // long.
  if (errno != 0 || *end != '\0') return std::nullopt;
  return negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
}

// The order matters. A number is tried first, then the six listed names, then anything else is
// registered. A number outside 0..0xFFFFFFFF, such as "-1" or "0x100000000", gives nullopt instead
// of being registered as a name. Unlisted standard names such as "WM_PAINT" are registered as new
// messages.
std::optional<UINT> ParseMessage(std::string_view text) {
  static const struct {
    const char* name;
    UINT id;
  } kNames[] = {{"WM_CLOSE", WM_CLOSE},       {"WM_TIMER", WM_TIMER},
                {"WM_USER", WM_USER},         {"WM_COPYDATA", WM_COPYDATA},
                {"WM_SETTINGCHANGE", WM_SETTINGCHANGE}, {"WM_POWERBROADCAST", WM_POWERBROADCAST}};
  if (auto number = ParseNumber(text)) {
    if (*number < 0 || *number > 0xFFFFFFFFll) return std::nullopt;
    return static_cast<UINT>(*number);
  }
  for (const auto& entry : kNames)
    if (text == entry.name) return entry.id;
  UINT id = RegisterWindowMessageW(Utf8ToUtf16(text));
  // RegisterWindowMessageW returns 0 on failure, which Deliver reports as "bad message".
  if (id == 0) return std::nullopt;
  return id;
}

// Writes the sign in front of the hex digits. Negating INT64_MIN directly would overflow, so the
// code negates value+1 and adds 1 after the unsigned cast. For -3 this gives 2+1 = 3, printed
// "-0x3". For INT64_MIN it gives INT64_MAX+1, printed "-0x8000000000000000".
std::string Signed(int64_t value) {
  char text[32];
  if (value < 0)
    std::snprintf(text, sizeof text, "-0x%" PRIx64, static_cast<uint64_t>(-(value + 1)) + 1);
  else
    std::snprintf(text, sizeof text, "0x%" PRIx64, static_cast<uint64_t>(value));
  return text;
}

// The listener's state: one window per process.
struct Listener {
  // Listen sets this from --count. ListenProc decrements it only while it is above zero, so -1
  // never runs out.
  long remaining = -1;  // -1: no limit
  // The timeout branch sets this before DestroyWindow, so the resulting WM_DESTROY posts quit code
  // 2 instead of 0.
  bool timedOut = false;
} g_listener;

// These messages return before the print: WM_CREATE, WM_NCDESTROY, WM_DESTROY and the timeout
// timer's WM_TIMER. Every other message, WM_CLOSE included, is printed, counted and then passed to
// DefWindowProcW.
LRESULT ListenProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_CREATE:
    case WM_NCDESTROY:
      return 0;
    case WM_DESTROY:
      PostQuitMessage(g_listener.timedOut ? 2 : 0);
      return 0;
    case WM_TIMER:
      if (wParam == kTimeoutTimer) {
        g_listener.timedOut = true;
        DestroyWindow(hwnd);
        return 0;
      }
      break;
    default:
      break;
  }
  std::printf("message=0x%x wParam=0x%" PRIx64 " lParam=%s sender=0x%016" PRIx64 "\n", message,
              static_cast<uint64_t>(wParam), Signed(static_cast<int64_t>(lParam)).c_str(),
              static_cast<uint64_t>(GetMessageSender()));
  // Flushing per line lets a script reading a pipe see each message as it arrives.
  std::fflush(stdout);
  // With --count 1, remaining goes from 1 to 0 on the first printed message. The window is then
  // destroyed and that message never reaches DefWindowProcW.
  if (g_listener.remaining > 0 && --g_listener.remaining == 0) {
    DestroyWindow(hwnd);
    return 0;
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

// Splits "--name value" options off the positional arguments.
struct Arguments {
  std::vector<std::string_view> positional;
  std::optional<int64_t> count;
  std::optional<int64_t> timeout;
  bool ok = true;
};

// Starts at argv[2] because argv[1] is the command. Options may sit anywhere among the
// positionals. Each option consumes the next argument even when that argument is invalid. A
// trailing option with no value, or a value outside 1..0x7FFFFFFF, clears ok; that range keeps the
// later long and UINT casts exact. When an option repeats, the last value is stored.
Arguments Parse(int argc, char** argv) {
  Arguments args;
  for (int i = 2; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--count" || arg == "--timeout") {
      std::optional<int64_t> value = i + 1 < argc ? ParseNumber(argv[++i]) : std::nullopt;
      if (!value || *value <= 0 || *value > 0x7FFFFFFF) args.ok = false;
      (arg == "--count" ? args.count : args.timeout) = value;
    } else {
      args.positional.push_back(arg);
    }
  }
  return args;
}

// remaining is set before the window exists, and the "listening" line is printed only after
// creation succeeds. A script that waits for that line can therefore find the window at once.
int Listen(const Arguments& args) {
  if (args.positional.size() != 1) return Usage("listen takes one title");
  g_listener.remaining = args.count ? static_cast<long>(*args.count) : -1;
  HWND hwnd = CreateWindowExW(0, ListenProc, Utf8ToUtf16(args.positional[0]), WS_POPUP, 1, 1, 1, 1, 0, nullptr);
  if (!hwnd) {
    std::fprintf(stderr, "qmsg: cannot create the window\n");
    return 1;
  }
  if (args.timeout) SetTimer(hwnd, kTimeoutTimer, static_cast<UINT>(*args.timeout));
  std::printf("listening hwnd=0x%016" PRIx64 "\n", static_cast<uint64_t>(hwnd));
  std::fflush(stdout);
  MSG msg;
  while (GetMessageW(&msg, 0, 0, 0)) DispatchMessageW(&msg);
  if (g_listener.timedOut) std::fprintf(stderr, "qmsg: time-out\n");
  return static_cast<int>(msg.wParam);
}

// For broadcast the positionals are <message> [wParam] [lParam]; otherwise a title comes first.
// For example, "post T 0x518 1 2" has 4 positionals, exactly first+3. A negative wParam wraps on
// the cast, so -1 sets every bit.
int Deliver(std::string_view command, const Arguments& args) {
  bool broadcast = command == "broadcast";
  size_t first = broadcast ? 0 : 1;  // index of <message>
  if (args.positional.size() < first + 1 || args.positional.size() > first + 3) return Usage("wrong number of arguments");
  auto message = ParseMessage(args.positional[first]);
  if (!message) return Usage("bad message");
  int64_t params[2] = {0, 0};
  for (size_t i = 0; i < 2 && first + 1 + i < args.positional.size(); ++i) {
    auto value = ParseNumber(args.positional[first + 1 + i]);
    if (!value) return Usage("bad wParam or lParam");
    params[i] = *value;
  }
  WPARAM wParam = static_cast<WPARAM>(params[0]);
  LPARAM lParam = static_cast<LPARAM>(params[1]);
  // A broadcast needs no title lookup, and a failed post exits with 2, not 1.
  if (broadcast) return PostMessageW(HWND_BROADCAST, *message, wParam, lParam) ? 0 : 2;

  HWND target = FindWindowW(Utf8ToUtf16(args.positional[0]));
  if (!target) {
    std::fprintf(stderr, "qmsg: no window titled \"%.*s\"\n", static_cast<int>(args.positional[0].size()),
                 args.positional[0].data());
    // An unknown title exits with 1, the same code as bad arguments.
    return 1;
  }
  if (command == "post") {
    if (PostMessageW(target, *message, wParam, lParam)) return 0;
    std::fprintf(stderr, "qmsg: the post did not go through\n");
    return 2;
  }
  DWORD_PTR result = 0;
  // --timeout is read only here and in Listen, so post and broadcast accept it but ignore it.
  UINT timeout = args.timeout ? static_cast<UINT>(*args.timeout) : 5000;
  if (!SendMessageTimeoutW(target, *message, wParam, lParam, SMTO_ABORTIFHUNG, timeout, &result)) {
    std::fprintf(stderr, "qmsg: no answer\n");
    return 2;
  }
  // The reply is printed signed, so a window answering -1 prints "result=-0x1".
  std::printf("result=%s\n", Signed(static_cast<int64_t>(result)).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (qm::win::HelpAsked(argc, argv)) return qm::win::PrintHelp(kUsage);
  // Checks run in this order: help, argument count, command name, option parsing, --count only
  // with listen, then the desktop connection.
  if (argc < 2) return Usage(nullptr);
  std::string_view command = argv[1];
  if (command != "post" && command != "send" && command != "broadcast" && command != "listen")
    return Usage("unknown command");
  Arguments args = Parse(argc, argv);
  if (!args.ok) return Usage("--count and --timeout take a positive number");
  if (args.count && command != "listen") return Usage("--count belongs to listen");

  Desktop desktop(std::make_unique<SocketTransport>());
  ScopedDesktop scope(desktop);
  // This check comes before the message name is parsed, so every command, even with a numeric
  // message, needs the runtime folder.
  if (!desktop.connected()) {
    std::fprintf(stderr, "qmsg: no runtime folder for window sockets\n");
    return 1;
  }
  return command == "listen" ? Listen(args) : Deliver(command, args);
}
