#include "platform/win/message_socket.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/win/debug_log.h"
#include "platform/win/message_registry.h"
#include "platform/win/message_wire.h"
#include "platform/win/posix_io.h"
#include "platform/win/shell_folders.h"
#include "platform/win/text.h"

namespace qm::win {

namespace {

constexpr int kListenBacklog = 64;
// Far more than the suite's programs keep open to one window; past it, further connections wait in
// the backlog, so one busy or hostile sender cannot take all of the process's descriptors.
constexpr size_t kMaxConnectionsPerWindow = 128;
// How long the listeners rest when the process has no descriptor left and none could be freed, and
// the loop when it cannot poll.
constexpr int kDescriptorBackoffMs = 100;
constexpr size_t kMaxTitleBytes = 4096;
constexpr const char* kSocketSuffix = ".sock";
constexpr const char* kTitleSuffix = ".title";
constexpr const char* kRegistryFile = "messages";

unsigned long long Hex(HWND hwnd) { return static_cast<unsigned long long>(hwnd); }

pid_t HandlePid(HWND hwnd) { return static_cast<pid_t>(hwnd >> 32); }

bool PidAlive(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

std::string HandleName(HWND hwnd) {
  char name[17];
  std::snprintf(name, sizeof name, "%016llx", Hex(hwnd));
  return name;
}

// The handle of a "<16 hex digits><suffix>" file name.
std::optional<HWND> ParseEntryName(std::string_view name, std::string_view suffix) {
  if (name.size() != 16 + suffix.size() || name.substr(16) != suffix) return std::nullopt;
  HWND hwnd = 0;
  for (char c : name.substr(0, 16)) {
    int digit = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
    if (digit < 0) return std::nullopt;
    hwnd = hwnd * 16 + static_cast<HWND>(digit);
  }
  return hwnd;
}


// Bounds a blocking connect (a full backlog) and every later write on the socket.
void SetWriteTimeout(int fd, std::chrono::milliseconds limit) {
  const auto ms = std::max<int64_t>(limit.count(), 1);
  timeval timeout{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

// A descriptor kept in reserve: when accept fails for want of descriptors, giving this one back lets
// the waiting connection be taken and closed, so the listener does not stay readable for ever.
int OpenSpareDescriptor() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }


// The whole file, or nothing when it is missing, unreadable or larger than maxBytes.
std::optional<std::string> ReadSmallFile(const std::string& path, size_t maxBytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> text(std::in_place);
  char buffer[1024];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) break;
    if (n < 0 || text->size() + static_cast<size_t>(n) > maxBytes) {
      text.reset();
      break;
    }
    text->append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}


}  // namespace

size_t LongestSocketFolder() {
  const size_t name = std::string_view("/").size() + HandleName(0).size() + std::string_view(kSocketSuffix).size();
  return sizeof(sockaddr_un::sun_path) - 1 - name;  // and its terminating NUL
}

namespace {

struct Connection {
  int fd = -1;
  HWND window = 0;        // accepted: the window whose socket it came in on
  bool outgoing = false;  // our own send, waiting for its reply
  uint64_t sequence = 0;  // outgoing: the send's sequence, also its cancel token
  MessageTransport::SendDone done;
  FrameReader reader;
  bool closeRequested = false;  // guarded by the transport's mutex
  bool cancelled = false;       // guarded by the transport's mutex
  std::mutex writeMutex;        // guards what follows against the close while a reply is written
  bool closed = false;
  int unanswered = 0;       // sends taken in and not yet answered
  bool withdrawn = false;  // its window is gone: ends once every send on it is answered

