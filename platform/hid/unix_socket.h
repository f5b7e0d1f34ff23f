// Small helpers for the simulator's Unix stream sockets.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "platform/win/posix_io.h"

namespace qm::hid {

// A listening socket at the path (a stale socket file there is replaced), mode 0600. -1 on failure,
// with the reason in `error`.
int ListenUnixSocket(const std::string& path, std::string* error);
// A connected socket whose listener runs as this process's user, or -1 with the reason in `error`.
int ConnectUnixSocket(const std::string& path, std::string* error);
using win::SendAll;  // every byte, no SIGPIPE
// True when the peer of a connected socket runs as this process's effective user, the rule of the
// window messages too.
using win::PeerIsThisUser;

}  // namespace qm::hid
