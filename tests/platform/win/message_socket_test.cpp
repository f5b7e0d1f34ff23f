/*
 * Tests the socket transport between windows of one user. In most tests two transports share a
 * private folder under a temporary directory: one publishes a window under a title, and the other
 * finds that window and posts or sends to it. A RecordingSink keeps what each transport delivers.
 * Other tests check how the transport behaves with a peer of another user, a listener that takes
 * no connection, a process with no descriptors left, a failed poll, malformed frames, files left
 * by dead processes, and a folder it refuses.
 */
#include "platform/win/message_socket.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "platform/win/clock.h"
#include "platform/win/debug_log.h"
#include "platform/win/message_wire.h"
#include "platform/win/window.h"
#include "tests/support/test_support.h"

namespace qm::win {
namespace {

using std::chrono::seconds;
namespace fs = std::filesystem;

// The process id goes in the high 32 bits, so both handles belong to this live process. The
// leftovers test builds a dead process's handle the same way.
const HWND kReceiver = (static_cast<HWND>(::getpid()) << 32) | 0xFFFF0001;
const HWND kSender = (static_cast<HWND>(::getpid()) << 32) | 0xFFFF0002;

// Records what arrives; answers sends with wParam + lParam unless told to hold them.
class RecordingSink : public MessageSink {
 public:
  // Posts need no answer, so they are only stored, and any thread in WaitForPosts is woken.
  void DeliverPost(HWND target, WireMessage message) override {
    std::lock_guard<std::mutex> guard(mutex_);
    posts_.emplace_back(target, std::move(message));
    changed_.notify_all();
  }
  // Sends are recorded whether or not they are answered, so WaitForSends also counts held sends.
  void DeliverSend(HWND target, WireMessage message, Reply reply) override {
    std::lock_guard<std::mutex> guard(mutex_);
    if (hold_) {
      // A held reply is never called here. The sender gets its answer only when the connection
      // ends, for example through Stop.
      held_.push_back(std::move(reply));
    } else {
      // For example, wParam 40 and lParam 2 answer 42, as
      // SendIsAnsweredAndEndsWhenTheTargetGoesAway expects.
      reply(true, static_cast<LRESULT>(message.wParam) + message.lParam);
    }
    sends_.emplace_back(target, std::move(message));
    changed_.notify_all();
  }
  bool WaitForPosts(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The wait gives up after 10 seconds, so a lost message fails the test instead of hanging it.
    return changed_.wait_for(lock, seconds(10), [&] { return posts_.size() >= count; });
  }
  bool WaitForSends(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, seconds(10), [&] { return sends_.size() >= count; });
  }
  // Returns a copy taken under the lock, so the caller can read it while deliveries go on.
  std::vector<std::pair<HWND, WireMessage>> Posts() {
    std::lock_guard<std::mutex> guard(mutex_);
    return posts_;
  }
  size_t Sends() {
    std::lock_guard<std::mutex> guard(mutex_);
    return sends_.size();
  }
  // Call this before the send arrives; sends that came earlier have already been answered.
  void HoldSends() { hold_ = true; }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<HWND, WireMessage>> posts_;
  std::vector<std::pair<HWND, WireMessage>> sends_;
  // Owns the held replies until the sink is destroyed.
  std::vector<Reply> held_;
  bool hold_ = false;
};

struct SendResult {
  bool handled = false;
  LRESULT result = 0;
};

// A send's time-out that leaves the transport's own bound in force.
constexpr std::chrono::milliseconds kLongSend{60000};

// BeginSend, waited for.
SendResult SendAndWait(SocketTransport& transport, HWND target, WireMessage message) {
  // The callback holds the promise through a shared_ptr, so the promise outlives this call if the
  // answer comes after the 10-second wait.
  auto answer = std::make_shared<std::promise<SendResult>>();
  auto future = answer->get_future();
  transport.BeginSend(target, message, kLongSend,
                      [answer](bool handled, LRESULT result) { answer->set_value({handled, result}); });
  EXPECT_EQ(future.wait_for(seconds(10)), std::future_status::ready);
  return future.get();
}

// A plain client socket on a window's socket, for writing raw bytes.
sockaddr_un UnixAddress(const std::string& path) {
  // Zero-initialised, so strncpy's limit of size minus one always leaves a terminating zero. A
  // longer path is cut short.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  return address;
}

int RawConnect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un address = UnixAddress(path);
  EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path;
  // A 10-second receive time-out makes ClosedByPeer return false rather than block when the other
  // side keeps the connection open.
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return fd;
}

