// How window messages reach windows of other processes. The desktop (window.h) keeps this process's
// windows and queues; a transport carries what goes to and comes from everyone else. `main` or the
// test chooses it: SocketTransport (message_socket.h) between real processes, InProcessBus when
// every window lives in this process.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win/window_types.h"

namespace qm::win {

// One message on its way between processes.
struct WireMessage {
  UINT message = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
  HWND sender = 0;
  std::vector<uint8_t> data;  // a record carried by value, at most kMaxMessageData bytes
};

// What a transport hands to the desktop. Called on the transport's own thread; must not block.
class MessageSink {
 public:
  virtual ~MessageSink() = default;
  virtual void DeliverPost(HWND target, WireMessage message) = 0;
  // Called exactly once per sent message: handled false when the window is gone.
  using Reply = std::function<void(bool handled, LRESULT result)>;
  virtual void DeliverSend(HWND target, WireMessage message, Reply reply) = 0;
};

class MessageTransport {
 public:
  virtual ~MessageTransport() = default;
  // Starts delivering incoming messages to the sink. False when the transport cannot work; the
  // desktop then runs with this process's windows only.
  virtual bool Start(MessageSink* sink) = 0;
  // No delivery to the sink after it returns.
  virtual void Stop() = 0;

  // Makes a fully created top-level window reachable and findable under its title.
  virtual bool Publish(HWND hwnd, std::u16string_view title) = 0;
  virtual void SetTitle(HWND hwnd, std::u16string_view title) = 0;
  // Neither findable nor reachable after it returns.
  virtual void Withdraw(HWND hwnd) = 0;

  // The published windows (this process's too): by title (case-blind), all of them, or one by handle.
  virtual HWND Find(std::u16string_view title) = 0;
  virtual std::vector<HWND> TopLevelWindows() = 0;
  virtual bool IsWindow(HWND hwnd) = 0;

  // False when the window is unknown or cannot be reached.
  virtual bool Post(HWND target, const WireMessage& message) = 0;
  // Called at most once, on any thread: handled false when the target died or is unknown.
  using SendDone = std::function<void(bool handled, LRESULT result)>;
  // Returns a token for CancelSend (after a time-out); `done` is not called after CancelSend.
  // `limit` is what is left of the send's time-out: reaching the target takes no longer (a target
  // that takes no connection within it is given up, and `done` tells so).
  virtual uint64_t BeginSend(HWND target, const WireMessage& message, std::chrono::milliseconds limit,
                             SendDone done) = 0;
  virtual void CancelSend(uint64_t token) = 0;

  // RegisterWindowMessageW: the same id for the same name (case-blind) in every process of the session.
  virtual UINT RegisterMessage(std::u16string_view name) = 0;
};

// The transport for tests and single-process use: there is no other process, so nothing is found,
// posted or sent outside; registered ids come from the same naming rule as between processes.
class InProcessBus final : public MessageTransport {
 public:
  bool Start(MessageSink*) override { return true; }
  void Stop() override {}
  bool Publish(HWND, std::u16string_view) override { return true; }
  void SetTitle(HWND, std::u16string_view) override {}
  void Withdraw(HWND) override {}
  HWND Find(std::u16string_view) override { return 0; }
  std::vector<HWND> TopLevelWindows() override { return {}; }
  bool IsWindow(HWND) override { return false; }
  bool Post(HWND, const WireMessage&) override { return false; }
  uint64_t BeginSend(HWND, const WireMessage&, std::chrono::milliseconds, SendDone done) override;
  void CancelSend(uint64_t) override {}
  UINT RegisterMessage(std::u16string_view name) override;

 private:
  std::mutex mutex_;
  std::map<std::string, UINT> registered_;  // upper-cased UTF-8 name -> id
};

}  // namespace qm::win
