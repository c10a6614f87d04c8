#include "outgoing_frame.h"

#include <websocketpp/frame.hpp>
#include <websocketpp/utf8_validator.hpp>

#include <cstdint>
#include <cstring>
#include <memory>

namespace vexo::api {

namespace {

bool ascii(const std::string& text) {
  std::uint64_t seen = 0;
  std::size_t i = 0;
  for (; i + sizeof(seen) <= text.size(); i += sizeof(seen)) {
    std::uint64_t word = 0;
    std::memcpy(&word, text.data() + i, sizeof(word));
    seen |= word;
  }
  for (; i < text.size(); ++i) seen |= static_cast<unsigned char>(text[i]);
  return (seen & 0x8080808080808080ULL) == 0;
}

}  // namespace

websocketpp::config::api_config::message_type::ptr outgoing_frame(std::string payload,
                                                                   websocketpp::frame::opcode::value opcode) {
  using message = websocketpp::config::api_config::message_type;
  auto frame = std::make_shared<message>(nullptr, opcode, 0);
  std::string& held = frame->get_raw_payload();
  held = std::move(payload);
  if (opcode == websocketpp::frame::opcode::text && !ascii(held) && !websocketpp::utf8_validator::validate(held)) {
    return frame;
  }
  // A server's frames are whole, unmasked and uncompressed.
  frame->set_header(websocketpp::frame::prepare_header(websocketpp::frame::basic_header(opcode, held.size(), true, false),
                                                       websocketpp::frame::extended_header(held.size())));
  frame->set_prepared(true);
  return frame;
}

}  // namespace vexo::api