// True when the other side closed the connection (rather than the wait running out).
bool ClosedByPeer(int fd) {
  char byte;
  ssize_t n = ::recv(fd, &byte, 1, 0);
  // recv returns 0 on an orderly close, and ECONNRESET when the peer closed with data still
  // unread. A receive time-out gives neither, so it counts as not closed.
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

class SocketTransportTest : public ::testing::Test {
 protected:
  qm::test::TempDir dir_;
  std::string folder_ = (dir_.path() / "msg").string();
  RecordingSink receiverSink_;
  RecordingSink senderSink_;
  // The second option is the hook that reports a peer's user id. The tests below replace it with a
  // lambda; here none is given.
  SocketTransport receiver_{SocketTransportOptions{folder_, nullptr}};
  SocketTransport sender_{SocketTransportOptions{folder_, nullptr}};

  void SetUp() override {
    // Both transports must be started before a window can be published or reached.
    ASSERT_TRUE(receiver_.Start(&receiverSink_));
    ASSERT_TRUE(sender_.Start(&senderSink_));
    ASSERT_TRUE(receiver_.Publish(kReceiver, u"Software Update"));
  }
};

TEST_F(SocketTransportTest, FolderIsPrivateAndWindowsAreFoundByTitle) {
  // Only the owner may read, write or enter the folder.
  EXPECT_EQ(fs::status(folder_).permissions() & fs::perms::all, fs::perms::owner_all);
  // Titles match whole and without regard to case: a prefix such as "Software" finds nothing.
  EXPECT_EQ(sender_.Find(u"software update"), kReceiver);
  EXPECT_EQ(sender_.Find(u"Software"), 0u);
  // A new title replaces the old one, which then finds nothing.
  receiver_.SetTitle(kReceiver, u"BrontellTorvelDlg");
  EXPECT_EQ(sender_.Find(u"Software Update"), 0u);
  EXPECT_EQ(sender_.Find(u"brontelltorveldlg"), kReceiver);
  EXPECT_EQ(sender_.TopLevelWindows(), std::vector<HWND>{kReceiver});
  EXPECT_TRUE(sender_.IsWindow(kReceiver));
}

TEST_F(SocketTransportTest, PostsArriveInOrderWithTheirRecordAndSender) {
  // 200 posts check ordering. An lParam of -1 checks that the sign survives the trip.
  for (WPARAM i = 0; i < 200; ++i) ASSERT_TRUE(sender_.Post(kReceiver, WireMessage{0x5401, i, -1, kSender, {}}));
  std::vector<uint8_t> record = {1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 1, 0, 1, 0xFF, 0, 0};
  ASSERT_TRUE(sender_.Post(kReceiver, WireMessage{0x502, 1, 0, kSender, record}));
  // One byte over kMaxMessageData is refused by Post itself, so only 201 posts are awaited.
  ASSERT_FALSE(sender_.Post(kReceiver, WireMessage{0x502, 1, 0, kSender, std::vector<uint8_t>(kMaxMessageData + 1)}));

  ASSERT_TRUE(receiverSink_.WaitForPosts(201));
  auto posts = receiverSink_.Posts();
  for (WPARAM i = 0; i < 200; ++i) {
    EXPECT_EQ(posts[i].first, kReceiver);
    EXPECT_EQ(posts[i].second.message, 0x5401u);
    EXPECT_EQ(posts[i].second.wParam, i);
    EXPECT_EQ(posts[i].second.lParam, -1);
    EXPECT_EQ(posts[i].second.sender, kSender);
  }
  EXPECT_EQ(posts[200].second.data, record);
}

TEST_F(SocketTransportTest, SendIsAnsweredAndEndsWhenTheTargetGoesAway) {
  SendResult answered = SendAndWait(sender_, kReceiver, WireMessage{WM_USER, 40, 2, kSender, {}});
  EXPECT_TRUE(answered.handled);
  EXPECT_EQ(answered.result, 42);

  // The target takes the send but its process ends before it answers.
  receiverSink_.HoldSends();
  auto answer = std::make_shared<std::promise<SendResult>>();
  auto future = answer->get_future();
  sender_.BeginSend(kReceiver, WireMessage{WM_CLOSE, 0, 0, kSender, {}}, kLongSend,
                    [answer](bool handled, LRESULT result) { answer->set_value({handled, result}); });
  // Two sends: the answered one above and the held WM_CLOSE. Stop comes only once the held send
  // has arrived, so the send is really left unanswered.
  ASSERT_TRUE(receiverSink_.WaitForSends(2));
  receiver_.Stop();
  ASSERT_EQ(future.wait_for(seconds(10)), std::future_status::ready);
  // Without an answer, the ended connection completes the send with handled false.
  EXPECT_FALSE(future.get().handled);

  // After Stop the window can no longer be found, posted to or sent to.
  EXPECT_EQ(sender_.Find(u"Software Update"), 0u);
  EXPECT_FALSE(sender_.Post(kReceiver, WireMessage{WM_USER, 0, 0, 0, {}}));
  EXPECT_FALSE(SendAndWait(sender_, kReceiver, WireMessage{WM_USER, 0, 0, 0, {}}).handled);
}

TEST_F(SocketTransportTest, WithdrawnWindowIsNeitherFoundNorReached) {
  ASSERT_TRUE(sender_.Post(kReceiver, WireMessage{WM_USER, 1, 0, 0, {}}));
  ASSERT_TRUE(receiverSink_.WaitForPosts(1));
  // Withdraw also removes the window's socket file, which the check below relies on.
  receiver_.Withdraw(kReceiver);
  EXPECT_EQ(sender_.Find(u"Software Update"), 0u);
  EXPECT_FALSE(sender_.IsWindow(kReceiver));
  EXPECT_FALSE(fs::exists(receiver_.SocketPath(kReceiver)));
  EXPECT_FALSE(sender_.Post(kReceiver, WireMessage{WM_USER, 2, 0, 0, {}}));
  // Only the post made before Withdraw arrived.
  EXPECT_EQ(receiverSink_.Posts().size(), 1u);
}

TEST_F(SocketTransportTest, SendWithoutAnAnswerCanBeCancelled) {
  receiverSink_.HoldSends();
  bool called = false;
  uint64_t token = sender_.BeginSend(kReceiver, WireMessage{WM_USER, 0, 0, 0, {}}, kLongSend,
                                     [&called](bool, LRESULT) { called = true; });
  ASSERT_NE(token, 0u);
  ASSERT_TRUE(receiverSink_.WaitForSends(1));
  // Cancelling drops the callback, so not even the Stop that ends the outstanding connection calls
  // it.
  sender_.CancelSend(token);
  sender_.Stop();
  EXPECT_FALSE(called);
}

TEST_F(SocketTransportTest, RegisteredIdsAreSharedThroughTheFolder) {
  // Names are matched without regard to case, and the id lies in the registered range. Both
  // transports read the "messages" file in the shared folder, so they agree on the id.
  UINT id = sender_.RegisterMessage(u"M_VELTA_FWUPDATE_MESSAGE");
  EXPECT_GE(id, kFirstRegisteredMessage);
  EXPECT_EQ(receiver_.RegisterMessage(u"m_velta_fwupdate_message"), id);
  EXPECT_TRUE(fs::exists(fs::path(folder_) / "messages"));
}

TEST(SocketTransport, ConnectionsOfAnotherUserAreDropped) {
  qm::test::TempDir dir;
  std::string folder = (dir.path() / "msg").string();
  RecordingSink receiverSink, senderSink;
  // Tests cannot change user: the hook reports every peer as someone else.
  SocketTransport receiver(SocketTransportOptions{folder, [](int) { return std::optional<uint32_t>(::geteuid() + 1); }});
  SocketTransport sender(SocketTransportOptions{folder, nullptr});
  ASSERT_TRUE(receiver.Start(&receiverSink));
  ASSERT_TRUE(sender.Start(&senderSink));
  ASSERT_TRUE(receiver.Publish(kReceiver, u"PX4_HID"));
  DebugCapture capture;

  // The Post result is not checked. What matters is that neither the post nor the send reaches the
  // sink.
  sender.Post(kReceiver, WireMessage{WM_CLOSE, 0, 0, 0, {}});
  EXPECT_FALSE(SendAndWait(sender, kReceiver, WireMessage{WM_CLOSE, 0, 0, 0, {}}).handled);
  EXPECT_TRUE(receiverSink.Posts().empty());
  EXPECT_EQ(receiverSink.Sends(), 0u);
  EXPECT_NE(capture.Text().find("dropped (not this user)"), std::string::npos) << capture.Text();

  // Unreadable credentials count as a stranger too.
  SocketTransport blind(SocketTransportOptions{folder, [](int) { return std::optional<uint32_t>(); }});
  RecordingSink blindSink;
  ASSERT_TRUE(blind.Start(&blindSink));
  ASSERT_TRUE(blind.Publish(kSender, u"Blind"));
  // The blind transport publishes the kSender handle, so this send goes to it.
  EXPECT_FALSE(SendAndWait(sender, kSender, WireMessage{WM_USER, 0, 0, 0, {}}).handled);
  EXPECT_EQ(blindSink.Sends(), 0u);
}

TEST(SocketTransport, NothingIsSentToASocketServedByAnotherUser) {
  qm::test::TempDir dir;
  std::string folder = (dir.path() / "msg").string();
  RecordingSink receiverSink, senderSink;
  // The listener stands for another user's: the sender's check is told so.
  SocketTransport receiver(SocketTransportOptions{folder, nullptr});
  // Here the hook is on the sender's side. The sender checks the listener it connects to and
  // writes nothing to it.
  SocketTransport sender(SocketTransportOptions{folder, [](int) { return std::optional<uint32_t>(::geteuid() + 1); }});
  ASSERT_TRUE(receiver.Start(&receiverSink));
  ASSERT_TRUE(sender.Start(&senderSink));
  ASSERT_TRUE(receiver.Publish(kReceiver, u"PX4_HID"));
  DebugCapture capture;

  EXPECT_FALSE(sender.Post(kReceiver, WireMessage{0x5401, 3, 1, 0, {}}));
  EXPECT_FALSE(SendAndWait(sender, kReceiver, WireMessage{0x518, 0, 0, 0, {}}).handled);
  EXPECT_TRUE(receiverSink.Posts().empty());
  EXPECT_EQ(receiverSink.Sends(), 0u);
  EXPECT_NE(capture.Text().find("served by another user"), std::string::npos) << capture.Text();
  // The check applies only when something is sent; Find still lists the window.
  EXPECT_EQ(sender.Find(u"PX4_HID"), kReceiver);  // still listed: only nothing goes to it
}

// A socket at a window's path whose backlog is full: a listener that takes no connection.
class FullBacklog {
 public:
  // A backlog of 0 is filled with nonblocking connects that nobody accepts, until the kernel
  // answers EAGAIN. A later blocking connect to this path can then only wait.
  explicit FullBacklog(const std::string& path) {
    const sockaddr_un address = UnixAddress(path);
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, 0), 0);
    for (;;) {
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        EXPECT_EQ(errno, EAGAIN);
        ::close(fd);
        break;
      }
      waiting_.push_back(fd);
    }
  }
  ~FullBacklog() {
    // Closing the waiting clients and the listener frees any connect still blocked on this path.
    for (int fd : waiting_) ::close(fd);
    ::close(listener_);
  }

 private:
  int listener_ = -1;
  std::vector<int> waiting_;
};

