// Window messages between two real processes over the window sockets. The other process is this
// test program again, started with QM_MSGPEER naming its part; it plays that part and ends before
// any test runs.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/win/clock.h"
#include "platform/win/debug_log.h"
#include "platform/win/message_socket.h"
#include "platform/win/message_wire.h"
#include "platform/win/posix_io.h"
#include "platform/win/text.h"
#include "platform/win/window.h"
#include "platform/win/window_display.h"
#include "tests/support/test_support.h"

extern char** environ;

namespace qm::win {
namespace {

using qm::test::U8;

// Requests the peer's window answers.
constexpr UINT kAdd = WM_USER + 1;           // send: returns wParam + lParam
constexpr UINT kPostBack = WM_USER + 2;      // post: posts kPostedBack (wParam * 2, lParam) to the sender
constexpr UINT kPostedBack = WM_USER + 3;
constexpr UINT kEchoData = WM_USER + 4;      // post with a record of wParam bytes: posts it back to the sender
constexpr UINT kEchoedData = WM_USER + 5;
constexpr UINT kAskBack = WM_USER + 6;       // send: sends kAskedBack (wParam) to the sender, returns its answer + 1
constexpr UINT kAskedBack = WM_USER + 7;     // our own window answers wParam * 3
constexpr UINT kBroadcastSeen = WM_USER + 8;  // the peer saw the test's registered broadcast
constexpr UINT kDie = WM_USER + 9;           // send: the peer process ends while handling it
constexpr const char16_t* kBroadcastName = u"QM_TEST_BROADCAST";

// ---- the peer's side ----

UINT g_peerBroadcast = 0;

LRESULT PeerProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == kAdd) return static_cast<LRESULT>(wParam) + lParam;
  if (message == kPostBack) {
    PostMessageW(GetMessageSender(), kPostedBack, wParam * 2, lParam);
  } else if (message == kEchoData) {
    auto* bytes = reinterpret_cast<const uint8_t*>(lParam);
    PostMessageWithData(GetMessageSender(), kEchoedData, wParam, std::span<const uint8_t>(bytes, wParam));
  } else if (message == kAskBack) {
    return SendMessageW(GetMessageSender(), kAskedBack, wParam, 0) + 1;
  } else if (message == g_peerBroadcast) {
    PostMessageW(static_cast<HWND>(wParam), kBroadcastSeen, message, lParam);
  } else if (message == kDie) {
    std::fflush(stdout);
    ::_exit(0);
  } else if (message == WM_DESTROY) {
    PostQuitMessage(0);
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

int RunPeer(const std::string& role) {
  RealClock clock;
  Desktop desktop(std::make_unique<SocketTransport>(), &clock);  // the runtime folder of QUELLMARK_RUNTIME
  ScopedDesktop scope(desktop);
  if (!desktop.connected()) return 3;
  const char* title = std::getenv("QM_MSGPEER_TITLE");
  if (role == "echo") {
    g_peerBroadcast = RegisterWindowMessageW(kBroadcastName);
    HWND hwnd = CreateWindowExW(0, PeerProc, Utf8ToUtf16(title ? title : ""), WS_POPUP, 1, 1, 1, 1, 0, nullptr);
    std::printf("ready 0x%llx\n", static_cast<unsigned long long>(hwnd));
    std::fflush(stdout);
    MSG msg;
    while (GetMessageW(&msg, 0, 0, 0)) DispatchMessageW(&msg);
    return 0;
  }
  if (role == "register") {
    std::string names = std::getenv("QM_MSGPEER_NAMES") ? std::getenv("QM_MSGPEER_NAMES") : "";
    for (size_t start = 0; start <= names.size();) {
      size_t end = names.find(',', start);
      if (end == std::string::npos) end = names.size();
      std::printf("%u\n", RegisterWindowMessageW(Utf8ToUtf16(names.substr(start, end - start))));
      start = end + 1;
    }
    return 0;
  }
  if (role == "poke") {
    HWND target = FindWindowW(Utf8ToUtf16(title ? title : ""));
    PostMessageW(target, WM_CLOSE, 0, 0);  // may or may not be written before the connection is refused
    DWORD_PTR result = 0;
    LRESULT sent = SendMessageTimeoutW(target, WM_CLOSE, 0, 0, SMTO_NORMAL, 10000, &result);
    std::printf("found=%d sent=%d\n", target != 0, static_cast<int>(sent));
    return 0;
  }
  return 4;
}

const bool kIsPeer = [] {
  const char* role = std::getenv("QM_MSGPEER");
  if (!role) return false;
  int code = RunPeer(role);
  std::fflush(stdout);
  std::exit(code);
}();

// ---- the test's side ----

// The other process, with its standard output on a pipe.
class Peer {
 public:
  // This test program, playing a part.
  Peer(const std::string& role, const std::string& runtime, const std::string& title, const std::string& names = "")
      : Peer({"/proc/self/exe"}, runtime,
             {"QM_MSGPEER=" + role, "QM_MSGPEER_TITLE=" + title, "QM_MSGPEER_NAMES=" + names}) {}

  // Any program, with QUELLMARK_RUNTIME set to the runtime folder and the extra environment.
  Peer(std::vector<std::string> argv, const std::string& runtime, std::vector<std::string> extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string_view entry = *e;
      if (!entry.starts_with("QM_MSGPEER") && !entry.starts_with("QUELLMARK_RUNTIME=")) env.emplace_back(*e);
    }
    env.push_back("QUELLMARK_RUNTIME=" + runtime);
    env.insert(env.end(), extra.begin(), extra.end());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);

    int pipeFds[2];
    EXPECT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    EXPECT_EQ(::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()), 0) << argv[0];
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    out_ = pipeFds[0];
  }
  ~Peer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    ::close(out_);
  }

  // The next line it printed; empty when it ended (or printed nothing for 20 s).
  std::string ReadLine() {
    std::string line;
    for (;;) {
      pollfd fd{out_, POLLIN, 0};
      if (::poll(&fd, 1, 20000) <= 0) return line;
      char c;
      if (::read(out_, &c, 1) != 1 || c == '\n') return line;
      line.push_back(c);
    }
  }
  int Wait() {
    int status = 0;
    if (pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_) pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

HWND ParseReady(const std::string& line) {
  EXPECT_TRUE(line.starts_with("ready 0x")) << line;
  return line.size() > 8 ? static_cast<HWND>(std::strtoull(line.c_str() + 8, nullptr, 16)) : 0;
}

// What our own window posts for the test: from inside its procedure, so it carries it as sender.
constexpr UINT kForward = WM_USER + 100;
struct Forward {
  HWND target;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  const std::vector<uint8_t>* data;  // posted with the message when set
  bool send = false;                 // sent instead of posted
};

constexpr UINT kFirmwareVersion = 0x518;
constexpr UINT kNoted = WM_USER + 101;  // our window tells itself that a kFirmwareVersion came

// Our own window: answers kAskedBack and kFirmwareVersion, posts kForward's message.
LRESULT OwnProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == kAskedBack) return static_cast<LRESULT>(wParam * 3);
  if (message == kFirmwareVersion) {
    PostMessageW(hwnd, kNoted, 0, 0);
    return 42;
  }
  if (message == kForward) {
    auto* forward = reinterpret_cast<const Forward*>(lParam);
    if (forward->send) return SendMessageW(forward->target, forward->message, forward->wParam, forward->lParam);
    return forward->data ? PostMessageWithData(forward->target, forward->message, forward->wParam, *forward->data)
                         : PostMessageW(forward->target, forward->message, forward->wParam, forward->lParam);
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

// Takes messages until one with this number arrives; a 20 s timer stands guard against a lost one.
MSG WaitFor(HWND own, UINT message) {
  SetTimer(own, 0xDEAD, 20000);
  MSG msg;
  while (GetMessageW(&msg, 0, 0, 0)) {
    DispatchMessageW(&msg);
    if (msg.message == message || (msg.message == WM_TIMER && msg.wParam == 0xDEAD)) break;
  }
  KillTimer(own, 0xDEAD);
  EXPECT_EQ(msg.message, message);
  return msg;
}

class ProcessTest : public ::testing::Test {
 protected:
  qm::test::TempDir runtime_;
  RealClock clock_;
  std::unique_ptr<Desktop> desktop_;
  std::unique_ptr<ScopedDesktop> scope_;

  void SetUpDesktop(std::function<std::optional<uint32_t>(int)> peerUser = nullptr) {
    desktop_ = std::make_unique<Desktop>(
        std::make_unique<SocketTransport>(SocketTransportOptions{(runtime_.path() / "msg").string(), peerUser}),
        &clock_);
    scope_ = std::make_unique<ScopedDesktop>(*desktop_);
    ASSERT_TRUE(desktop_->connected());
  }
  void TearDown() override {
    scope_.reset();
    desktop_.reset();
  }
};

TEST_F(ProcessTest, PostAndSendBetweenTwoProcesses) {
  SetUpDesktop();
  HWND own = CreateWindowExW(0, OwnProc, u"Quellmark_Software_MainFrame", WS_POPUP, 1, 1, 1, 1, 0, nullptr);
  Peer peer("echo", runtime_.path().string(), "PX4_HID");
  HWND agent = ParseReady(peer.ReadLine());
  ASSERT_NE(agent, 0u);
  EXPECT_NE(agent >> 32, own >> 32);

  EXPECT_EQ(FindWindowW(u"px4_hid"), agent);
  EXPECT_TRUE(IsWindow(agent));
  EXPECT_EQ(SendMessageW(agent, kAdd, 40, 2), 42);

  Forward postBack{agent, kPostBack, 21, -5, nullptr};
  ASSERT_TRUE(SendMessageW(own, kForward, 0, reinterpret_cast<LPARAM>(&postBack)));
  MSG back = WaitFor(own, kPostedBack);
  EXPECT_EQ(back.hwnd, own);
  EXPECT_EQ(back.wParam, 42u);
  EXPECT_EQ(back.lParam, -5);
  EXPECT_EQ(back.sender, agent);

  std::vector<uint8_t> record = {1, 0, 0, 0, 0x34, 0x12, 0, 0, 1, 0, 0, 0, 0x01, 0xFF, 0, 0};
  Forward echo{agent, kEchoData, record.size(), 0, &record};
  ASSERT_TRUE(SendMessageW(own, kForward, 0, reinterpret_cast<LPARAM>(&echo)));
  MSG echoed = WaitFor(own, kEchoedData);
  ASSERT_TRUE(echoed.data);
  EXPECT_EQ(*echoed.data, record);
  EXPECT_EQ(echoed.lParam, reinterpret_cast<LPARAM>(echoed.data->data()));

  // The peer sends back to us while we wait for its answer.
  Forward ask{agent, kAskBack, 7, 0, nullptr, true};
  EXPECT_EQ(SendMessageW(own, kForward, 0, reinterpret_cast<LPARAM>(&ask)), 22);

  UINT broadcast = RegisterWindowMessageW(kBroadcastName);
  ASSERT_TRUE(PostMessageW(HWND_BROADCAST, broadcast, own, 2));
  MSG seen = WaitFor(own, kBroadcastSeen);
  EXPECT_EQ(seen.wParam, broadcast);
  EXPECT_EQ(seen.lParam, 2);

  // As the updater closes an agent: sent, and handled before SendMessageW returns.
  DWORD_PTR result = 99;
  EXPECT_NE(SendMessageTimeoutW(agent, WM_CLOSE, 0, 0, SMTO_NORMAL, 20000, &result), 0);
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(peer.Wait(), 0);
  EXPECT_EQ(FindWindowW(u"PX4_HID"), 0u);
  EXPECT_FALSE(IsWindow(agent));
  EXPECT_FALSE(PostMessageW(agent, kAdd, 0, 0));
  EXPECT_EQ(SendMessageTimeoutW(agent, kAdd, 1, 1, SMTO_NORMAL, 20000, &result), 0);
  DestroyWindow(own);
}

TEST_F(ProcessTest, SendReturnsWhenTheTargetProcessDies) {
  SetUpDesktop();
  Peer peer("echo", runtime_.path().string(), "Dying");
  HWND agent = ParseReady(peer.ReadLine());
  ASSERT_NE(agent, 0u);
  DWORD_PTR result = 99;
  EXPECT_EQ(SendMessageTimeoutW(agent, kDie, 0, 0, SMTO_NORMAL, 60000, &result), 0);
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(peer.Wait(), 0);
  // What it left behind is ignored and removed.
  EXPECT_EQ(FindWindowW(u"Dying"), 0u);
  for (auto& entry : std::filesystem::directory_iterator(runtime_.path() / "msg"))
    EXPECT_EQ(entry.path().filename(), "messages") << entry.path();
}

TEST_F(ProcessTest, RegisteredIdsAreEqualInEveryProcessWhateverTheOrder) {
  SetUpDesktop();
  UINT fw = RegisterWindowMessageW(u"M_VELTA_FWUPDATE_MESSAGE");
  UINT sync = RegisterWindowMessageW(u"ZULO_DEV_SYNC");
  Peer peer("register", runtime_.path().string(), "", "zulo_dev_sync,Other Name,m_velta_fwupdate_message");
  EXPECT_EQ(peer.ReadLine(), std::to_string(sync));
  std::string other = peer.ReadLine();
  EXPECT_EQ(peer.ReadLine(), std::to_string(fw));
  EXPECT_EQ(peer.Wait(), 0);
  EXPECT_EQ(std::to_string(RegisterWindowMessageW(u"OTHER NAME")), other);
}

// What reaches a window's procedure while the test listens. Nothing is followed but the width in a
// position record.
std::vector<MSG> g_reached;
bool g_listening = false;
constexpr UINT kMarker = WM_USER + 102;

LRESULT ReachedProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (!g_listening || message == WM_TIMER) return DefWindowProcW(hwnd, message, wParam, lParam);
  MSG msg;
  msg.message = message;
  msg.lParam = lParam;
  if (message == WM_WINDOWPOSCHANGED) msg.wParam = static_cast<WPARAM>(reinterpret_cast<const WINDOWPOS*>(lParam)->cx);
  g_reached.push_back(msg);
  return 1;
}

