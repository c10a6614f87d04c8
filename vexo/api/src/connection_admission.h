#pragma once
// Which connections may open while the server holds at most max_connections: a newcomer past its
// handshake's checks is admitted while fewer are open, or when one can be closed to make room
// (the oldest that has sent no message, else the one idle longest since its last message, for at
// least idle_before_closing, that holds nothing); otherwise it is refused. So a process that only
// opens connections never closes one that another client uses. One Warning per episode of making
// room and one per episode of refusing. I/O thread only.

#include <chrono>
#include <cstddef>
#include <functional>

#include "client_connection.h"

namespace vexo::api {

class connection_admission {
 public:
  // Whether the client holds something that its leaving would lose.
  using holds_function = std::function<bool(const client_connection& client)>;
  // Closes the client's connection to make room; false when it has gone already.
  using close_function = std::function<bool(client_connection& client)>;

  connection_admission(std::size_t max_connections, std::chrono::milliseconds idle_before_closing);

  // True when the newcomer may open (it then counts against the bound), after closing one of the
  // clients when at the bound; false when it is refused.
  bool admit(const client_map& clients, client_connection& newcomer, const holds_function& holds,
             const close_function& close);

 private:
  const std::size_t max_connections_;
  const std::chrono::milliseconds idle_before_closing_;
  bool making_room_ = false;
  bool refusing_ = false;
};

}  // namespace vexo::api
