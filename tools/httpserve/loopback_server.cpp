#include "tools/httpserve/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>

namespace qm::tools {

struct LoopbackHttpServer::Tls {
  SSL_CTX* context = nullptr;
  ~Tls() {
    if (context) SSL_CTX_free(context);
  }
};

namespace {

// How long a client may take nothing or say nothing before the server gives up on it.
constexpr int kStallMilliseconds = 5000;

// Sends without blocking: a full socket is waited out with WaitReady, within the stall limit.
constexpr int kSendFlags = MSG_NOSIGNAL | MSG_DONTWAIT;

// Waits until the client can take more (POLLOUT) or has said more (POLLIN); false when nothing
// came within the stall limit.
bool WaitReady(int client, short events) {
  pollfd fd{client, events, 0};
  int ready;
  do {
    ready = ::poll(&fd, 1, kStallMilliseconds);
  } while (ready < 0 && errno == EINTR);
  return ready > 0;
}

// What a TLS step that did not complete waits for before it is repeated; 0 when it failed.
short TlsWait(SSL* ssl, int result) {
  switch (SSL_get_error(ssl, result)) {
    case SSL_ERROR_WANT_READ: return POLLIN;
    case SSL_ERROR_WANT_WRITE: return POLLOUT;
    default: return 0;
  }
}

// OpenSSL's own socket BIO writes with write(2), so a client that hangs up during the handshake
// or a response would raise SIGPIPE and end the whole process hosting the server. This one sends
// with MSG_NOSIGNAL: a peer that is gone is only a failed write. The BIO keeps the descriptor as its data.
int SocketWrite(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  const ssize_t sent = ::send(BIO_get_fd(bio, nullptr), data, static_cast<size_t>(size), kSendFlags);
  if (sent < 0 && (errno == EINTR || errno == EAGAIN)) BIO_set_retry_write(bio);
  return static_cast<int>(sent);
}

// The client's end of sending is told to OpenSSL as its own socket BIO does: a handshake cut short
// is then answered with an alert rather than dropped in silence. Reads block within the stall limit
// (SO_RCVTIMEO), so EAGAIN is that limit reached: only an interrupted read is tried again.
int SocketRead(BIO* bio, char* data, int size) {
  BIO_clear_retry_flags(bio);
  const ssize_t got = ::recv(BIO_get_fd(bio, nullptr), data, static_cast<size_t>(size), 0);
  if (got < 0 && errno == EINTR) BIO_set_retry_read(bio);
  if (got == 0) BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
  return static_cast<int>(got);
}

int SocketPuts(BIO* bio, const char* text) { return SocketWrite(bio, text, static_cast<int>(std::strlen(text))); }

long SocketControl(BIO* bio, int command, long /*number*/, void* pointer) {
  switch (command) {
    case BIO_C_SET_FD:
      BIO_set_init(bio, 1);
      BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(*static_cast<int*>(pointer))));
      return 1;
    case BIO_C_GET_FD: {
      if (!BIO_get_init(bio)) return -1;
      const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
      if (pointer) *static_cast<int*>(pointer) = fd;
      return fd;
    }
    case BIO_CTRL_EOF:
      return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0;
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DUP:
      return 1;
    default:
      return 0;
  }
}

BIO_METHOD* NewSocketMethod() {
  BIO_METHOD* method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                    "socket without SIGPIPE");
  if (method && BIO_meth_set_write(method, SocketWrite) && BIO_meth_set_read(method, SocketRead) &&
      BIO_meth_set_puts(method, SocketPuts) && BIO_meth_set_ctrl(method, SocketControl))
    return method;
  BIO_meth_free(method);
  return nullptr;
}

// One method for the whole process, kept to its end: OpenSSL hands out only some hundred BIO type
// indexes, and every server of a process serves with the same method.
BIO_METHOD* SocketMethod() {
  static BIO_METHOD* const method = NewSocketMethod();
  return method;
}

