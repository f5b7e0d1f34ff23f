#include "platform/win/internet/http_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/test_support.h"
#include "tools/httpserve/loopback_server.h"

namespace qm::win {
namespace {

using tools::LoopbackHttpServer;
using tools::LoopbackRoute;

class HttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(HttpGlobalInit()); }

  HttpResult Get(const std::string& url, std::string& body, HttpOptions options = {}) {
    options.connectTimeoutSeconds = 5;
    return HttpGet(url, options, [&](std::span<const uint8_t> piece) {
      EXPECT_LE(piece.size(), static_cast<size_t>(options.chunkBytes) < 1024 ? 1024u : static_cast<size_t>(options.chunkBytes));
      body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
      return true;
    });
  }
};

TEST_F(HttpClientTest, OnlyHttpsOrLoopbackHttpIsAllowed) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://updates.example.com/Version.7z", true},
      {"http://127.0.0.1:8080/Version.7z", true},
      {"http://127.1.2.3/x", true},
      {"http://localhost/x", true},
      {"http://[::1]:80/x", true},
      {"http://updates.example.com/Version.7z", false},
      {"http://127.0.0.1.example.com/x", false},
      {"ftp://127.0.0.1/x", false},
      {"file:///etc/passwd", false},
      {"https://host/a b", false},
      {"", false},
      {"not a url", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsAllowedDownloadUrl(c.url), c.allowed) << c.url;
}

TEST_F(HttpClientTest, DownloadsTheExactBytesInChunks) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.Start());
  std::string payload(1500, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
  server.Set("/Version.7z", {200, payload, -1, -1});
  std::string body;
  const HttpResult result = Get(server.BaseUrl() + "/Version.7z", body);
  EXPECT_TRUE(result.ok()) << HttpErrorText(result.error, result.status);
  EXPECT_EQ(result.status, 200);
  EXPECT_EQ(result.bytes, 1500u);
  EXPECT_EQ(body, payload);
}

TEST_F(HttpClientTest, FailuresAreReportedAndNothingOfAnErrorPageIsHandedOn) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.Start());
  server.Set("/truncated", {200, std::string(4000, 'x'), -1, 1000});
  server.Set("/short-declared", {200, std::string(100, 'x'), 200, -1});
  server.Set("/big", {200, std::string(5000, 'x'), -1, -1});
  server.Set("/moved", {302, "", -1, -1});
  struct Case {
    const char* path;
    HttpError error;
    long status;
  } cases[] = {
      {"/missing", HttpError::kStatus, 404},
      {"/moved", HttpError::kStatus, 302},
      {"/truncated", HttpError::kTruncated, 200},
      {"/short-declared", HttpError::kTruncated, 200},
      {"/big", HttpError::kTooLarge, 200},
  };
  for (const Case& c : cases) {
    std::string body;
    HttpOptions options;
    options.maxBytes = 4096;
    const HttpResult result = Get(server.BaseUrl() + c.path, body, options);
    EXPECT_EQ(result.error, c.error) << c.path << ": " << HttpErrorText(result.error, result.status);
    EXPECT_EQ(result.status, c.status) << c.path;
    if (c.status != 200) {
      EXPECT_TRUE(body.empty()) << c.path;
    }
  }
}

TEST_F(HttpClientTest, TheCapHoldsWithoutADeclaredLengthToo) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.Start());
  // No length declared: the cap is enforced on what arrives.
  server.Set("/liar", {200, std::string(9000, 'y'), LoopbackRoute::kNoLength, -1});
  std::string body;
  HttpOptions options;
  options.maxBytes = 2048;
  const HttpResult result = Get(server.BaseUrl() + "/liar", body, options);
  EXPECT_EQ(result.error, HttpError::kTooLarge);
  EXPECT_LE(body.size(), 2048u);
}

TEST_F(HttpClientTest, NoServerIsNoConnectionAndARefusedSinkStops) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.Start());
  const std::string base = server.BaseUrl();
  server.Set("/a", {200, std::string(3000, 'a'), -1, -1});
  const HttpResult refused = HttpGet(base + "/a", {}, [](std::span<const uint8_t>) { return false; });
  EXPECT_EQ(refused.error, HttpError::kSink);
  server.Stop();
  std::string body;
  EXPECT_EQ(Get(base + "/a", body).error, HttpError::kNoConnection);
  EXPECT_EQ(Get("http://example.com/a", body).error, HttpError::kRefused);
}

