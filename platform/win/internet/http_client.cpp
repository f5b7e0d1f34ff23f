/*
 * Performs one checked HTTP GET through a libcurl easy handle. HttpGet refuses addresses that
 * IsAllowedDownloadUrl rejects, and an already-set stop flag, before any connection is made. It
 * then points both callbacks at one Transfer record on its stack: Receive passes pieces to the
 * sink and counts them against the cap, and Progress watches the stop flag. A reason recorded by a
 * callback wins over libcurl's own code, which FromCurl maps only otherwise. HttpGlobalInit must
 * run before the first HttpGet.
 */
#include "platform/win/internet/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>

#include "platform/win/debug_log.h"

namespace qm::win {
namespace {

// State of one transfer, shared by both callbacks through their user pointer; it lives in
// HttpGet's frame, so it must outlive curl_easy_perform.
struct Transfer {
  CURL* curl = nullptr;
  const HttpSink* sink = nullptr;
  uint64_t maxBytes = 0;
  uint64_t bytes = 0;
  HttpError stopped = HttpError::kNone;  // why a callback ended the transfer
  const std::atomic<bool>* stop = nullptr;
};

// libcurl calls it often while data flows and about once a second while none does.
int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(user);
  // A nonzero return makes libcurl abort the transfer; stopped is set first so HttpGet reports
  // kStopped instead of the code FromCurl would give.
  if (!transfer->stop || !transfer->stop->load()) return 0;
  transfer->stopped = HttpError::kStopped;
  return 1;
}

size_t Receive(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t length = size * count;
  long status = 0;
  // The status is read on every piece, so the body of any non-200 answer is refused at its first
  // piece.
  curl_easy_getinfo(transfer->curl, CURLINFO_RESPONSE_CODE, &status);
  // An error page is never handed on as if it were the file.
  if (status != 200) {
    transfer->stopped = HttpError::kStatus;
    // Returning anything but length makes libcurl fail the transfer; stopped keeps the real
    // reason.
    return 0;
  }
  // Written as a subtraction so it cannot overflow, since bytes never passes maxBytes. With
  // maxBytes 1000, bytes 900 and a 200-byte piece, 200 > 100 gives kTooLarge and the sink never
  // sees the piece.
  if (length > transfer->maxBytes - transfer->bytes) {
    transfer->stopped = HttpError::kTooLarge;
    return 0;
  }
  if (!(*transfer->sink)(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data), length))) {
    transfer->stopped = HttpError::kSink;
    return 0;
  }
  transfer->bytes += length;
  return length;
}

// Used only when no callback ended the transfer; any code not listed becomes kOther.
HttpError FromCurl(CURLcode code) {
  switch (code) {
    case CURLE_OK:
      return HttpError::kNone;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return HttpError::kRefused;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return HttpError::kNoConnection;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpError::kTimeout;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return HttpError::kTls;
    case CURLE_FILESIZE_EXCEEDED:
      return HttpError::kTooLarge;
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2_STREAM:
      return HttpError::kTruncated;
    default:
      return HttpError::kOther;
  }
}

bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost" || host == "[::1]" || host == "::1") return true;
  // 127.0.0.0/8 written as four decimal numbers.
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return false;
  }
  return dots == 3;
}

}  // namespace

bool HttpGlobalInit() { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }

std::string HttpErrorText(HttpError error, long status) {
  switch (error) {
    case HttpError::kNone: return "ok";
    case HttpError::kRefused: return "address refused";
    case HttpError::kNoConnection: return "no connection";
    case HttpError::kTls: return "certificate not accepted";
    case HttpError::kStatus: return "status " + std::to_string(status);
    case HttpError::kTooLarge: return "file too large";
    case HttpError::kTruncated: return "transfer cut short";
    case HttpError::kTimeout: return "timed out";
    case HttpError::kSink: return "cannot write the file";
    case HttpError::kStopped: return "stopped";
    case HttpError::kOther: break;
  }
  return "download failed";
}

