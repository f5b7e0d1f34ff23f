#include "platform/win/internet/http_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>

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
  LoopbackHttpServer server(dir.path().string());
  ASSERT_TRUE(server.Start());
  server.Set("/Version.7z", {200, "seven", -1, -1});
  std::string body;
  HttpOptions options;
  options.caFile = (dir.path() / "no-such-ca.pem").string();
  EXPECT_EQ(Get(server.BaseUrl() + "/Version.7z", body, options).error, HttpError::kTls);
  EXPECT_TRUE(body.empty());
}

// Where a client hangs up on the server.
enum class HangUp { kAfterConnect, kDuringHandshake, kDuringResponse };

int ConnectTo(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return fd;
}

// Connects, goes as far as the stage and closes, leaving the server writing to a peer that is gone.
void HangUpOn(const LoopbackHttpServer& server, bool tls, HangUp stage) {
  const int fd = ConnectTo(server.port());
  const std::string request = "GET /large HTTP/1.1\r\nHost: localhost\r\n\r\n";
  char buffer[4096];
  if (!tls) {
    if (stage == HangUp::kDuringHandshake) {
      ASSERT_GT(::send(fd, request.data(), 10, MSG_NOSIGNAL), 0);
    } else if (stage == HangUp::kDuringResponse) {
      ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
      ASSERT_GT(::recv(fd, buffer, sizeof buffer, 0), 0);
    }
  } else if (stage != HangUp::kAfterConnect) {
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
      ASSERT_EQ(SSL_write(ssl, request.data(), static_cast<int>(request.size())), static_cast<int>(request.size()));
      ASSERT_GT(SSL_read(ssl, buffer, sizeof buffer), 0);
    }
    SSL_free(ssl);
    SSL_CTX_free(context);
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
    for (const HangUp stage : {HangUp::kAfterConnect, HangUp::kDuringHandshake, HangUp::kDuringResponse}) {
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

}  // namespace
}  // namespace qm::win
