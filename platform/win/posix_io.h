// Small POSIX helpers shared by the platform's files, sockets and the device simulator.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace qm::win {

// Writes every byte to a file or pipe, retrying after signals; false on an error.
bool WriteAll(int fd, std::span<const uint8_t> bytes);
bool WriteAll(int fd, std::string_view bytes);
// Sends every byte on a stream socket without raising SIGPIPE; false when the peer is gone or the
// socket failed.
bool SendAll(int fd, std::span<const uint8_t> bytes);
// The user id of a connected Unix socket's peer, as the kernel reports it.
std::optional<uint32_t> PeerUser(int fd);

}  // namespace qm::win