TEST(SocketTransport, TheTimeOutCoversTheConnectToAWindowThatTakesNoConnection) {
  qm::test::TempDir dir;
  RecordingSink sink;
  SocketTransportOptions options{(dir.path() / "msg").string(), nullptr};
  // The write time-out also bounds the connect; 20 ms keeps the test short.
  options.writeTimeout = std::chrono::milliseconds(20);
  SocketTransport sender(options);
  ASSERT_TRUE(sender.Start(&sink));
  // The test binds the receiver's socket path itself, so no transport serves it.
  auto stuck = std::make_unique<FullBacklog>(sender.SocketPath(kReceiver));
  DebugCapture capture;

  // Both give up after the write time-out instead of waiting for the backlog to drain.
  std::atomic<int> finished{0};
  std::atomic<bool> handled{true};
  std::atomic<bool> posted{true};
  // Post and send run on their own threads, so a connect that never ends cannot hang the test.
  std::thread post([&] {
    posted = sender.Post(kReceiver, WireMessage{WM_USER, 0, 0, 0, {}});
    ++finished;
  });
  std::thread send([&] {
    sender.BeginSend(kReceiver, WireMessage{WM_USER, 0, 0, 0, {}}, kLongSend, [&](bool ok, LRESULT) {
      handled = ok;
      ++finished;
    });
  });
  EXPECT_TRUE(qm::test::WaitUntil([&] { return finished.load() == 2; }));
  stuck.reset();  // frees connects still waiting, should the test fail
  post.join();
  send.join();
  EXPECT_FALSE(posted.load());
  EXPECT_FALSE(handled.load());
  // The debug text names the time-out that ended the wait.
  EXPECT_NE(capture.Text().find("takes no connection within 20 ms"), std::string::npos) << capture.Text();
}

