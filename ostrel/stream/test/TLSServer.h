#pragma once
// "openssl s_server" on a free loopback port for the tests of the TLS helpers: started with a
// certificate and key, ended (and waited for) when the object goes. One test thread uses it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace ostrel {
namespace stream {
namespace test {

// A port nobody listens on now, on 127.0.0.1.
inline int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// A connected socket to 127.0.0.1:port, or -1.
inline int Connect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  close(fd);
  return -1;
}

class TLSServer {
 public:
  TLSServer(const std::string& certificate, const std::string& key) : port(FreePort()) {
    pid = fork();
    if (pid == 0) {
      const std::string accept = "127.0.0.1:" + std::to_string(port);
      execl("/usr/bin/openssl", "openssl", "s_server", "-quiet", "-accept", accept.c_str(), "-cert",
            certificate.c_str(), "-key", key.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~TLSServer() {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
  TLSServer(const TLSServer&) = delete;
  TLSServer& operator=(const TLSServer&) = delete;

  // A socket connected to the server once it listens; -1 when it never does within 10 s.
  int ConnectWhenReady() const {
    for (int tries = 0; tries < 200; ++tries) {
      const int fd = Connect(port);
      if (fd >= 0) return fd;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
  }

  const int port;

 private:
  pid_t pid = -1;
};

}  // namespace test
}  // namespace stream
}  // namespace ostrel