// A system message whose lParam (or wParam) the platform or a page library takes as a pointer means
// nothing when another process sends it, and a number of its choosing would be followed. From
// another process a system message is taken only when it is known to carry plain values, or is a
// position record that comes with its record; everything else is dropped, and a send of it is
// answered as not handled. Private and registered messages pass. The window lives on.
TEST_F(ProcessTest, FromAnotherProcessOnlySystemMessagesOfPlainValuesPass) {
  SetUpDesktop();
  HWND own = CreateWindowExW(0, ReachedProc, u"Target", WS_POPUP, 1, 1, 1, 1, 0, nullptr);
  g_reached.clear();
  g_listening = true;
  const std::string path = dynamic_cast<SocketTransport&>(desktop_->transport()).SocketPath(own);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  constexpr LPARAM kJunk = 0x4141414141414141;
  WINDOWPOS pos;
  pos.cx = 77;
  std::vector<uint8_t> record(sizeof pos);
  std::memcpy(record.data(), &pos, sizeof pos);
  struct Row {
    const char* name;
    UINT message;
    LPARAM lParam;
    std::vector<uint8_t> data;
    bool taken;
  };
  const Row rows[] = {
      // Records, buffers the receiver fills, callbacks and device contexts of the receiving process.
      {"WM_CREATE", WM_CREATE, kJunk, {}, false},
      {"WM_NCCREATE", WM_NCCREATE, kJunk, {}, false},
      {"WM_SETTEXT", WM_SETTEXT, kJunk, {}, false},
      {"WM_GETTEXT", WM_GETTEXT, kJunk, {}, false},
      {"WM_ERASEBKGND", WM_ERASEBKGND, kJunk, {}, false},
      {"WM_SETTINGCHANGE", WM_SETTINGCHANGE, kJunk, {}, false},
      {"WM_DEVMODECHANGE", 0x1B, kJunk, {}, false},
      {"WM_GETMINMAXINFO", WM_GETMINMAXINFO, kJunk, {}, false},
      {"WM_DRAWITEM", WM_DRAWITEM, kJunk, {}, false},
      {"WM_DRAWITEM with a record", WM_DRAWITEM, kJunk, std::vector<uint8_t>(sizeof(DRAWITEMSTRUCT)), false},
      {"WM_MEASUREITEM", WM_MEASUREITEM, kJunk, {}, false},
      {"WM_DELETEITEM", WM_DELETEITEM, kJunk, {}, false},
      {"WM_COMPAREITEM", WM_COMPAREITEM, kJunk, {}, false},
      {"WM_WINDOWPOSCHANGING", WM_WINDOWPOSCHANGING, kJunk, {}, false},
      {"WM_WINDOWPOSCHANGED", WM_WINDOWPOSCHANGED, kJunk, {}, false},
      {"WM_WINDOWPOSCHANGED with a short record", WM_WINDOWPOSCHANGED, kJunk,
       std::vector<uint8_t>(record.begin(), record.end() - 1), false},
      {"WM_COPYDATA", WM_COPYDATA, kJunk, {}, false},
      {"WM_COPYDATA with a record", WM_COPYDATA, kJunk, {1, 2, 3}, false},
      {"WM_NOTIFY", WM_NOTIFY, kJunk, {}, false},
      {"WM_HELP", WM_HELP, kJunk, {}, false},
      {"WM_STYLECHANGING", WM_STYLECHANGING, kJunk, {}, false},
      {"WM_STYLECHANGED", WM_STYLECHANGED, kJunk, {}, false},
      {"WM_NCCALCSIZE", WM_NCCALCSIZE, kJunk, {}, false},
      {"WM_GETDLGCODE", 0x87, kJunk, {}, false},
      {"WM_TIMER", WM_TIMER, kJunk, {}, false},
      {"WM_NEXTMENU", 0x213, kJunk, {}, false},
      {"WM_SIZING", WM_SIZING, kJunk, {}, false},
      {"WM_MOVING", WM_MOVING, kJunk, {}, false},
      {"WM_POWERBROADCAST", WM_POWERBROADCAST, kJunk, {}, false},
      {"WM_DEVICECHANGE", WM_DEVICECHANGE, kJunk, {}, false},
      {"WM_MDICREATE", 0x220, kJunk, {}, false},
      {"WM_MDIGETACTIVE", 0x229, kJunk, {}, false},
      {"WM_IME_REQUEST", 0x288, kJunk, {}, false},
      {"WM_DPICHANGED", 0x2E0, kJunk, {}, false},
      {"WM_ASKCBFORMATNAME", 0x30C, kJunk, {}, false},
      {"WM_GETTITLEBARINFOEX", 0x33F, kJunk, {}, false},
      {"an unknown system message", WM_USER - 1, kJunk, {}, false},
      // Plain values, and what the suite's programs send each other.
      {"WM_NULL", WM_NULL, 0, {}, true},
      {"WM_CLOSE", WM_CLOSE, 1, {}, true},
      {"WM_SIZE", WM_SIZE, kJunk, {}, true},
      {"WM_ACTIVATE", WM_ACTIVATE, kJunk, {}, true},
      {"WM_SETTINGCHANGE without a record", WM_SETTINGCHANGE, 0, {}, true},
      {"WM_DEVICECHANGE without a record", WM_DEVICECHANGE, 0, {}, true},
      {"WM_WINDOWPOSCHANGED with its record", WM_WINDOWPOSCHANGED, kJunk, record, true},
      {"WM_KEYDOWN", WM_KEYDOWN, kJunk, {}, true},
      {"WM_COMMAND", WM_COMMAND, kJunk, {}, true},
      {"WM_MOUSEMOVE", WM_MOUSEMOVE, kJunk, {}, true},
      {"WM_USER", WM_USER, kJunk, {}, true},
      {"the firmware-version request", 0x518, kJunk, {}, true},
      {"a plug notice", 0x5401, kJunk, {}, true},
      {"WM_APP", WM_APP, kJunk, {}, true},
      {"a registered message", kFirstRegisteredMessage + 5, kJunk, {}, true},
  };

  // Every row posted, then sent (its sequence is its row number + 1), then a marker.
  std::vector<uint8_t> stream;
  auto add = [&](FrameKind kind, UINT message, LPARAM lParam, const std::vector<uint8_t>& data, uint64_t sequence) {
    FrameHeader header;
    header.kind = kind;
    header.message = message;
    header.target = own;
    header.lParam = lParam;
    header.sequence = sequence;
    auto frame = EncodeFrame(header, data);
    stream.insert(stream.end(), frame.begin(), frame.end());
  };
  for (const Row& row : rows) add(FrameKind::kPost, row.message, row.lParam, row.data, 1);
  for (size_t i = 0; i < std::size(rows); ++i) add(FrameKind::kSend, rows[i].message, rows[i].lParam, rows[i].data, i + 1);
  add(FrameKind::kPost, kMarker, 5, {}, 1);
  ASSERT_TRUE(SendAll(fd, stream));
  WaitFor(own, kMarker);

  std::vector<bool> answered(std::size(rows), false);
  for (size_t n = 0; n < std::size(rows); ++n) {
    std::array<uint8_t, kFrameHeaderSize> reply{};
    ASSERT_EQ(::recv(fd, reply.data(), reply.size(), MSG_WAITALL), static_cast<ssize_t>(reply.size()));
    std::optional<FrameHeader> answer = DecodeFrameHeader(reply, nullptr);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->kind, FrameKind::kReply);
    ASSERT_GE(answer->sequence, 1u);
    ASSERT_LE(answer->sequence, std::size(rows));
    const Row& row = rows[answer->sequence - 1];
    answered[answer->sequence - 1] = true;
    EXPECT_EQ(answer->wParam, row.taken ? 1u : 0u) << row.name;  // handled or not
  }
  EXPECT_EQ(std::count(answered.begin(), answered.end(), true), static_cast<ptrdiff_t>(std::size(rows)));

  // What reached the window: each taken row twice (posted and sent), nothing else.
  for (const Row& row : rows) {
    const auto reached = std::count_if(g_reached.begin(), g_reached.end(), [&](const MSG& m) {
      return m.message == row.message && (row.message != WM_WINDOWPOSCHANGED || m.wParam == 77u) &&
             (row.data.empty() || m.lParam != row.lParam);
    });
    const bool sameNumberTaken = std::any_of(std::begin(rows), std::end(rows), [&](const Row& other) {
      return other.taken && other.message == row.message;
    });
    if (row.taken) {
      EXPECT_EQ(reached, 2) << row.name;
    } else if (!sameNumberTaken) {
      EXPECT_EQ(reached, 0) << row.name;
    }
  }
  // Every window-position record that reached it is the carried copy.
  const auto positions = std::count_if(g_reached.begin(), g_reached.end(),
                                       [](const MSG& m) { return m.message == WM_WINDOWPOSCHANGED; });
  EXPECT_EQ(positions, 2);
  for (const MSG& m : g_reached) {
    if (m.message == WM_WINDOWPOSCHANGED) {
      EXPECT_NE(m.lParam, kJunk);
    }
  }
  const auto settings = std::count_if(g_reached.begin(), g_reached.end(), [](const MSG& m) {
    return (m.message == WM_SETTINGCHANGE || m.message == WM_DEVICECHANGE) && m.lParam != 0;
  });
  EXPECT_EQ(settings, 0);
  EXPECT_EQ(g_reached.back().message, kMarker);
  EXPECT_TRUE(IsWindow(own));
  g_listening = false;
  ::close(fd);
  DestroyWindow(own);
}