// A send's own time-out below the transport's bound covers its connect too: SendMessageTimeoutW
// with 20 ms to a window whose process takes no connection gives up after those 20 ms.
TEST(SocketTransport, ASendsShortTimeOutCoversItsConnect) {
  qm::test::TempDir dir;
  SocketTransportOptions options{(dir.path() / "msg").string(), nullptr};
  // A 60-second transport bound leaves the send's own 20 ms as the only limit that can end the
  // wait in time.
  options.writeTimeout = std::chrono::milliseconds(60000);
  VirtualClock clock;
  Desktop desktop(std::make_unique<SocketTransport>(options), &clock);
  ScopedDesktop scope(desktop);
  ASSERT_TRUE(desktop.connected());
  // The parent process's id gives a handle of another live process, so the send goes out over its
  // socket.
  const HWND target = (static_cast<HWND>(::getppid()) << 32) | 1;  // another process's window
  auto stuck = std::make_unique<FullBacklog>(dynamic_cast<SocketTransport&>(desktop.transport()).SocketPath(target));
  DebugCapture capture;

  std::atomic<bool> returned{false};
  LRESULT sent = 1;
  std::thread sender([&] {
    // SendMessageTimeoutW returns 0 when the send fails or times out. sent starts at 1, so 0 shows
    // that the call failed.
    sent = SendMessageTimeoutW(target, WM_USER, 0, 0, SMTO_ABORTIFHUNG, 20, nullptr);
    returned = true;
  });
  EXPECT_TRUE(qm::test::WaitUntil([&] { return returned.load(); }));
  stuck.reset();  // frees a connect still waiting, should the test fail
  sender.join();
  EXPECT_EQ(sent, 0);
  EXPECT_NE(capture.Text().find("takes no connection within 20 ms"), std::string::npos) << capture.Text();
}

