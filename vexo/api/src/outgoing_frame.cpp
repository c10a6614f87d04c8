#include "outgoing_frame.h"

#include "ascii.h"

#include <websocketpp/frame.hpp>
#include <websocketpp/utf8_validator.hpp>

#include <memory>

namespace vexo::api {

websocketpp::config::api_config::message_type::ptr outgoing_frame(std::string payload,
                                                                   websocketpp::frame::opcode::value opcode) {
  using message = websocketpp::config::api_config::message_type;
  auto frame = std::make_shared<message>(nullptr, opcode, 0);
  std::string& held = frame->get_raw_payload();
  held = std::move(payload);
  if (opcode == websocketpp::frame::opcode::text && !is_ascii(held) && !websocketpp::utf8_validator::validate(held)) {
    return frame;
  }
  // A server's frames are whole, unmasked and uncompressed.
  const websocketpp::frame::basic_header basic(opcode, held.size(), true, false);
  frame->set_header(websocketpp::frame::prepare_header(basic, websocketpp::frame::extended_header(held.size())));
  frame->set_prepared(true);
  return frame;
}

}  // namespace vexo::api
