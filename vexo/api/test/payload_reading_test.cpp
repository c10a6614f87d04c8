// The server's reading of a client's frames against the WebSocket library's own: masked text and
// binary frames of every length form, UTF-8 of every class (characters cut across reads, invalid
// bytes at every place, a message ending inside a character), fragmented messages and frames of
// several messages at once, delivered whole or a few bytes a read, with several masking keys,
// come out as the same messages or fail with the same error. Where the library does not close as
// RFC 6455 asks (lengths not in their shortest form or with the top bit set, a fragmented text
// cut inside a character), the server's close code is RFC 6455's.

#include <gtest/gtest.h>

#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/message_buffer/alloc.hpp>
#include <websocketpp/processors/hybi13.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "klogger.h"

namespace vexo::api {
namespace {

struct frame_spec {
  std::uint8_t opcode;
  bool fin;
  std::string payload;
};

// A client's frame: masked, with the shortest length form.
std::string client_frame(const frame_spec& spec, std::uint32_t key) {
  std::string frame(1, static_cast<char>((spec.fin ? 0x80 : 0) | spec.opcode));
  const std::size_t size = spec.payload.size();
  if (size < 126) {
    frame += static_cast<char>(0x80 | size);
  } else if (size <= 0xffff) {
    frame += static_cast<char>(0x80 | 126);
    for (int shift = 8; shift >= 0; shift -= 8) frame += static_cast<char>(size >> shift);
  } else {
    frame += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>(size >> shift);
  }
  const char mask[4] = {static_cast<char>(key >> 24), static_cast<char>(key >> 16), static_cast<char>(key >> 8),
                        static_cast<char>(key)};
  frame.append(mask, 4);
  for (std::size_t i = 0; i < size; ++i) frame += static_cast<char>(spec.payload[i] ^ mask[i % 4]);
  return frame;
}

// What a processor made of the bytes: each message whole ("t:" or "b:" and its payload), then
// the error that stopped it, if any.
template <typename config>
std::vector<std::string> read_frames(std::string bytes, std::size_t read_size) {
  typename config::rng_type rng;
  const auto manager = std::make_shared<typename config::con_msg_manager_type>();
  websocketpp::processor::hybi13<config> processor(false, true, manager, rng);
  std::vector<std::string> seen;
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t end = std::min(bytes.size(), at + read_size);
    while (at < end) {
      websocketpp::lib::error_code error;
      at += processor.consume(reinterpret_cast<std::uint8_t*>(bytes.data()) + at, end - at, error);
      if (error) {
        const int code = websocketpp::processor::error::to_ws(error);
        seen.push_back("error " + std::to_string(code) + " " + error.message());
        return seen;
      }
      if (processor.ready()) {
        const auto message = processor.get_message();
        const bool text = message->get_opcode() == websocketpp::frame::opcode::text;
        seen.push_back((text ? "t:" : "b:") + message->get_payload());
      }
    }
  }
  return seen;
}

TEST(payload_reading, reads_client_frames_as_the_library_does) {
  constexpr std::uint8_t text = 0x1, binary = 0x2, continuation = 0x0;
  const std::string ascii_long(70000, 'a');
  const std::string mixed = "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xae " + std::string(30, 'x') + "\xc3\xa9";
  std::vector<std::vector<frame_spec>> messages = {
      {{text, true, ""}},
      {{text, true, "{}"}},
      {{text, true, std::string(125, 'q')}},
      {{text, true, std::string(126, 'r')}},
      {{text, true, ascii_long}},
      {{binary, true, std::string("\x00\xff\x80\xc3", 4) + std::string(300, '\xfe')}},
      {{text, true, mixed}},
      {{text, true, std::string(40, 'y') + "\xef\xbf\xbf"}},
      {{text, false, "caf\xc3"}, {continuation, true, "\xa9 and more"}},
      {{text, false, std::string(20, 'z')}, {continuation, false, std::string(20, 'z')}, {continuation, true, "!"}},
      {{text, true, "one"}, {binary, true, "two"}, {text, true, "three \xe2\x82\xac"}},
      {{text, true, std::string(17, 'h') + "\xe2\x82"}},        // ends inside a character
      {{text, false, "ab\xe2"}, {continuation, true, "cd"}},     // a character broken by ASCII
      {{text, false, "a\xe2"}, {0x9, true, "p"}, {continuation, true, "\x82\xac"}},  // a ping amid a character
  };
  // Invalid bytes at every place of a long ASCII text, and each invalid class.
  for (const std::string bad : {"\xff", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\x80"}) {
    for (const std::size_t place : {0, 1, 7, 8, 9, 63, 64, 199}) {
      std::string payload(200, 'k');
      payload.replace(place, bad.size(), bad);
      messages.push_back({{text, true, payload}});
    }
  }
  for (const std::uint32_t key : {0x00000000u, 0x01020304u, 0xffffffffu, 0x9c3a7e51u}) {
    for (const auto& frames : messages) {
      std::string bytes;
      for (const frame_spec& spec : frames) bytes += client_frame(spec, key);
      for (const std::size_t read_size : {std::size_t{1}, std::size_t{3}, std::size_t{7}, std::size_t{4096}, bytes.size()}) {
        SCOPED_TRACE(testing::Message() << "key " << key << ", " << bytes.size() << " bytes read " << read_size
                                        << " at a time, first payload " << frames.front().payload.substr(0, 16));
        EXPECT_EQ(read_frames<websocketpp::config::api_config>(bytes, read_size),
                  read_frames<websocketpp::config::asio>(bytes, read_size));
      }
    }
  }
}

// A text frame's first two bytes, its length in the given form (2 or 8 bytes), and a zero mask.
std::string text_header(std::size_t length_bytes, std::uint64_t length) {
  std::string header = "\x81";
  header += static_cast<char>(0x80 | (length_bytes == 2 ? 126 : 127));
  for (std::size_t shift = 8 * length_bytes; shift != 0; shift -= 8) {
    header += static_cast<char>(length >> (shift - 8));
  }
  return header + std::string(4, '\0');
}

TEST(payload_reading, closes_as_rfc_6455_asks_where_the_library_does_not) {
  constexpr std::uint8_t text = 0x1, continuation = 0x0;
  const std::string protocol_error = "error 1002 Generic protocol violation";
  const std::string cut_character = "error 1007 Invalid UTF8 encoding";
  const struct {
    const char* what;
    std::string bytes;
    std::vector<std::string> seen;
  } cases[] = {
      {"16-bit length of 125", text_header(2, 125), {protocol_error}},
      {"16-bit length of 0", text_header(2, 0), {protocol_error}},
      {"16-bit length of 126", text_header(2, 126) + std::string(126, 'a'), {"t:" + std::string(126, 'a')}},
      {"64-bit length of 65535", text_header(8, 65535), {protocol_error}},
      {"64-bit length of 125", text_header(8, 125), {protocol_error}},
      {"64-bit length of 65536", text_header(8, 65536) + std::string(65536, 'b'), {"t:" + std::string(65536, 'b')}},
      {"64-bit length with its top bit", text_header(8, std::uint64_t{1} << 63), {protocol_error}},
      {"64-bit length of all ones", text_header(8, ~std::uint64_t{0}), {protocol_error}},
      {"64-bit length just below the top bit, too big", text_header(8, (std::uint64_t{1} << 63) - 1),
       {"error 1009 A message was too large"}},
      {"fragments ending inside a character",
       client_frame({text, false, "ab"}, 7) + client_frame({continuation, true, "\xe2\x82"}, 7), {cut_character}},
      {"an empty last fragment after a cut character",
       client_frame({text, false, "ab\xf0\x9f"}, 7) + client_frame({continuation, true, ""}, 7), {cut_character}},
      {"the next message's fragments cut",
       client_frame({text, true, "ok"}, 1) + client_frame({text, false, "\xc3"}, 2) +
           client_frame({continuation, false, ""}, 3) + client_frame({continuation, true, ""}, 4),
       {"t:ok", cut_character}},
      {"fragments ending between characters",
       client_frame({text, false, "ab\xe2"}, 7) + client_frame({continuation, true, "\x82\xac"}, 7),
       {"t:ab\xe2\x82\xac"}},
  };
  for (const auto& c : cases) {
    for (const std::size_t read_size : {std::size_t{1}, c.bytes.size()}) {
      EXPECT_EQ(read_frames<websocketpp::config::api_config>(c.bytes, read_size), c.seen) << c.what;
    }
  }
}

}  // namespace
}  // namespace vexo::api