TEST_F(SocketTransportTest, AConnectionThatFindsNoDescriptorIsTurnedAwayAndTheWindowStaysReachable) {
  DebugCapture capture;
  const sockaddr_un address = UnixAddress(receiver_.SocketPath(kReceiver));
  // The client socket is made before the descriptor limit is lowered, because afterwards socket
  // would fail too.
  int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);  // made while descriptors are left
  timeval patience{10, 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  bool lowered = false, connected = false, hungUp = false;
  {
    // While exhausted is in scope, this process has no descriptor free, so the receiver's accept
    // cannot take the connection.
    qm::test::NoDescriptorLeft exhausted;
    lowered = exhausted.lowered();
    connected = ::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    // The receiver cannot take it: it must close it rather than leave its listener ready for ever.
    pollfd hangUp{client, POLLIN, 0};
    hungUp = connected && qm::test::WaitUntil([&] { return ::poll(&hangUp, 1, 0) == 1; });
  }
  ASSERT_TRUE(lowered);
  ASSERT_TRUE(connected);
  EXPECT_TRUE(hungUp);
  EXPECT_TRUE(ClosedByPeer(client));
  ::close(client);
  // The debug log says why the connection was turned away.
  EXPECT_NE(capture.Text().find("no descriptor left"), std::string::npos) << capture.Text();

  // With descriptors back, the same window is reached by a normal post.
  ASSERT_TRUE(sender_.Post(kReceiver, WireMessage{WM_USER, 7, 0, kSender, {}}));
  ASSERT_TRUE(receiverSink_.WaitForPosts(1));
  EXPECT_EQ(receiverSink_.Posts()[0].second.wParam, 7u);
}

