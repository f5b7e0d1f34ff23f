// A small HTTP/1.1 server on 127.0.0.1 for the tests and the demonstration: it serves a fixed set
// of paths, each with its status and body, and can lie about a length, cut a transfer short or
// trickle it.
// With TLS it answers with a self-signed certificate for "localhost" and 127.0.0.1 made when it
// starts (its PEM file is the CA a client must trust). It never listens on another address.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace qm::tools {

struct LoopbackRoute {
  int status = 200;
  std::string body;
  // Sent as Content-Length when set; otherwise the body's size; kNoLength sends none (the end of the
  // body is the end of the connection).
  static constexpr int64_t kNoLength = -2;
  int64_t declaredLength = -1;
  // Only this many bytes of the body are sent before the connection is closed (-1: all).
  int64_t sendBytes = -1;
  // Above 0: the body goes out one byte at a time, this many a second (a server that trickles),
  // until the client hangs up or the server stops.
  int trickleBytesPerSecond = 0;
};

class LoopbackHttpServer {
 public:
  // tlsFolder empty: plain HTTP. Otherwise the key and certificate are made and kept there
  // ("cert.pem" is the CA file for clients).
  explicit LoopbackHttpServer(std::string tlsFolder = {});
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  // False when it could not listen (or make its certificate).
  bool Start();
  void Stop();
  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" or "https://..."; with host "localhost" for a TLS server.
  std::string BaseUrl() const;
  std::string CaFile() const;

  // Serves the path (e.g. "/Version.7z"); other paths answer 404.
  void Set(const std::string& path, LoopbackRoute route);
  // Paths that are not set are answered from the files of this folder ("/<name>", read at each
  // request; names with a separator or a leading dot answer 404).
  void ServeFolder(std::string folder);
  // Requests served so far.
  int Requests() const { return requests_.load(); }
  // Called on the serving thread with each client accepted, before anything of it is read or
  // answered: a test holds the answer there until its client has hung up.
  void HoldAnswers(std::function<void()> hold);

 private:
  void Serve();
  void Answer(int client);

  std::string tlsFolder_;
  struct Tls;
  std::unique_ptr<Tls> tls_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<std::string, LoopbackRoute> routes_;
  std::string folder_;
  std::function<void()> hold_;
};

}  // namespace qm::tools