  // Writes a send's answer; the connection of a withdrawn window then ends (the loop sees it end).
  void Answer(std::span<const uint8_t> bytes) {
    std::lock_guard<std::mutex> guard(writeMutex);
    if (closed) return;
    SendAll(fd, bytes);
    if (--unanswered == 0 && withdrawn) ::shutdown(fd, SHUT_RDWR);
  }
  // Ends it now (a sender's next write fails at once), or after its last answer; the loop closes it.
  void Withdraw() {
    std::lock_guard<std::mutex> guard(writeMutex);
    withdrawn = true;
    if (!closed && unanswered == 0) ::shutdown(fd, SHUT_RDWR);
  }
  void Close() {
    std::lock_guard<std::mutex> guard(writeMutex);
    if (!closed) ::close(fd);
    closed = true;
  }
};

struct Listener {
  int fd = -1;
  bool closing = false;
};

// The frame header that carries `message` to `target`.
FrameHeader HeaderOf(FrameKind kind, HWND target, const WireMessage& message) {
  FrameHeader header;
  header.kind = kind;
  header.message = message.message;
  header.target = target;
  header.sender = message.sender;
  header.wParam = message.wParam;
  header.lParam = message.lParam;
  return header;
}

}  // namespace

struct SocketTransport::Impl {
  SocketTransportOptions options;
  std::string folder;
  MessageSink* sink = nullptr;
  uint32_t user = CurrentUser();
  int wakeFd = -1;
  int spareFd = -1;  // the loop's own
  std::chrono::steady_clock::time_point listenersRestUntil;  // the loop's own
  std::thread thread;
  bool running = false;

  std::mutex mutex;  // everything below up to postMutex; never held while calling the sink
  bool stopping = false;
  std::map<HWND, Listener> listeners;
  std::vector<std::shared_ptr<Connection>> connections;

  std::mutex postMutex;
  std::map<HWND, int> postConnections;  // one kept connection per target, so posts stay in order

  std::atomic<uint64_t> nextSequence{1};
  std::mutex registryMutex;
  std::map<std::string, UINT> registryCache;

  std::string Path(HWND hwnd, const char* suffix) const { return folder + "/" + HandleName(hwnd) + suffix; }

  void Wake() {
    uint64_t one = 1;
    if (wakeFd >= 0) [[maybe_unused]] ssize_t n = ::write(wakeFd, &one, sizeof one);
  }

  bool PeerIsThisUser(int fd) const {
    std::optional<uint32_t> peer = options.peerUser ? options.peerUser(fd) : PeerUser(fd);
    return peer && *peer == user;
  }

  void RemoveEntry(HWND hwnd) {
    ::unlink(Path(hwnd, kTitleSuffix).c_str());
    ::unlink(Path(hwnd, kSocketSuffix).c_str());
  }

  bool PrepareFolder();
  void Sweep();
  bool WriteTitle(HWND hwnd, std::u16string_view title);
  std::vector<std::pair<HWND, std::u16string>> Entries();
  int Connect(HWND target, std::chrono::milliseconds limit);
  void Loop();
  void Accept(HWND window, int listenFd);
  bool TurnAway(HWND window, int listenFd, int error);
  void Read(const std::shared_ptr<Connection>& connection);
  bool HandleFrame(const std::shared_ptr<Connection>& connection, Frame frame);
  void Close(const std::shared_ptr<Connection>& connection, bool tellSender);
};

bool SocketTransport::Impl::PrepareFolder() {
  // The folder is taken only once it passed its checks: a refused one (a link, or one others can
  // write into) is never written into, the registered messages' file included.
  std::optional<std::string> pinned;
  if (options.folder.empty()) {
    pinned = GetMessageFolder();
  } else if (::mkdir(options.folder.c_str(), 0700) != 0 && errno != EEXIST) {
    DebugPrintf("window messages: cannot create %s: %s\n", options.folder.c_str(), std::strerror(errno));
  } else {
    pinned = PinPrivateFolder(options.folder, OthersWriting::kRefuse, user);
  }
  if (!pinned) {
    DebugPrintf("window messages: %s is not a private folder of this user\n",
                options.folder.empty() ? "the message folder" : options.folder.c_str());
    return false;
  }
  if (pinned->size() > LongestSocketFolder()) {
    DebugPrintf("window messages: folder path %s too long for sockets\n", pinned->c_str());
    return false;
  }
  folder = *pinned;
  return true;
}

// Removes what dead processes left behind.
void SocketTransport::Impl::Sweep() {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  std::set<HWND> stale;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    auto hwnd = ParseEntryName(name, kTitleSuffix);
    if (!hwnd) hwnd = ParseEntryName(name, kSocketSuffix);
    if (hwnd && !PidAlive(HandlePid(*hwnd))) stale.insert(*hwnd);
  }
  ::closedir(dir);
  for (HWND hwnd : stale) RemoveEntry(hwnd);
}

bool SocketTransport::Impl::WriteTitle(HWND hwnd, std::u16string_view title) {
  std::string path = Path(hwnd, kTitleSuffix);
  std::string temp = path + ".tmp";
  std::string bytes = Utf16ToUtf8(title);
  if (bytes.size() > kMaxTitleBytes) bytes.resize(kMaxTitleBytes);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, bytes);
  ok = (::close(fd) == 0) && ok;
  if (ok && ::rename(temp.c_str(), path.c_str()) == 0) return true;
  ::unlink(temp.c_str());
  return false;
}

