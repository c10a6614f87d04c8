#pragma once
// The WebSocket library's per-connection message manager, as the server configures it: it makes
// each message as the library's own does, and tells the connection it was made for
// (client_connection, taken from the adopt_scope of the thread that makes the connection) when a
// message from the client begins, so that the account of unfinished messages counts it. The
// library asks it for a data message of a size only for what the client sends (the server makes
// its own frames: outgoing_frame); control frames are not told. When it goes,
// with its connection, the account no longer counts the connection. Used on the I/O thread.

#include <websocketpp/common/memory.hpp>
#include <websocketpp/frame.hpp>

#include <cstddef>
#include <memory>

#include "client_connection.h"

namespace vexo::api {

template <typename message>
class counted_message_manager : public std::enable_shared_from_this<counted_message_manager<message>> {
 public:
  using type = counted_message_manager<message>;
  using ptr = std::shared_ptr<counted_message_manager>;
  using weak_ptr = std::weak_ptr<counted_message_manager>;
  using message_ptr = typename message::ptr;

  counted_message_manager() : client_(client_connection::adopting()) {}
  ~counted_message_manager() {
    if (client_) client_->release_grant();
  }
  counted_message_manager(const counted_message_manager&) = delete;
  counted_message_manager& operator=(const counted_message_manager&) = delete;

  message_ptr get_message() { return std::make_shared<message>(this->shared_from_this()); }

  message_ptr get_message(websocketpp::frame::opcode::value op, std::size_t size) {
    message_ptr made = std::make_shared<message>(this->shared_from_this(), op, size);
    if (client_ && !websocketpp::frame::opcode::is_control(op) && client_->on_message_begins) {
      client_->release_grant();
      client_->unfinished = made;
      client_->unfinished_buffer = &made->get_raw_payload();
      client_->on_message_begins(*client_, size);
    }
    return made;
  }

  bool recycle(message*) { return false; }

 private:
  const std::shared_ptr<client_connection> client_;
};

}  // namespace vexo::api