TEST_F(HttpClientTest, TheWholeTransferHasADeadlineInProportionToItsCap) {
  struct Case {
    uint64_t maxBytes;
    std::chrono::milliseconds deadline;
    std::chrono::milliseconds expected;
  } cases[] = {
      {uint64_t{256} << 20, {}, std::chrono::seconds(15 + 2048)},
      {uint64_t{8} << 20, {}, std::chrono::seconds(15 + 64)},
      {4096, {}, std::chrono::seconds(15 + 60)},  // never less than a minute
      {uint64_t{256} << 20, std::chrono::milliseconds(300), std::chrono::milliseconds(300)},
  };
  for (const Case& c : cases) {
    HttpOptions options;
    options.maxBytes = c.maxBytes;
    options.deadline = c.deadline;
    EXPECT_EQ(HttpDeadline(options), c.expected) << c.maxBytes;
  }
}

TEST_F(HttpClientTest, ATricklingServerEndsAtTheDeadlineAndTheStopFlagEndsAnyTransfer) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.Start());
  // Three bytes a second passes the low-speed limit: only the deadline ends it.
  server.Set("/slow", {200, std::string(30, 's'), -1, -1, 3});
  std::string body;
  HttpOptions options;
  options.deadline = std::chrono::milliseconds(300);
  EXPECT_EQ(Get(server.BaseUrl() + "/slow", body, options).error, HttpError::kTimeout);
  EXPECT_LT(body.size(), 30u);

  // A stop set while the bytes come (here by the receiver itself) ends the transfer.
  std::atomic<bool> stop{false};
  HttpOptions stoppable;
  stoppable.stop = &stop;
  const HttpResult stopped = HttpGet(server.BaseUrl() + "/slow", stoppable, [&](std::span<const uint8_t>) {
    stop = true;
    return true;
  });
  EXPECT_EQ(stopped.error, HttpError::kStopped);
  // A stop already set asks nothing.
  const int requests = server.Requests();
  EXPECT_EQ(HttpGet(server.BaseUrl() + "/slow", stoppable, [](std::span<const uint8_t>) { return true; }).error,
            HttpError::kStopped);
  EXPECT_EQ(server.Requests(), requests);
}

TEST_F(HttpClientTest, ASelfSignedCertificateIsRefusedUnlessItsCaIsGiven) {
  test::TempDir dir;
  LoopbackHttpServer server(dir.path().string());
  ASSERT_TRUE(server.Start());
  server.Set("/Version.7z", {200, "seven", -1, -1});
  std::string body;
  EXPECT_EQ(Get(server.BaseUrl() + "/Version.7z", body).error, HttpError::kTls);
  EXPECT_TRUE(body.empty());
  HttpOptions trusted;
  trusted.caFile = server.CaFile();
  const HttpResult result = Get(server.BaseUrl() + "/Version.7z", body, trusted);
  EXPECT_TRUE(result.ok()) << HttpErrorText(result.error, result.status);
  EXPECT_EQ(body, "seven");
}

TEST_F(HttpClientTest, AMissingCaFileIsACertificateError) {
  test::TempDir dir;
  // The client sends its hello, finds no CA file and hangs up. The server answers only once it has:
  // its handshake then writes to a peer that is gone, once and again, which must not end this process.
  std::atomic<bool> clientGone{false};
  LoopbackHttpServer server(dir.path().string());
  ASSERT_TRUE(server.Start());
  server.Set("/Version.7z", {200, "seven", -1, -1});
  server.HoldAnswers([&] { test::WaitUntil([&] { return clientGone.load(); }); });
  std::string body;
  HttpOptions options;
  options.caFile = (dir.path() / "no-such-ca.pem").string();
  EXPECT_EQ(Get(server.BaseUrl() + "/Version.7z", body, options).error, HttpError::kTls);
  EXPECT_TRUE(body.empty());
  clientGone = true;
  // The server lived through it and answers the next client.
  HttpOptions trusted;
  trusted.caFile = server.CaFile();
  const HttpResult result = Get(server.BaseUrl() + "/Version.7z", body, trusted);
  EXPECT_TRUE(result.ok()) << HttpErrorText(result.error, result.status);
  EXPECT_EQ(body, "seven");
}