std::vector<std::pair<HWND, std::u16string>> SocketTransport::Impl::Entries() {
  std::vector<HWND> handles;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (dirent* entry = ::readdir(dir))
      if (auto hwnd = ParseEntryName(entry->d_name, kTitleSuffix))
        handles.push_back(*hwnd);
    ::closedir(dir);
  }
  std::sort(handles.begin(), handles.end());
  std::vector<std::pair<HWND, std::u16string>> entries;
  for (HWND hwnd : handles) {
    if (!PidAlive(HandlePid(hwnd))) {
      RemoveEntry(hwnd);
      continue;
    }
    auto title = ReadSmallFile(Path(hwnd, kTitleSuffix), kMaxTitleBytes);
    if (title) entries.emplace_back(hwnd, Utf8ToUtf16(*title));
  }
  return entries;
}

// Waits at most `limit` for a target that takes no connection; the socket's writes are bound alike.
int SocketTransport::Impl::Connect(HWND target, std::chrono::milliseconds limit) {
  std::string path = Path(target, kSocketSuffix);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Before the connect: with the target's backlog full, the connect waits as long as a write may.
  SetWriteTimeout(fd, limit);
  int result;
  do result = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  while (result != 0 && errno == EINTR);
  if (result == 0) {
    if (PeerIsThisUser(fd)) return fd;
    DebugPrintf("window %llx: its socket is served by another user, nothing sent\n", Hex(target));
    ::close(fd);
    return -1;
  }
  int error = errno;
  ::close(fd);
  if (error == EAGAIN) {
    DebugPrintf("window %llx: takes no connection within %lld ms, given up\n", Hex(target),
                static_cast<long long>(limit.count()));
    return -1;
  }
  // Nobody listens there: a dead process's leftovers, or a handle whose process id came back. A
  // window's socket is made before its title and removed after it, so neither case is a window
  // half made or half gone.
  if (error == ECONNREFUSED || error == ENOENT) RemoveEntry(target);
  return -1;
}

void SocketTransport::Impl::Loop() {
  std::vector<pollfd> fds;
  std::vector<HWND> listenerOf;  // per pollfd: the listening window, or 0
  std::vector<std::shared_ptr<Connection>> connectionOf;
  for (;;) {
    std::vector<std::shared_ptr<Connection>> toClose;
    fds.assign(1, pollfd{wakeFd, POLLIN, 0});
    listenerOf.assign(1, 0);
    connectionOf.assign(1, nullptr);
    int timeoutMs = -1;
    const auto now = std::chrono::steady_clock::now();
    const bool resting = now < listenersRestUntil;
    if (resting)
      timeoutMs = static_cast<int>(
          std::chrono::ceil<std::chrono::milliseconds>(listenersRestUntil - now).count());
    {
      std::lock_guard<std::mutex> guard(mutex);
      if (stopping) return;
      std::map<HWND, size_t> taken;  // accepted connections per window
      for (auto& connection : connections)
        if (!connection->outgoing) ++taken[connection->window];
      for (auto it = listeners.begin(); it != listeners.end();) {
        if (it->second.closing) {
          ::close(it->second.fd);
          it = listeners.erase(it);
          continue;
        }
        if (resting || taken[it->first] >= kMaxConnectionsPerWindow) {
          ++it;
          continue;
        }
        fds.push_back(pollfd{it->second.fd, POLLIN, 0});
        listenerOf.push_back(it->first);
        connectionOf.push_back(nullptr);
        ++it;
      }
      for (auto& connection : connections) {
        if (connection->closeRequested) {
          toClose.push_back(connection);
          continue;
        }
        fds.push_back(pollfd{connection->fd, POLLIN, 0});
        listenerOf.push_back(0);
        connectionOf.push_back(connection);
      }
    }
    for (auto& connection : toClose) Close(connection, false);
    if (!toClose.empty()) continue;
    int ready = ::poll(fds.data(), fds.size(), timeoutMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      // Fewer descriptors allowed than watched (EINVAL) or no memory: a passing state, so the loop
      // rests and tries again instead of leaving every window of the process unreachable.
      DebugPrintf("window messages: poll failed: %s\n", std::strerror(errno));
      std::this_thread::sleep_for(std::chrono::milliseconds(kDescriptorBackoffMs));
      continue;
    }
    if (fds[0].revents) {
      uint64_t count;
      [[maybe_unused]] ssize_t n = ::read(wakeFd, &count, sizeof count);
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      if (listenerOf[i] != 0)
        Accept(listenerOf[i], fds[i].fd);
      else
        Read(connectionOf[i]);
    }
  }
}

