/*
 * Thin wrappers over POSIX descriptors: an owning handle that closes on reset, loops that push a
 * whole buffer through write or send until done or failing, and a peer check comparing a Unix
 * socket's SO_PEERCRED uid with the effective uid.
 */
#include "platform/win/posix_io.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace qm::win {

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool WriteAll(int fd, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write also counts as failure, so the loop cannot spin without making progress.
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return true;
}

bool WriteAll(int fd, std::string_view bytes) {
  return WriteAll(fd, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

bool SendAll(int fd, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a closed peer yield EPIPE here instead of a SIGPIPE.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return true;
}

std::optional<uint32_t> PeerUser(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return std::nullopt;
  return credentials.uid;
}

uint32_t CurrentUser() { return static_cast<uint32_t>(::geteuid()); }

bool PeerIsThisUser(int fd) {
  std::optional<uint32_t> user = PeerUser(fd);
  return user && *user == CurrentUser();
}

}  // namespace qm::win
