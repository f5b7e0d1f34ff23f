// The internet client: one HTTP GET at a time through libcurl, with the checks a download of
// program files needs. https only (plain http only to a loopback address, for tests); certificate
// and host checks always on; no redirects, proxies or cookies; status 200 required; the body
// length checked against what the server declared and against a cap, so a partial or oversized
// transfer is a failure and never a saved file. curl_global_init must run in `main` before any
// thread starts (HttpGlobalInit).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace qm::win {

// curl_global_init; call once in `main` before any thread starts. False when it failed.
bool HttpGlobalInit();

enum class HttpError : uint8_t {
  kNone,
  kRefused,       // not an https address (nor http to a loopback address), or not a valid URL
  kNoConnection,  // the name did not resolve or the connection could not be made
  kTls,           // the certificate or host name was not accepted, or the handshake failed
  kStatus,        // the server answered with a status other than 200 (redirects included)
  kTooLarge,      // the body (declared or received) passes the cap
  kTruncated,     // fewer bytes came than the server declared, or the connection broke
  kTimeout,       // the connect, low-speed or whole-transfer time-out passed
  kSink,          // the receiver of the bytes refused them (a failed write)
  kStopped,       // the caller's stop flag was set
  kOther,
};

// A short English name of the error ("no connection", "status 404" ...), for status texts and logs.
std::string HttpErrorText(HttpError error, long status);

struct HttpOptions {
  // The most bytes a body may have; more is kTooLarge (checked on the declared length and while
  // receiving).
  uint64_t maxBytes = uint64_t{256} << 20;
  // Seconds to connect; a transfer slower than lowSpeedBytes a second for lowSpeedSeconds ends.
  long connectTimeoutSeconds = 15;
  long lowSpeedBytes = 1;
  long lowSpeedSeconds = 30;
  // The whole transfer's time: the connect time plus maxBytes at minBytesPerSecond (never less than
  // a minute), so a server that trickles just above the low-speed limit still ends; a deadline
  // given here replaces it (tests).
  uint64_t minBytesPerSecond = 128 * 1024;
  std::chrono::milliseconds deadline{0};
  // Set from another thread, it ends the transfer within about a second (kStopped); already set,
  // nothing is asked.
  const std::atomic<bool>* stop = nullptr;
  // The size of each piece handed to the receiver (at least 1024, libcurl's smallest buffer).
  long chunkBytes = 1024;
  // A PEM file of certificate authorities trusted in place of the system's (tests); empty: the system's.
  std::string caFile;
};

struct HttpResult {
  HttpError error = HttpError::kNone;
  long status = 0;     // the HTTP status, 0 when none arrived
  uint64_t bytes = 0;  // body bytes handed to the receiver
  bool ok() const { return error == HttpError::kNone; }
};

// The time a whole transfer with these options may take (CURLOPT_TIMEOUT_MS).
std::chrono::milliseconds HttpDeadline(const HttpOptions& options);

// True for https://..., and for http:// when the host is 127.0.0.0/8, [::1] or "localhost".
bool IsAllowedDownloadUrl(std::string_view url);

// The receiver of a body: each piece in order; false stops the transfer (kSink).
using HttpSink = std::function<bool(std::span<const uint8_t> piece)>;

// GET of the URL, handing the body to the sink in pieces of options.chunkBytes at most. The sink
// may have received bytes of a transfer that fails: the caller discards them.
HttpResult HttpGet(std::string_view url, const HttpOptions& options, const HttpSink& sink);

}  // namespace qm::win