void SocketTransport::Impl::Accept(HWND window, int listenFd) {
  for (;;) {
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      // EAGAIN: all taken. Out of descriptors: the connection is turned away, else the listener
      // stays readable and the loop spins. Anything else: try again on the next wake.
      if (errno == EMFILE || errno == ENFILE) {
        if (TurnAway(window, listenFd, errno)) continue;
      }
      return;
    }
    if (!PeerIsThisUser(fd)) {
      std::optional<uint32_t> peer = options.peerUser ? options.peerUser(fd) : PeerUser(fd);
      DebugPrintf("window %llx: messages from user %ld dropped (not this user)\n", Hex(window),
                  peer ? static_cast<long>(*peer) : -1L);
      ::close(fd);
      continue;
    }
    auto connection = std::make_shared<Connection>();
    connection->fd = fd;
    connection->window = window;
    std::lock_guard<std::mutex> guard(mutex);
    auto listener = listeners.find(window);
    if (listener == listeners.end() || listener->second.closing) {
      ::close(fd);  // the window went away meanwhile
      continue;
    }
    connections.push_back(std::move(connection));
    size_t taken = 0;
    for (auto& other : connections)
      if (!other->outgoing && other->window == window) ++taken;
    if (taken >= kMaxConnectionsPerWindow) return;  // the rest wait in the backlog
  }
}

// Takes the waiting connection with the spare descriptor and closes it at once, so its sender
// learns that the message did not arrive. True when one was turned away; without a spare the
// listeners rest a while instead.
bool SocketTransport::Impl::TurnAway(HWND window, int listenFd, int error) {
  DebugPrintf("window %llx: no descriptor left (%s), a connection is turned away\n", Hex(window),
              std::strerror(error));
  if (spareFd >= 0) {
    ::close(spareFd);
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) ::close(fd);
    spareFd = OpenSpareDescriptor();
    if (fd >= 0) return true;
  }
  listenersRestUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDescriptorBackoffMs);
  return false;
}

void SocketTransport::Impl::Read(const std::shared_ptr<Connection>& connection) {
  uint8_t buffer[8192];
  for (;;) {
    ssize_t n = ::recv(connection->fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      Close(connection, true);
      return;
    }
    connection->reader.Append({buffer, static_cast<size_t>(n)});
    while (auto frame = connection->reader.Next()) {
      if (!HandleFrame(connection, std::move(*frame))) return;
    }
    if (connection->reader.failed()) {
      DebugPrintf("window %llx: malformed message frame (%s), connection closed\n", Hex(connection->window),
                  connection->reader.error().c_str());
      Close(connection, true);
      return;
    }
  }
}

// False when the connection was closed.
bool SocketTransport::Impl::HandleFrame(const std::shared_ptr<Connection>& connection, Frame frame) {
  const FrameHeader& header = frame.header;
  if (connection->outgoing) {
    if (header.kind != FrameKind::kReply || header.sequence != connection->sequence) {
      DebugPrintf("window messages: unexpected frame instead of a reply, connection closed\n");
      Close(connection, true);
      return false;
    }
    MessageTransport::SendDone done;
    {
      std::lock_guard<std::mutex> guard(mutex);
      if (!connection->cancelled) done = std::move(connection->done);
      connection->done = nullptr;
    }
    if (done) done(header.wParam != 0, header.lParam);
    Close(connection, false);
    return false;
  }
  if (header.kind == FrameKind::kReply || header.target != connection->window) {
    DebugPrintf("window %llx: malformed message frame (%s), connection closed\n", Hex(connection->window),
                header.kind == FrameKind::kReply ? "reply without a send" : "wrong target");
    Close(connection, true);
    return false;
  }
  WireMessage message{header.message, header.wParam, header.lParam, header.sender, std::move(frame.data)};
  if (header.kind == FrameKind::kPost) {
    sink->DeliverPost(header.target, std::move(message));
    return true;
  }
  {
    std::lock_guard<std::mutex> guard(connection->writeMutex);
    ++connection->unanswered;
  }
  std::weak_ptr<Connection> weak = connection;
  FrameHeader reply;
  reply.kind = FrameKind::kReply;
  reply.message = header.message;
  reply.target = header.sender;
  reply.sender = header.target;
  reply.sequence = header.sequence;
  sink->DeliverSend(header.target, std::move(message), [weak, reply](bool handled, LRESULT result) mutable {
    auto connection = weak.lock();
    if (!connection) return;
    reply.wParam = handled ? 1 : 0;
    reply.lParam = result;
    connection->Answer(EncodeFrameHeader(reply));
  });
  return true;
}