// Where a client hangs up on the server. In every case the server has something to write after the
// client has gone: the response, and over TLS its closing alert after the first write fails.
enum class HangUp { kAfterRequest, kDuringHandshake, kDuringResponse };

// A client that takes little at a time: its small receive buffer, set before it connects, holds the
// server's send well short of the end of an 8 MB body.
int ConnectTo(uint16_t port, int receiveBuffer = 0) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (receiveBuffer > 0) {
    EXPECT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer), 0);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return fd;
}

constexpr int kSmallReceiveBuffer = 4096;
const std::string kLargeRequest = "GET /large HTTP/1.1\r\nHost: localhost\r\n\r\n";

// Connects, goes as far as the stage and closes, leaving the server writing to a peer that is gone.
// Past the handshake the client waits until the server has the request: it is then certain to write
// after the client has gone, for the body does not fit in the sockets.
void HangUpOn(const LoopbackHttpServer& server, bool tls, HangUp stage) {
  const int requests = server.Requests();
  const int fd = ConnectTo(server.port(), kSmallReceiveBuffer);
  char buffer[4096];
  if (!tls) {
    // Without a handshake, the request line alone ends with the client's end of sending: the server
    // answers what it got.
    const size_t length = stage == HangUp::kDuringHandshake ? kLargeRequest.find("\r\n") + 2 : kLargeRequest.size();
    ASSERT_EQ(::send(fd, kLargeRequest.data(), length, MSG_NOSIGNAL), static_cast<ssize_t>(length));
    if (stage == HangUp::kDuringHandshake) {
      ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
    }
    if (stage == HangUp::kDuringResponse) {
      ASSERT_GT(::recv(fd, buffer, sizeof buffer, 0), 0);
    }
  } else {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    if (stage == HangUp::kDuringHandshake) {
      // The client hello goes out and the client does not wait for the answer: the server's
      // flight finds the connection closed.
      ASSERT_EQ(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
      SSL_connect(ssl);
    } else {
      ASSERT_EQ(SSL_connect(ssl), 1);  // the certificate is not checked: this client only hangs up
      const int length = static_cast<int>(kLargeRequest.size());
      ASSERT_EQ(SSL_write(ssl, kLargeRequest.data(), length), length);
      if (stage == HangUp::kDuringResponse) {
        ASSERT_GT(SSL_read(ssl, buffer, sizeof buffer), 0);
      }
    }
    SSL_free(ssl);
    SSL_CTX_free(context);
  }
  if (!tls || stage != HangUp::kDuringHandshake) {
    ASSERT_TRUE(test::WaitUntil([&] { return server.Requests() > requests; }));
  }
  close(fd);
}

TEST_F(HttpClientTest, AClientHangingUpAnywhereIsOnlyAClosedConnection) {
  for (const bool tls : {false, true}) {
    test::TempDir dir;
    LoopbackHttpServer server(tls ? dir.path().string() : std::string());
    ASSERT_TRUE(server.Start());
    server.Set("/large", {200, std::string(8 << 20, 'z'), -1, -1});
    server.Set("/small", {200, "small", -1, -1});
    HttpOptions trusted;
    trusted.caFile = server.CaFile();
    for (const HangUp stage : {HangUp::kAfterRequest, HangUp::kDuringHandshake, HangUp::kDuringResponse}) {
      SCOPED_TRACE(testing::Message() << (tls ? "tls" : "plain") << " stage " << static_cast<int>(stage));
      HangUpOn(server, tls, stage);
      // The server answers the next client: it was not killed and did not hang.
      std::string body;
      const HttpResult result = Get(server.BaseUrl() + "/small", body, trusted);
      EXPECT_TRUE(result.ok()) << HttpErrorText(result.error, result.status);
      EXPECT_EQ(body, "small");
    }
  }
}

TEST_F(HttpClientTest, TlsServersStartAgainAndAgainWithoutTakingABioTypeEach) {
  // OpenSSL hands out only some hundred BIO types a process: a server that took one at every start
  // would run them out.
  const int first = BIO_get_new_index();
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    test::TempDir dir;
    LoopbackHttpServer server(dir.path().string());
    ASSERT_TRUE(server.Start());
    server.Set("/v", {200, "served", -1, -1});
    HttpOptions trusted;
    trusted.caFile = server.CaFile();
    std::string body;
    const HttpResult result = Get(server.BaseUrl() + "/v", body, trusted);
    EXPECT_TRUE(result.ok()) << HttpErrorText(result.error, result.status);
    EXPECT_EQ(body, "served");
  }
  // At most the one the servers share, if this test started the first.
  EXPECT_LE(BIO_get_new_index() - first, 2);
}

