// The transport between real processes: one Unix socket per top-level window, in the folder "msg"
// of the runtime folder (mode 0700). Beside each socket "<handle>.sock" a file "<handle>.title"
// holds the window's title in UTF-8; it is written (by rename) only after the socket listens, so
// whatever is findable can be reached. Entries of dead processes are skipped and removed.
//
// Each connection is checked once when it is made: a peer of another user is dropped with a debug
// line, on either side (a sender does not write to a socket that another user listens on). Frames (message_wire.h) are read on one thread of this transport and handed to the
// desktop; a malformed frame closes its connection with a debug line. Posts to one window go over
// one kept connection, so they arrive in order; each send has a connection of its own, which
// carries the reply, and whose end tells the sender that the target died.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/win/message_transport.h"

namespace qm::win {

// The longest path of a folder that can hold the windows' sockets: a Unix socket's path is short
// (sun_path), and each one is "<16 hex digits>.sock" in the folder.
size_t LongestSocketFolder();

struct SocketTransportOptions {
  // The folder of the sockets; empty: "msg" in the runtime folder (QUELLMARK_RUNTIME,
  // $XDG_RUNTIME_DIR/quellmark, or /tmp/quellmark-<uid>).
  std::string folder;
  // Reads the user id of a connection's peer (SO_PEERCRED), accepted or made; nothing when it cannot
  // be read. Tests replace it to play a process of another user.
  std::function<std::optional<uint32_t>(int fd)> peerUser;
  // A window whose process takes no connection (full backlog) or reads nothing for this long is given
  // up; a send whose time-out leaves less waits only that.
  std::chrono::milliseconds writeTimeout{2000};
};

class SocketTransport final : public MessageTransport {
 public:
  explicit SocketTransport(SocketTransportOptions options = {});
  ~SocketTransport() override;

  // The folder in use once started.
  const std::string& folder() const;

  bool Start(MessageSink* sink) override;
  void Stop() override;
  bool Publish(HWND hwnd, std::u16string_view title) override;
  void SetTitle(HWND hwnd, std::u16string_view title) override;
  void Withdraw(HWND hwnd) override;
  HWND Find(std::u16string_view title) override;
  std::vector<HWND> TopLevelWindows() override;
  bool IsWindow(HWND hwnd) override;
  bool Post(HWND target, const WireMessage& message) override;
  uint64_t BeginSend(HWND target, const WireMessage& message, std::chrono::milliseconds limit,
                     SendDone done) override;
  void CancelSend(uint64_t token) override;
  UINT RegisterMessage(std::u16string_view name) override;

  // The socket path of a window in this transport's folder.
  std::string SocketPath(HWND hwnd) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qm::win