void SocketTransport::Impl::Close(const std::shared_ptr<Connection>& connection, bool tellSender) {
  MessageTransport::SendDone done;
  {
    std::lock_guard<std::mutex> guard(mutex);
    std::erase(connections, connection);
    if (tellSender && connection->outgoing && !connection->cancelled) done = std::move(connection->done);
    connection->done = nullptr;
  }
  connection->Close();
  if (done) done(false, 0);
}

SocketTransport::SocketTransport(SocketTransportOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
}

SocketTransport::~SocketTransport() { Stop(); }

const std::string& SocketTransport::folder() const { return impl_->folder; }

std::string SocketTransport::SocketPath(HWND hwnd) const { return impl_->Path(hwnd, kSocketSuffix); }

bool SocketTransport::Start(MessageSink* sink) {
  if (impl_->running || !sink) return false;
  if (!impl_->PrepareFolder()) return false;
  impl_->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl_->wakeFd < 0) return false;
  impl_->spareFd = OpenSpareDescriptor();
  impl_->Sweep();
  impl_->sink = sink;
  impl_->stopping = false;
  impl_->thread = std::thread([this] { impl_->Loop(); });
  impl_->running = true;
  return true;
}

void SocketTransport::Stop() {
  if (!impl_->running) return;
  {
    std::lock_guard<std::mutex> guard(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->Wake();
  impl_->thread.join();
  impl_->running = false;
  std::vector<std::shared_ptr<Connection>> connections;
  std::vector<HWND> published;
  {
    std::lock_guard<std::mutex> guard(impl_->mutex);
    for (auto& [hwnd, listener] : impl_->listeners) {
      ::close(listener.fd);
      if (!listener.closing) published.push_back(hwnd);
    }
    impl_->listeners.clear();
    connections = impl_->connections;
  }
  for (HWND hwnd : published) impl_->RemoveEntry(hwnd);
  for (auto& connection : connections) impl_->Close(connection, true);
  {
    std::lock_guard<std::mutex> guard(impl_->postMutex);
    for (auto& entry : impl_->postConnections) ::close(entry.second);
    impl_->postConnections.clear();
  }
  ::close(impl_->wakeFd);
  impl_->wakeFd = -1;
  if (impl_->spareFd >= 0) ::close(impl_->spareFd);
  impl_->spareFd = -1;
  impl_->sink = nullptr;
}

bool SocketTransport::Publish(HWND hwnd, std::u16string_view title) {
  if (!impl_->running) return false;
  std::string path = impl_->Path(hwnd, kSocketSuffix);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ::unlink(path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, kListenBacklog) != 0 ||
      !impl_->WriteTitle(hwnd, title)) {
    DebugPrintf("window %llx: cannot listen on %s: %s\n", Hex(hwnd), path.c_str(), std::strerror(errno));
    ::close(fd);
    impl_->RemoveEntry(hwnd);
    return false;
  }
  {
    std::lock_guard<std::mutex> guard(impl_->mutex);
    impl_->listeners[hwnd] = Listener{fd, false};
  }
  impl_->Wake();
  return true;
}

void SocketTransport::SetTitle(HWND hwnd, std::u16string_view title) {
  {
    std::lock_guard<std::mutex> guard(impl_->mutex);
    auto found = impl_->listeners.find(hwnd);
    if (found == impl_->listeners.end() || found->second.closing) return;
  }
  if (!impl_->WriteTitle(hwnd, title)) DebugPrintf("window %llx: title not updated\n", Hex(hwnd));
}

void SocketTransport::Withdraw(HWND hwnd) {
  {
    std::lock_guard<std::mutex> guard(impl_->mutex);
    auto found = impl_->listeners.find(hwnd);
    if (found == impl_->listeners.end() || found->second.closing) return;
    found->second.closing = true;
    // Kept post connections to it end too, so their senders learn that it is gone; a send that it
    // is handling (WM_CLOSE, which destroys it) still gets its answer first.
    for (auto& connection : impl_->connections)
      if (!connection->outgoing && connection->window == hwnd) connection->Withdraw();
  }
  impl_->RemoveEntry(hwnd);
  impl_->Wake();
}

HWND SocketTransport::Find(std::u16string_view title) {
  if (!impl_->running) return 0;
  for (auto& [hwnd, entryTitle] : impl_->Entries())
    if (EqualsNoCase(entryTitle, title)) return hwnd;
  return 0;
}

std::vector<HWND> SocketTransport::TopLevelWindows() {
  std::vector<HWND> handles;
  if (!impl_->running) return handles;
  for (auto& entry : impl_->Entries()) handles.push_back(entry.first);
  return handles;
}

bool SocketTransport::IsWindow(HWND hwnd) {
  if (!impl_->running || !PidAlive(HandlePid(hwnd))) return false;
  struct stat info{};
  return ::stat(impl_->Path(hwnd, kTitleSuffix).c_str(), &info) == 0;
}

bool SocketTransport::Post(HWND target, const WireMessage& message) {
  if (!impl_->running || message.data.size() > kMaxMessageData) return false;
  auto bytes = EncodeFrame(HeaderOf(FrameKind::kPost, target, message), message.data);
  std::lock_guard<std::mutex> guard(impl_->postMutex);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto found = impl_->postConnections.find(target);
    int fd = found != impl_->postConnections.end() ? found->second
                                                   : impl_->Connect(target, impl_->options.writeTimeout);
    if (fd < 0) return false;
    if (SendAll(fd, bytes)) {
      impl_->postConnections[target] = fd;
      return true;
    }
    // The window went away (or its process did): drop the kept connection and try a fresh one once.
    ::close(fd);
    impl_->postConnections.erase(target);
  }
  return false;
}