// With fewer descriptors allowed than the loop watches, poll itself fails (EINVAL): the loop rests
// and tries again rather than ending, so the window is reachable again once descriptors are back.
TEST_F(SocketTransportTest, AFailedPollIsWaitedOutAndTheWindowStaysReachable) {
  DebugCapture capture;
  const sockaddr_un address = UnixAddress(receiver_.SocketPath(kReceiver));
  int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The limit is saved so it can be put back.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit one = saved;
  one.rlim_cur = 1;  // below the loop's wake descriptor and listener
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &one), 0);
  // The connection wakes the loop; the poll after it fails.
  const bool connected = ::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  // The test waits until the loop logs that poll failed, which shows the lowered limit hit the
  // loop.
  const bool failed = qm::test::WaitUntil([&] { return capture.Text().find("poll failed") != std::string::npos; });
  // The limit is restored before any ASSERT can return, so a failure cannot leave later tests with
  // one descriptor.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ::close(client);
  ASSERT_TRUE(connected);
  ASSERT_TRUE(failed) << capture.Text();

  ASSERT_TRUE(sender_.Post(kReceiver, WireMessage{WM_USER, 8, 0, kSender, {}}));
  ASSERT_TRUE(receiverSink_.WaitForPosts(1));
  // back() is used because the post is the only one the sink has, and it arrived after the failed
  // polls.
  EXPECT_EQ(receiverSink_.Posts().back().second.wParam, 8u);
}

TEST_F(SocketTransportTest, MalformedFramesCloseTheirConnectionAndNothingIsDelivered) {
  // Builds a valid post header to kReceiver, then lets change alter it before encoding.
  auto frame = [](auto change) {
    FrameHeader header;
    header.kind = FrameKind::kPost;
    header.message = WM_USER;
    header.target = kReceiver;
    change(header);
    auto bytes = EncodeFrameHeader(header);
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
  };
  // Overwrites bytes of a valid header at a field's offset: magic at 0, kind at 4, data length at
  // 12, as laid out in message_wire_test.
  auto raw = [&](size_t offset, std::vector<uint8_t> patch) {
    auto bytes = frame([](FrameHeader&) {});
    std::copy(patch.begin(), patch.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
    return bytes;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* reason;
  } cases[] = {
      {"bad magic", raw(0, {'X', 'X', 'X', 'X'}), "bad magic"},
      {"unknown kind", raw(4, {9, 0, 0, 0}), "unknown kind"},
      {"data too long", raw(12, {0xFF, 0xFF, 0, 0}), "data too long"},
      {"wrong target", frame([](FrameHeader& h) { h.target = kSender; }), "wrong target"},
      {"reply without a send", frame([](FrameHeader& h) { h.kind = FrameKind::kReply; }), "reply without a send"},
  };
  // Each case gets its own connection, which the receiver must close, and the log must name its
  // reason. Cases cannot disturb one another.
  for (const auto& c : cases) {
    DebugCapture capture;
    int fd = RawConnect(receiver_.SocketPath(kReceiver));
    ASSERT_EQ(::send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.bytes.size()));
    EXPECT_TRUE(ClosedByPeer(fd)) << c.name;
    ::close(fd);
    EXPECT_NE(capture.Text().find(std::string("malformed message frame (") + c.reason + ")"), std::string::npos)
        << c.name << ": " << capture.Text();
  }
  // No malformed frame was delivered as a post.
  EXPECT_TRUE(receiverSink_.Posts().empty());

  // A good frame on a fresh connection still gets through.
  int fd = RawConnect(receiver_.SocketPath(kReceiver));
  auto good = frame([](FrameHeader& h) { h.wParam = 5; });
  ASSERT_EQ(::send(fd, good.data(), good.size(), MSG_NOSIGNAL), static_cast<ssize_t>(good.size()));
  ASSERT_TRUE(receiverSink_.WaitForPosts(1));
  EXPECT_EQ(receiverSink_.Posts()[0].second.wParam, 5u);
  ::close(fd);
}

