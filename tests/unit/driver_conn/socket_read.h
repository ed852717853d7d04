// Reading what the driver sends a test peer.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <string>

namespace tsd::driver {

// Everything the peer receives within `wait` (stopping early once data has come and the line
// goes quiet), or until the driver closes the connection, which sets *closed.
inline std::string ReadSome(int fd, std::chrono::milliseconds wait = std::chrono::milliseconds(2000),
                            bool* closed = nullptr) {
  std::string out;
  const auto until = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) {
      if (!out.empty()) break;
      continue;
    }
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      if (closed) *closed = true;
      break;
    }
    out.append(buf, size_t(n));
  }
  return out;
}

}  // namespace tsd::driver
