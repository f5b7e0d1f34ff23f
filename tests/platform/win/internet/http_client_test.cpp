#include "platform/win/internet/http_client.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace qm::win
