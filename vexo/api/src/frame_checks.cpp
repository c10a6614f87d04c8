// Where the server's reading of a client's frames closes as RFC 6455 asks and the library's does
// not. A payload length in more bytes than it needs, or a 64-bit one with its top bit set, is a
// protocol error (1002), where the library closes with 1011 and 1009. A text message must end
// between two characters also when it came in fragments: the library checks that only on a
// message of one frame (it looks at the last frame's opcode, a continuation's), so a fragmented
// one cut inside a character went through; it is closed 1007 like the others. Everything else is
// the library's own code for this configuration.

#include "klogger.h"

namespace websocketpp {
namespace processor {

template <>
lib::error_code hybi13<config::api_config>::validate_incoming_extended_header(frame::basic_header h,
                                                                              frame::extended_header e) const {
  const std::uint8_t basic_size = frame::get_basic_size(h);
  const std::uint64_t payload_size = frame::get_payload_size(h, e);
  // The error the library maps to 1002 with its reason "Generic protocol violation".
  if (basic_size == frame::payload_size_code_16bit && payload_size <= frame::limits::payload_size_basic) {
    return make_error_code(error::protocol_violation);
  }
  if (basic_size == frame::payload_size_code_64bit &&
      (payload_size <= frame::limits::payload_size_extended || payload_size >> 63 != 0)) {
    return make_error_code(error::protocol_violation);
  }
  // As the library: a size_t of 32 bits cannot count such a payload.
  if (sizeof(std::size_t) == 4 && payload_size >> 32 != 0) return make_error_code(error::requires_64bit);
  return lib::error_code();
}

template <>
lib::error_code hybi13<config::api_config>::finalize_message() {
  std::string& out = m_current_msg->msg_ptr->get_raw_payload();
  if (m_permessage_deflate.is_enabled() && m_current_msg->msg_ptr->get_compressed()) {
    std::uint8_t trailer[4] = {0x00, 0x00, 0xff, 0xff};
    const lib::error_code ec = m_permessage_deflate.decompress(trailer, 4, out);
    if (ec) return ec;
  }
  // The message's opcode, its first frame's.
  if (m_current_msg->msg_ptr->get_opcode() == frame::opcode::TEXT && !m_current_msg->validator.complete()) {
    return make_error_code(error::invalid_utf8);
  }
  m_state = READY;
  return lib::error_code();
}

}  // namespace processor
}  // namespace websocketpp