// A self-signed certificate for localhost and 127.0.0.1, valid for a day.
bool MakeCertificate(const std::string& keyPath, const std::string& certPath) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  bool ok = key && cert;
  if (ok) {
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      ok = extension && X509_add_ext(cert, extension, -1) && ok;
      X509_EXTENSION_free(extension);
    }
    ok = X509_sign(cert, key, EVP_sha256()) > 0 && ok;
  }
  if (ok) {
    FILE* keyFile = std::fopen(keyPath.c_str(), "w");
    FILE* certFile = std::fopen(certPath.c_str(), "w");
    ok = keyFile && certFile && PEM_write_PrivateKey(keyFile, key, nullptr, nullptr, 0, nullptr, nullptr) &&
         PEM_write_X509(certFile, cert);
    if (keyFile) std::fclose(keyFile);
    if (certFile) std::fclose(certFile);
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  return ok;
}

}  // namespace

LoopbackHttpServer::LoopbackHttpServer(std::string tlsFolder) : tlsFolder_(std::move(tlsFolder)) {}

LoopbackHttpServer::~LoopbackHttpServer() { Stop(); }

std::string LoopbackHttpServer::CaFile() const { return tlsFolder_.empty() ? std::string() : tlsFolder_ + "/cert.pem"; }

std::string LoopbackHttpServer::BaseUrl() const {
  return (tlsFolder_.empty() ? "http://127.0.0.1:" : "https://localhost:") + std::to_string(port_);
}

bool LoopbackHttpServer::Start() {
  if (!tlsFolder_.empty()) {
    const std::string key = tlsFolder_ + "/key.pem";
    if (!MakeCertificate(key, CaFile())) return false;
    tls_ = std::make_unique<Tls>();
    tls_->context = SSL_CTX_new(TLS_server_method());
    if (!tls_->context || !SocketMethod() ||
        SSL_CTX_use_certificate_file(tls_->context, CaFile().c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls_->context, key.c_str(), SSL_FILETYPE_PEM) != 1)
      return false;
  }
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 16) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return false;
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { Serve(); });
  return true;
}

void LoopbackHttpServer::Stop() {
  stop_ = true;
  // Wakes the thread from its wait for the next client.
  if (listener_ >= 0) shutdown(listener_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) close(listener_);
  listener_ = -1;
}

void LoopbackHttpServer::Set(const std::string& path, LoopbackRoute route) {
  std::lock_guard<std::mutex> guard(mutex_);
  routes_[path] = std::move(route);
}

void LoopbackHttpServer::ServeFolder(std::string folder) {
  std::lock_guard<std::mutex> guard(mutex_);
  folder_ = std::move(folder);
}

void LoopbackHttpServer::HoldAnswers(std::function<void()> hold) {
  std::lock_guard<std::mutex> guard(mutex_);
  hold_ = std::move(hold);
}

void LoopbackHttpServer::Serve() {
  while (!stop_) {
    pollfd fd{listener_, POLLIN, 0};
    if (poll(&fd, 1, 50) <= 0) continue;
    const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // Reads block within the stall limit; sends never block (see kSendFlags).
    timeval timeout{kStallMilliseconds / 1000, 0};
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::function<void()> hold;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      hold = hold_;
    }
    if (hold) hold();
    Answer(client);
    close(client);
  }
}

