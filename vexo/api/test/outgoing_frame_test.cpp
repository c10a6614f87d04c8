// The server's own frames against the WebSocket library's: for text and binary payloads of every
// length form and of every UTF-8 class, the frame made is the one the library's processor
// prepares, and a text the library refuses is left for it to refuse. What a frame counts towards
// its connection's unsent bound, held to what the allocator gives it.

#include <gtest/gtest.h>
#include <malloc.h>

#include <websocketpp/processors/hybi13.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "outgoing_frame.h"

namespace vexo::api {
namespace {

using config = websocketpp::config::api_config;
using message = config::message_type;
using websocketpp::frame::opcode::value;

TEST(outgoing_frame, is_the_frame_the_library_prepares) {
  const std::vector<std::string> payloads = {
      "",
      "{}",
      std::string(125, 'a'),
      std::string(126, 'b'),
      std::string(65535, 'c'),
      std::string(65536, 'd'),
      std::string(13, 'e') + "\x7f",
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xae",      // two-, three- and four-byte characters
      std::string(40, 'f') + "\xef\xbf\xbf",             // a noncharacter is still UTF-8
      std::string(40, 'g') + "\xff",                     // never a UTF-8 byte
      "\xc0\xaf",                                        // over-long
      "\xed\xa0\x80",                                    // a surrogate
      "\xf4\x90\x80\x80",                                // past U+10FFFF
      std::string(17, 'h') + "\xe2\x82",                 // cut short
  };
  config::rng_type rng;
  websocketpp::processor::hybi13<config> library(false, true, nullptr, rng);
  for (const value opcode : {websocketpp::frame::opcode::text, websocketpp::frame::opcode::binary}) {
    for (const std::string& payload : payloads) {
      SCOPED_TRACE(testing::Message() << "opcode " << opcode << ", payload of " << payload.size() << " bytes");
      const auto in = std::make_shared<message>(nullptr, opcode);
      in->set_payload(payload);
      const auto prepared = std::make_shared<message>(nullptr);
      const bool refused = static_cast<bool>(library.prepare_data_frame(in, prepared));

      const message::ptr ours = outgoing_frame(payload, opcode);
      EXPECT_EQ(ours->get_payload(), payload);
      EXPECT_EQ(ours->get_opcode(), opcode);
      EXPECT_EQ(ours->get_prepared(), !refused);
      if (!refused) {
        EXPECT_EQ(ours->get_header(), prepared->get_header());
      }
    }
  }
}

// What the C library's allocator has given out and not taken back.
std::size_t allocated_now() {
  const struct mallinfo2 now = mallinfo2();
  return now.uordblks + now.hblkhd;
}

TEST(outgoing_frame, counts_at_least_the_memory_it_holds_and_keeps_no_room_past_its_payload) {
  {
    const std::size_t before = allocated_now();
    std::vector<char> probe(std::size_t{1} << 20, 'p');
    // Half of it at least: the books cover every thread, and one that logs may free a few
    // kilobytes meanwhile.
    if (allocated_now() - before < probe.size() / 2) {
      GTEST_SKIP() << "the allocator in use (a sanitizer's) keeps books of its own";
    }
  }
  struct kind {
    std::size_t size;
    std::size_t reserved;  // room its writer reserved, as the JSON writer does
    bool on_freed;
  };
  const std::vector<kind> kinds = {
      {0, 0, false},         {14, 0, true},           {20, 296, false},
      {170, 0, false},       {170, 596, false},       {170, 596, true},
      {4000, 8192, false},   {65536, 131328, false},  {65536, 65536, true},
  };
  constexpr std::size_t count = 200;
  for (const kind& each : kinds) {
    SCOPED_TRACE(testing::Message() << each.size << " bytes in room for " << each.reserved);
    const auto account = std::make_shared<unsent_account>(0);
    std::size_t freed = 0;
    std::vector<message::ptr> frames;
    frames.reserve(count);
    const std::size_t before = allocated_now();
    for (std::size_t n = 0; n < count; ++n) {
      std::string payload;
      payload.reserve(each.reserved);
      payload.assign(each.size, 'x');
      frames.push_back(outgoing_frame(std::move(payload), websocketpp::frame::opcode::text, account,
                                      each.on_freed ? std::function<void()>([&freed] { ++freed; }) : nullptr));
    }
    const std::size_t held = allocated_now() - before;
    EXPECT_GE(account->load(), held);
    // A frame holds its payload and a fixed part, whatever room its writer reserved.
    EXPECT_LE(held, count * (each.size + 320));
    frames.clear();
    EXPECT_EQ(account->load(), 0u);
    EXPECT_EQ(freed, each.on_freed ? count : 0u);
  }
}

}  // namespace
}  // namespace vexo::api