TEST_F(SocketTransportTest, LeftoversOfDeadProcessesAreIgnoredAndRemoved) {
  // The child exits at once and is reaped, so its pid is no longer a live process, unless it has
  // been reused.
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);
  HWND ghost = (static_cast<HWND>(child) << 32) | 1;
  char name[17];
  // Window files are named by the handle as 16 lowercase hex digits, with a .title file and a
  // .sock file.
  std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(ghost));
  dir_.Write(std::string("msg/") + name + ".title", "Ghost");
  dir_.Write(std::string("msg/") + name + ".sock", "");
  // A title whose socket nobody listens on (the process id lives again, in someone else).
  HWND stray = (static_cast<HWND>(::getpid()) << 32) | 0xFFFF0009;
  std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(stray));
  dir_.Write(std::string("msg/") + name + ".title", "Stray");

  EXPECT_EQ(sender_.Find(u"Ghost"), 0u);
  EXPECT_FALSE(sender_.IsWindow(ghost));
  // The stray handle is listed because its process is alive. The ghost's is not, because its
  // process is dead.
  EXPECT_EQ(sender_.TopLevelWindows(), (std::vector<HWND>{kReceiver, stray}));
  // Posting to the stray fails because nothing listens on its socket, and then its title no longer
  // finds it.
  EXPECT_FALSE(sender_.Post(stray, WireMessage{WM_USER, 0, 0, 0, {}}));
  EXPECT_EQ(sender_.Find(u"Stray"), 0u);

  std::vector<std::string> left;
  // After these calls the ghost's two files and the stray's title are gone. Only the receiver's
  // socket and title remain.
  for (auto& entry : fs::directory_iterator(folder_)) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(kReceiver));
  EXPECT_EQ(left, (std::vector<std::string>{std::string(name) + ".sock", std::string(name) + ".title"}));
}

TEST(SocketTransport, RefusesAFolderItCannotKeepPrivate) {
  qm::test::TempDir dir;
  RecordingSink sink;
  // Three folders that Start refuses: one whose parent is missing, one that is a plain file, and
  // one whose path is too long for a socket address.
  SocketTransport missingParent(SocketTransportOptions{(dir.path() / "no" / "msg").string(), nullptr});
  EXPECT_FALSE(missingParent.Start(&sink));
  dir.Write("file", "");
  SocketTransport notAFolder(SocketTransportOptions{(dir.path() / "file").string(), nullptr});
  EXPECT_FALSE(notAFolder.Start(&sink));
  SocketTransport tooLong(SocketTransportOptions{(dir.path() / std::string(120, 'x')).string(), nullptr});
  EXPECT_FALSE(tooLong.Start(&sink));
}

// A refused folder is never written into: the registered messages' file is not made through a link
// in the folder's place (the ids are then this process's own).
TEST(SocketTransport, NothingIsWrittenThroughARefusedFolder) {
  qm::test::TempDir dir;
  fs::create_directory(dir.path() / "runtime");
  fs::create_directory(dir.path() / "elsewhere");
  // A symbolic link stands where the folder would be made, pointing into elsewhere.
  fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "runtime" / "msg");
  qm::test::ScopedEnv env("QUELLMARK_RUNTIME", (dir.path() / "runtime").c_str());
  RecordingSink sink;
  // An empty folder option makes the transport use msg under QUELLMARK_RUNTIME, as the trace names
  // it. The second pass names the link's path outright.
  for (const std::string& folder : {std::string(), (dir.path() / "runtime" / "msg").string()}) {
    SCOPED_TRACE(folder.empty() ? "the runtime folder's" : "a folder of its own");
    SocketTransport transport(SocketTransportOptions{folder, nullptr});
    EXPECT_FALSE(transport.Start(&sink));
    // A refused folder leaves folder() empty. RegisterMessage still gives a nonzero id, but
    // Publish fails.
    EXPECT_EQ(transport.folder(), "");
    EXPECT_NE(transport.RegisterMessage(u"M_VELTA_FWUPDATE_MESSAGE"), 0u);
    EXPECT_FALSE(transport.Publish(kReceiver, u"Receiver"));
  }
  // Nothing was written through the link.
  EXPECT_TRUE(fs::is_empty(dir.path() / "elsewhere"));
}

}  // namespace
}  // namespace qm::win
