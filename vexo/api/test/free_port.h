#pragma once
// A loopback TCP port that was free a moment ago, for tests that bind a server to it; and a port
// that refuses every connection for as long as the test holds it.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace vexo::api::test {

// A socket bound to a free loopback port; -1 when the system gave none.
inline int bound_socket(std::uint16_t& port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    if (fd >= 0) close(fd);
    port = 0;
    return -1;
  }
  port = ntohs(address.sin_port);
  return fd;
}

inline std::uint16_t free_port() {
  std::uint16_t port = 0;
  const int fd = bound_socket(port);
  if (fd >= 0) close(fd);
  return port;
}

// Bound and never listening: connections to it are refused, and no other process can take the
// port while the object lives (a port merely free a moment ago may get a server meanwhile).
class refusing_port {
 public:
  refusing_port() : fd_(bound_socket(port_)) {}
  ~refusing_port() {
    if (fd_ >= 0) close(fd_);
  }
  refusing_port(const refusing_port&) = delete;
  refusing_port& operator=(const refusing_port&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_ = 0;
  const int fd_;
};

}  // namespace vexo::api::test
