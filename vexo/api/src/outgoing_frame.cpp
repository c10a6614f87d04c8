#include "outgoing_frame.h"

#include "ascii.h"

#include <cstdint>

#include <websocketpp/common/network.hpp>
#include <websocketpp/frame.hpp>
#include <websocketpp/transport/base/connection.hpp>
#include <websocketpp/utf8_validator.hpp>

namespace vexo::api {

namespace {

using message = websocketpp::config::api_config::message_type;

// The library learns the byte order of 64-bit lengths on first use, in a static that every
// thread making a large frame would write; learnt here before any thread starts, it is only read.
[[maybe_unused]] const std::uint64_t byte_order_learnt = websocketpp::lib::net::_htonll(0);

// What the allocator takes for a block of n bytes: a word of its own, in steps of 16 bytes.
constexpr std::size_t allocated(std::size_t bytes) { return (bytes + sizeof(std::size_t) + 15) / 16 * 16; }

// What the library and the hand-off keep of a frame besides the frame: the job that hands it to the
// I/O thread, then its entry in the connection's queue, then in the write under way its entries in
// the write's lists (the frame, and its header and payload in two lists of buffers, each list at up
// to twice its size as it grows, and in the copy the write holds), the most of these.
constexpr std::size_t library_bytes =
    2 * sizeof(message::ptr) + (2 * 2 + 2 * 2 + 2) * sizeof(websocketpp::transport::buffer);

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
  // Kept until written, perhaps long: no room the writer reserved beyond the text.
  held.shrink_to_fit();
  if (made->account) {
    // What the frame costs while unsent: its block (with the shared counts), its payload's buffer
    // and what the library keeps of it. Its header (at most 10 bytes) is inside the frame.
    made->bytes =
        allocated(sizeof(counted_frame) + 2 * sizeof(void*)) + allocated(held.capacity() + 1) + library_bytes;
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