// True when the thread sleeps in the kernel (the server: in a send or a receive that waits).
bool Sleeping(pid_t thread) {
  std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
  std::string line;
  std::getline(stat, line);
  const size_t state = line.rfind(") ");
  return state != std::string::npos && state + 2 < line.size() && line[state + 2] == 'S';
}

// A signal's handling for the object's lifetime, installed without restarts: as a program hosting
// the server may install one for SIGUSR1, so that a send or receive of the server that waits ends
// early with EINTR (or a part done).
class ScopedSignal {
 public:
  ScopedSignal(int signal, void (*handler)(int)) : signal_(signal) {
    struct sigaction action{};
    action.sa_handler = handler;
    EXPECT_EQ(sigaction(signal, &action, &saved_), 0);
  }
  ~ScopedSignal() { sigaction(signal_, &saved_, nullptr); }

 private:
  int signal_;
  struct sigaction saved_{};
};

std::atomic<int> g_interrupts{0};
void CountInterrupt(int) { ++g_interrupts; }

// Interrupts each thread once all of them sleep in the kernel (the server: in a send or receive that
// waits) and the condition holds, and waits until each has handled its signal: its wait has ended
// before the client goes on.
void InterruptWhenAsleep(const std::vector<pid_t>& threads, const std::function<bool()>& also = [] { return true; }) {
  ASSERT_TRUE(test::WaitUntil([&] { return also() && std::all_of(threads.begin(), threads.end(), Sleeping); }));
  const int before = g_interrupts.load();
  for (const pid_t thread : threads) ::syscall(SYS_tgkill, ::getpid(), thread, SIGUSR1);
  ASSERT_TRUE(test::WaitUntil([&] { return g_interrupts.load() - before == static_cast<int>(threads.size()); }));
}

// Bytes of the client's that the server has not read yet: what waits at the server's end of the
// connection, found among this process's descriptors as the one whose peer is the client; -1 when
// there is none.
int UnreadByServer(int client) {
  sockaddr_in own{};
  socklen_t length = sizeof own;
  if (getsockname(client, reinterpret_cast<sockaddr*>(&own), &length) != 0) return -1;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in peer{};
    length = sizeof peer;
    int unread = 0;
    if (fd != client && getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
        peer.sin_family == AF_INET && peer.sin_port == own.sin_port && peer.sin_addr.s_addr == own.sin_addr.s_addr &&
        ioctl(fd, FIONREAD, &unread) == 0)
      return unread;
  }
  return -1;
}

// A client of the server, plain or TLS (without a look at the certificate: it tests the server).
class RawClient {
 public:
  RawClient(uint16_t port, bool tls, int receiveBuffer = 0)
      : fd_(ConnectTo(port, receiveBuffer)), context_(tls ? SSL_CTX_new(TLS_client_method()) : nullptr) {
    if (context_) {
      ssl_ = SSL_new(context_);
      SSL_set_fd(ssl_, fd_);
    }
  }
  ~RawClient() {
    SSL_free(ssl_);
    SSL_CTX_free(context_);
    close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  int fd() const { return fd_; }
  bool Handshake() { return !ssl_ || SSL_connect(ssl_) == 1; }
  bool Send(std::string_view text) {
    const int length = static_cast<int>(text.size());
    return (ssl_ ? SSL_write(ssl_, text.data(), length) : ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL)) == length;
  }
  int Receive(char* buffer, int size) {
    return ssl_ ? SSL_read(ssl_, buffer, size) : static_cast<int>(::recv(fd_, buffer, static_cast<size_t>(size), 0));
  }
  // Everything until the server closes.
  std::string ReceiveAll() {
    std::string all;
    char buffer[65536];
    for (int got; (got = Receive(buffer, sizeof buffer)) > 0;) all.append(buffer, static_cast<size_t>(got));
    return all;
  }