uint64_t SocketTransport::BeginSend(HWND target, const WireMessage& message, std::chrono::milliseconds limit,
                                    SendDone done) {
  if (!impl_->running || message.data.size() > kMaxMessageData) {
    done(false, 0);
    return 0;
  }
  int fd = impl_->Connect(target, std::min(limit, impl_->options.writeTimeout));
  if (fd < 0) {
    done(false, 0);
    return 0;
  }
  uint64_t sequence = impl_->nextSequence.fetch_add(1);
  FrameHeader header = HeaderOf(FrameKind::kSend, target, message);
  header.sequence = sequence;
  if (!SendAll(fd, EncodeFrame(header, message.data))) {
    ::close(fd);
    done(false, 0);
    return 0;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  auto connection = std::make_shared<Connection>();
  connection->fd = fd;
  connection->window = target;
  connection->outgoing = true;
  connection->sequence = sequence;
  connection->done = std::move(done);
  {
    std::lock_guard<std::mutex> guard(impl_->mutex);
    impl_->connections.push_back(std::move(connection));
  }
  impl_->Wake();
  return sequence;
}

void SocketTransport::CancelSend(uint64_t token) {
  if (token == 0) return;
  {
    std::lock_guard<std::mutex> guard(impl_->mutex);
    for (auto& connection : impl_->connections) {
      if (connection->outgoing && connection->sequence == token) {
        connection->cancelled = true;
        connection->closeRequested = true;
        connection->done = nullptr;
      }
    }
  }
  impl_->Wake();
}

UINT SocketTransport::RegisterMessage(std::u16string_view name) {
  std::string key = RegisteredMessageKey(name);
  if (key.empty()) return 0;
  std::lock_guard<std::mutex> guard(impl_->registryMutex);
  if (auto found = impl_->registryCache.find(key); found != impl_->registryCache.end()) return found->second;
  UINT id = impl_->folder.empty() ? PreferredMessageId(key)
                                  : RegisterMessageInFile(impl_->folder + "/" + kRegistryFile, key);
  if (id != 0 && !impl_->folder.empty()) impl_->registryCache.emplace(std::move(key), id);
  return id;
}

}  // namespace qm::win