TEST_F(ProcessTest, MessagesFromAnotherUserAreDropped) {
  // Tests cannot change user: our transport's credential check is told every peer is someone else.
  SetUpDesktop([](int) { return std::optional<uint32_t>(::geteuid() + 1); });
  DebugCapture capture;
  HWND own = CreateWindowExW(0, OwnProc, u"PX4_HID", WS_POPUP, 1, 1, 1, 1, 0, nullptr);
  Peer peer("poke", runtime_.path().string(), "PX4_HID");
  EXPECT_EQ(peer.ReadLine(), "found=1 sent=0");
  EXPECT_EQ(peer.Wait(), 0);
  // The dropped send proves the earlier post's connection was refused too.
  MSG msg;
  EXPECT_FALSE(PeekMessageW(&msg, 0, 0, 0, PM_REMOVE));
  EXPECT_TRUE(IsWindow(own));
  EXPECT_NE(capture.Text().find("dropped (not this user)"), std::string::npos) << capture.Text();
  DestroyWindow(own);
}

// qmsg of the same build, when it was built.
std::optional<std::string> QmsgPath() {
  std::error_code error;
  auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  auto path = self.parent_path() / "../../../tools/qmsg/qmsg";
  if (error || !std::filesystem::exists(path, error)) return std::nullopt;
  return path.string();
}

