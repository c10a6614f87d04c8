#include "outgoing_frame.h"

#include "ascii.h"

#include <cstdint>

#include <websocketpp/common/network.hpp>
#include <websocketpp/frame.hpp>
#include <websocketpp/utf8_validator.hpp>

namespace vexo::api {

namespace {

using message = websocketpp::config::api_config::message_type;

// The library learns the byte order of 64-bit lengths on first use, in a static that every
// thread making a large frame would write; learnt here before any thread starts, it is only read.
[[maybe_unused]] const std::uint64_t byte_order_learnt = websocketpp::lib::net::_htonll(0);

// A frame with what it counts; the library sees only the frame, which shares this one's life.
struct counted_frame {
  counted_frame(websocketpp::frame::opcode::value opcode, std::shared_ptr<unsent_account> counted_in,
                std::function<void()> freed)
      : frame(nullptr, opcode, 0), account(std::move(counted_in)), on_freed(std::move(freed)) {}
  ~counted_frame() {
    if (account) *account -= bytes;
    if (on_freed) on_freed();
  }
  counted_frame(const counted_frame&) = delete;
  counted_frame& operator=(const counted_frame&) = delete;

  message frame;
  const std::shared_ptr<unsent_account> account;
  std::size_t bytes = 0;
  const std::function<void()> on_freed;
};

}  // namespace

message::ptr outgoing_frame(std::string payload, websocketpp::frame::opcode::value opcode,
                            std::shared_ptr<unsent_account> account, std::function<void()> on_freed) {
  const auto made = std::make_shared<counted_frame>(opcode, std::move(account), std::move(on_freed));
  message::ptr frame(made, &made->frame);
  std::string& held = frame->get_raw_payload();
  held = std::move(payload);
  if (made->account) {
    // The header takes at most 10 bytes (a server's frames are unmasked).
    made->bytes = held.size() + 10;
    *made->account += made->bytes;
  }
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