 private:
  int fd_;
  SSL_CTX* context_;
  SSL* ssl_ = nullptr;
};

TEST_F(HttpClientTest, AnInterruptedSendOrAFullSocketStillDeliversTheWholeResponse) {
  const ScopedSignal interrupts(SIGUSR1, CountInterrupt);
  const std::string large(8 << 20, 'w');
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    test::TempDir dir;
    LoopbackHttpServer server(tls ? dir.path().string() : std::string());
    ASSERT_TRUE(server.Start());
    server.Set("/large", {200, large, -1, -1});
    std::atomic<pid_t> serving{0};
    server.HoldAnswers([&] { serving = static_cast<pid_t>(::syscall(SYS_gettid)); });
    RawClient client(server.port(), tls, kSmallReceiveBuffer);
    ASSERT_TRUE(client.Handshake());
    ASSERT_TRUE(client.Send(kLargeRequest));
    char first;
    ASSERT_GT(client.Receive(&first, 1), 0);
    // The client takes nothing while the server's sends wait for room and are interrupted, again and
    // again: the sends fill the socket, and the second interruption finds one that sent nothing yet.
    for (int i = 0; i < 3; ++i) InterruptWhenAsleep({serving.load()});
    const std::string response = first + client.ReceiveAll();
    const size_t body = response.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    EXPECT_EQ(response.size() - body - 4, large.size());
    EXPECT_TRUE(response.compare(body + 4, std::string::npos, large) == 0);
  }
}

TEST_F(HttpClientTest, AnInterruptedReceiveWaitsForTheRestOfTheRequest) {
  const ScopedSignal interrupts(SIGUSR1, CountInterrupt);
  // A server that gave up on its client closed the connection: the client's write is then only a
  // failed one.
  const ScopedSignal pipes(SIGPIPE, SIG_IGN);
  // Where the server waits for its client when the signal comes: for the rest of the request, or
  // (TLS) for the client's first handshake message.
  enum class Stage { kRequest, kHandshake };
  for (const auto& [tls, stage] : {std::pair{false, Stage::kRequest}, std::pair{true, Stage::kRequest},
                                   std::pair{true, Stage::kHandshake}}) {
    SCOPED_TRACE(testing::Message() << (tls ? "tls" : "plain") << " stage " << static_cast<int>(stage));
    test::TempDir dir;
    LoopbackHttpServer server(tls ? dir.path().string() : std::string());
    ASSERT_TRUE(server.Start());
    server.Set("/v", {200, "served", -1, -1});
    std::atomic<pid_t> serving{0};
    server.HoldAnswers([&] { serving = static_cast<pid_t>(::syscall(SYS_gettid)); });
    RawClient client(server.port(), tls);
    ASSERT_TRUE(test::WaitUntil([&] { return serving.load() != 0; }));
    // Past the hold the server's thread only sleeps in a receive: once it has read all the client
    // sent, it waits there for more.
    const auto interrupt = [&] { InterruptWhenAsleep({serving.load()}, [&] { return UnreadByServer(client.fd()) == 0; }); };
    // Cut before the request line is whole: a server that answered what it has would not know the path.
    const std::string request = "GET /v HTTP/1.1\r\nHost: localhost\r\n\r\n";
    const size_t half = request.find(" HTTP");
    if (stage == Stage::kHandshake) interrupt();
    ASSERT_TRUE(client.Handshake());
    ASSERT_TRUE(client.Send(request.substr(0, half)));
    if (stage == Stage::kRequest) interrupt();
    ASSERT_TRUE(client.Send(request.substr(half)));
    const std::string response = client.ReceiveAll();
    EXPECT_EQ(response.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << response;
    EXPECT_TRUE(response.ends_with("\r\n\r\nserved")) << response;
  }
}

}  // namespace
}  // namespace qm::win
