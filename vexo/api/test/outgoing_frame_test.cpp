// The server's own frames against the WebSocket library's: for text and binary payloads of every
// length form and of every UTF-8 class, the frame made is the one the library's processor
// prepares, and a text the library refuses is left for it to refuse.

#include <gtest/gtest.h>

#include <websocketpp/processors/hybi13.hpp>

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

}  // namespace
}  // namespace vexo::api
