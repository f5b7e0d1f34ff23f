// Small POSIX helpers shared by the platform's files, sockets and the device simulator.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

namespace qm::win {

// Closes a descriptor on scope exit.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();
  // Hands the descriptor over; this object no longer closes it.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Writes every byte to a file or pipe, retrying after signals; false on an error.
bool WriteAll(int fd, std::span<const uint8_t> bytes);
bool WriteAll(int fd, std::string_view bytes);
// Sends every byte on a stream socket without raising SIGPIPE; false when the peer is gone or the
// socket failed.
bool SendAll(int fd, std::span<const uint8_t> bytes);
// The user id of a connected Unix socket's peer, as the kernel reports it.
std::optional<uint32_t> PeerUser(int fd);
// The effective user id: the one whose rights the process uses, and whom its sockets report.
uint32_t CurrentUser();
// The one rule for a local peer: its user is this process's effective user (unreadable credentials
// count as a stranger's).
bool PeerIsThisUser(int fd);

}  // namespace qm::win