std::chrono::milliseconds HttpDeadline(const HttpOptions& options) {
  using std::chrono::seconds;
  if (options.deadline.count() > 0) return options.deadline;
  // The rate is at least 1, so the division is safe, and the division rounds up. With the
  // defaults, 268435456 / 131072 = 2048 s plus 15 s to connect gives 2063 s. Small caps still get
  // at least 60 s.
  const uint64_t rate = std::max<uint64_t>(options.minBytesPerSecond, 1);
  const uint64_t transfer = std::max<uint64_t>(60, options.maxBytes / rate + (options.maxBytes % rate != 0));
  return seconds(std::max(options.connectTimeoutSeconds, 0L)) + seconds(std::min<uint64_t>(transfer, INT32_MAX));
}

bool IsAllowedDownloadUrl(std::string_view url) {
  CURLU* parsed = curl_url();
  if (!parsed) return false;
  const std::string text(url);
  bool allowed = false;
  char* scheme = nullptr;
  char* host = nullptr;
  // A NUL, space, tab or line break refuses the URL before libcurl parses it.
  if (url.find_first_of(std::string_view("\0 \t\r\n", 5)) == std::string_view::npos &&
      curl_url_set(parsed, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    const std::string_view s(scheme);
    allowed = s == "https" || (s == "http" && IsLoopbackHost(host));
  }
  // curl_free does nothing on null, so both are freed even when parsing stopped early.
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(parsed);
  return allowed;
}

HttpResult HttpGet(std::string_view url, const HttpOptions& options, const HttpSink& sink) {
  HttpResult result;
  if (!IsAllowedDownloadUrl(url)) {
    result.error = HttpError::kRefused;
    return result;
  }
  if (options.stop && options.stop->load()) {
    result.error = HttpError::kStopped;
    return result;
  }
  CURL* curl = curl_easy_init();
  if (!curl) {
    result.error = HttpError::kOther;
    return result;
  }
  Transfer transfer{curl, &sink, options.maxBytes, 0, HttpError::kNone, options.stop};
  const std::string text(url);
  curl_easy_setopt(curl, CURLOPT_URL, text.c_str());
  // The address was checked above; nothing may lead the request elsewhere.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https,http");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  // An empty proxy plus "*" for no-proxy keeps libcurl from taking a proxy from the environment.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, options.caFile.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, options.connectTimeoutSeconds);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, options.lowSpeedBytes);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, options.lowSpeedSeconds);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(HttpDeadline(options).count()));
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, Progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  // Without this, libcurl never calls Progress and the stop flag would go unseen.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, std::max(options.chunkBytes, 1024L));
  // A declared length above the cap fails with CURLE_FILESIZE_EXCEEDED (kTooLarge) before any body
  // byte. Undeclared lengths are caught in Receive.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(std::min<uint64_t>(options.maxBytes, INT64_MAX)));
  // Reload from the server: nothing cached on the way may answer.
  curl_slist* headers = curl_slist_append(nullptr, "Cache-Control: no-cache");
  headers = curl_slist_append(headers, "Pragma: no-cache");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Receive);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);

  const CURLcode code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
  curl_off_t declared = -1;
  curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
  result.bytes = transfer.bytes;
  // Precedence: a callback's reason, then libcurl's code, then the status, then the length.
  if (transfer.stopped != HttpError::kNone) {
    result.error = transfer.stopped;
  } else if (code != CURLE_OK) {
    result.error = FromCurl(code);
  } else if (result.status != 200) {
    result.error = HttpError::kStatus;  // an empty body never reached the callback
  } else if (declared >= 0 && static_cast<uint64_t>(declared) != transfer.bytes) {
    result.error = HttpError::kTruncated;
  }
  if (!result.ok())
    DebugPrintf("HttpGet: %s: %s (%s)\n", text.c_str(), HttpErrorText(result.error, result.status).c_str(),
                curl_easy_strerror(code));
  // The header list must live until curl_easy_perform returns, so it is freed only here.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return result;
}

}  // namespace qm::win