void LoopbackHttpServer::Answer(int client) {
  SSL* ssl = nullptr;
  if (tls_) {
    ssl = SSL_new(tls_->context);
    BIO* bio = ssl ? BIO_new(SocketMethod()) : nullptr;
    if (!bio) {
      SSL_free(ssl);
      return;
    }
    BIO_set_fd(bio, client, BIO_NOCLOSE);
    SSL_set_bio(ssl, bio, bio);
    int accepted;
    for (short wait; (accepted = SSL_accept(ssl)) != 1 && (wait = TlsWait(ssl, accepted)) && WaitReady(client, wait);) {
    }
    if (accepted != 1) {  // a client that refuses the certificate ends here
      SSL_free(ssl);
      return;
    }
  }
  // One read or write, done again while it was only interrupted or has to wait for the socket
  // (a TLS one with the same bytes, as OpenSSL requires), within the stall limit. A plain one that
  // failed waits for what plainWait(errno) says; 0: it failed.
  auto transfer = [&](auto tlsStep, auto plainStep, auto plainWait) -> ssize_t {
    for (;;) {
      const ssize_t done = ssl ? tlsStep() : plainStep();
      const short wait = done > 0 ? 0 : ssl ? TlsWait(ssl, static_cast<int>(done)) : done < 0 ? plainWait(errno) : 0;
      if (!wait) return done;
      if (!WaitReady(client, wait)) return -1;
    }
  };
  const auto tlsSize = [](size_t size) { return static_cast<int>(std::min<size_t>(size, INT_MAX)); };
  // What came, unless the client is gone or said nothing within the stall limit (a plain receive
  // that timed out fails with EAGAIN).
  auto receive = [&](char* buffer, size_t size) {
    return transfer([&] { return SSL_read(ssl, buffer, tlsSize(size)); }, [&] { return recv(client, buffer, size, 0); },
                    [](int error) -> short { return error == EINTR ? POLLIN : 0; });
  };
  // The whole piece, unless the client is gone or took nothing within the stall limit.
  auto send = [&](const char* data, size_t size) {
    while (size > 0) {
      const ssize_t sent = transfer([&] { return SSL_write(ssl, data, tlsSize(size)); },
                                    [&] { return ::send(client, data, size, kSendFlags); },
                                    [](int error) -> short { return error == EINTR || error == EAGAIN ? POLLOUT : 0; });
      if (sent <= 0) return;
      data += sent;
      size -= static_cast<size_t>(sent);
    }
  };
  std::string request;
  char buffer[4096];
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    const ssize_t got = receive(buffer, sizeof buffer);
    if (got <= 0) break;
    request.append(buffer, static_cast<size_t>(got));
  }
  const size_t space = request.find(' ');
  const size_t end = request.find(' ', space + 1);
  if (space != std::string::npos && end != std::string::npos) {
    ++requests_;
    const std::string path = request.substr(space + 1, end - space - 1);
    LoopbackRoute route{404, "not found", -1, -1};
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (auto found = routes_.find(path); found != routes_.end()) {
        route = found->second;
      } else if (!folder_.empty() && path.size() > 1 && path[0] == '/' && path[1] != '.' &&
                 path.find('/', 1) == std::string::npos) {
        if (FILE* file = std::fopen((folder_ + path).c_str(), "rb")) {
          route = {200, {}, -1, -1};
          size_t got;
          while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) route.body.append(buffer, got);
          std::fclose(file);
        }
      }
    }
    const int64_t declared = route.declaredLength >= 0 ? route.declaredLength : static_cast<int64_t>(route.body.size());
    const std::string length =
        route.declaredLength == LoopbackRoute::kNoLength ? "" : "\r\nContent-Length: " + std::to_string(declared);
    const std::string head = "HTTP/1.1 " + std::to_string(route.status) + (route.status == 200 ? " OK" : " Error") +
                             length + "\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n";
    send(head.data(), head.size());
    const size_t count = route.sendBytes >= 0 ? std::min(route.body.size(), static_cast<size_t>(route.sendBytes))
                                              : route.body.size();
    if (route.trickleBytesPerSecond > 0) {
      const int gap = std::max(1, 1000 / route.trickleBytesPerSecond);
      for (size_t sent = 0; sent < count && !stop_; ++sent) {
        send(route.body.data() + sent, 1);
        // The wait for the next byte ends early when the client hangs up (or says anything more).
        pollfd peer{client, POLLIN | POLLRDHUP, 0};
        if (poll(&peer, 1, gap) != 0) break;
      }
    } else {
      send(route.body.data(), count);
    }
  }
  if (ssl) {
    SSL_shutdown(ssl);
    SSL_free(ssl);
  }
}

}  // namespace qm::tools
