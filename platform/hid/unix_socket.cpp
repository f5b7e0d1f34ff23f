/*
 * Creates listening and connecting Unix stream sockets at a filesystem path, sharing one address
 * builder and an error helper that records the errno text and closes the descriptor.
 */
#include "platform/hid/unix_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qm::hid {
namespace {

bool MakeAddress(const std::string& path, sockaddr_un& address, std::string* error) {
  address = {};
  address.sun_family = AF_UNIX;
  // The path must leave room for a terminating zero, which the zeroed address supplies.
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    if (error) *error = "socket path empty or longer than " + std::to_string(sizeof address.sun_path - 1) + " bytes";
    return false;
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  return true;
}

int Fail(int fd, std::string* error, const std::string& what) {
  if (error) *error = what + ": " + std::strerror(errno);
  if (fd >= 0) close(fd);
  return -1;
}

}  // namespace

int ListenUnixSocket(const std::string& path, std::string* error) {
  sockaddr_un address;
  if (!MakeAddress(path, address, error)) return -1;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(fd, error, "socket");
  struct stat info;
  // lstat does not follow links, and only a socket is removed; any other file at the path makes
  // bind fail.
  if (lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) unlink(path.c_str());
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return Fail(fd, error, "bind " + path);
  // Limits the socket file to its owner.
  chmod(path.c_str(), 0600);
  if (listen(fd, 16) != 0) return Fail(fd, error, "listen " + path);
  return fd;
}

int ConnectUnixSocket(const std::string& path, std::string* error) {
  sockaddr_un address;
  if (!MakeAddress(path, address, error)) return -1;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(fd, error, "socket");
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return Fail(fd, error, "connect " + path);
  }
  if (!PeerIsThisUser(fd)) {
    // Set so the strerror text that Fail appends matches the refusal.
    errno = EACCES;
    return Fail(fd, error, "connect " + path + ": the listener runs as another user");
  }
  return fd;
}

}  // namespace qm::hid
