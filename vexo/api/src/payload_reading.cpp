// The library's reading of a frame's payload, for the server's configuration: the same steps and
// results (unmask, append, check a text message's UTF-8 as it grows), but the mask is applied a
// word at a time and all-ASCII bytes, which leave the UTF-8 check where it was, skip its state
// machine. A client's JSON is almost all ASCII, and this ran once per byte of every message on
// the I/O thread. A test holds it to the library's own reading of the same frames.

#include <cstdint>
#include <cstring>

#include "ascii.h"
#include "klogger.h"

namespace websocketpp {
namespace processor {

namespace {

// The prepared key repeats the 4-byte mask across a word; it comes back turned by the bytes done.
std::size_t unmask(std::uint8_t* bytes, std::size_t length, std::size_t prepared_key) {
  static_assert(sizeof(prepared_key) == sizeof(std::uint64_t), "a word-sized prepared key");
  std::size_t i = 0;
  for (; i + sizeof(prepared_key) <= length; i += sizeof(prepared_key)) {
    std::size_t word = 0;
    std::memcpy(&word, bytes + i, sizeof(word));
    word ^= prepared_key;
    std::memcpy(bytes + i, &word, sizeof(word));
  }
  std::uint8_t key[sizeof(prepared_key)];
  std::memcpy(key, &prepared_key, sizeof(key));
  for (std::size_t k = 0; i < length; ++i, ++k) bytes[i] ^= key[k % 4];
  return frame::circshift_prepared_key(prepared_key, length % 4);
}

}  // namespace

template <>
size_t hybi13<config::api_config>::process_payload_bytes(uint8_t* buf, size_t len, lib::error_code& ec) {
  if (frame::get_masked(m_basic_header)) m_current_msg->prepared_key = unmask(buf, len, m_current_msg->prepared_key);

  std::string& out = m_current_msg->msg_ptr->get_raw_payload();
  const size_t offset = out.size();
  if (m_permessage_deflate.is_enabled() && m_current_msg->msg_ptr->get_compressed()) {
    ec = m_permessage_deflate.decompress(buf, len, out);
    if (ec) return 0;
  } else {
    out.append(reinterpret_cast<char*>(buf), len);
  }

  if (m_current_msg->msg_ptr->get_opcode() == frame::opcode::TEXT) {
    utf8_validator::validator& validator = m_current_msg->validator;
    // ASCII leaves a validator that is between characters where it was.
    const bool unchanged = validator.complete() && vexo::api::is_ascii(out.data() + offset, out.size() - offset);
    if (!unchanged && !validator.decode(out.begin() + offset, out.end())) {
      ec = make_error_code(error::invalid_utf8);
      return 0;
    }
  }

  m_bytes_needed -= len;
  return len;
}

}  // namespace processor
}  // namespace websocketpp