std::string Hex16(HWND hwnd) {
  char text[19];
  std::snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(hwnd));
  return text;
}

TEST_F(ProcessTest, QmsgListensPostsSendsAndBroadcasts) {
  auto qmsg = QmsgPath();
  if (!qmsg) GTEST_SKIP() << "qmsg is not built";
  SetUpDesktop();
  std::string runtime = runtime_.path().string();
  HWND own = CreateWindowExW(0, OwnProc, u"PX4_HID", WS_POPUP, 1, 1, 1, 1, 0, nullptr);

  Peer listener({*qmsg, "listen", "Software Update", "--count", "3", "--timeout", "20000"}, runtime, {});
  std::string ready = listener.ReadLine();
  ASSERT_TRUE(ready.starts_with("listening hwnd=0x")) << ready;
  HWND hwnd = std::strtoull(ready.c_str() + 17, nullptr, 16);
  EXPECT_EQ(FindWindowW(u"SOFTWARE UPDATE"), hwnd);

  Forward answer{hwnd, kFirmwareVersion, 0x105, 3, nullptr};
  ASSERT_TRUE(SendMessageW(own, kForward, 0, reinterpret_cast<LPARAM>(&answer)));
  EXPECT_EQ(listener.ReadLine(), "message=0x518 wParam=0x105 lParam=0x3 sender=" + Hex16(own));
  EXPECT_EQ(SendMessageW(hwnd, WM_USER, 1, -2), 0);
  EXPECT_EQ(listener.ReadLine(), "message=0x400 wParam=0x1 lParam=-0x2 sender=" + Hex16(0));
  Peer broadcaster({*qmsg, "broadcast", U8(kBroadcastName), "0x650C060B", "2"}, runtime, {});
  EXPECT_EQ(broadcaster.Wait(), 0);
  char line[96];
  std::snprintf(line, sizeof line, "message=0x%x wParam=0x650c060b lParam=0x2 sender=%s",
                RegisterWindowMessageW(kBroadcastName), Hex16(0).c_str());
  EXPECT_EQ(listener.ReadLine(), line);
  EXPECT_EQ(listener.Wait(), 0);  // three messages: done

  // qmsg sends to our window and prints the answer; this thread handles it while taking messages.
  Peer sender({*qmsg, "send", "px4_hid", "0x518"}, runtime, {});
  WaitFor(own, kNoted);
  EXPECT_EQ(sender.ReadLine(), "result=0x2a");
  EXPECT_EQ(sender.Wait(), 0);

  Peer nobody({*qmsg, "post", "Nobody Here", "WM_CLOSE"}, runtime, {});
  EXPECT_EQ(nobody.Wait(), 1);
  Peer timeout({*qmsg, "listen", "Quiet", "--timeout", "50"}, runtime, {});
  EXPECT_TRUE(timeout.ReadLine().starts_with("listening"));
  EXPECT_EQ(timeout.Wait(), 2);
  DestroyWindow(own);
}

}  // namespace
}  // namespace qm::win
