// What a local WebSocket server sends to the client: the handshake response and the frames after
// it, read by WebSocket++'s client as websocket_client sets it up (the same processor, message
// buffers, size limits and subprotocol offer; the iostream transport in place of Asio so that no
// socket is needed). The client's random numbers are all zero, so the key the server must accept
// is fixed and the seeds can answer it. The first byte sets the size of the chunks the rest
// arrives in; incoming messages are echoed, as a client's owner may do.

// The library stores whatever status number a response carries in its status enumeration:
// undefined in the letter, harmless in practice. That check is off for the library's code only,
// so that the fuzzer looks further.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((no_sanitize("enum"))), apply_to = function)
#endif
#include <websocketpp/client.hpp>
#include <websocketpp/config/core_client.hpp>
#include <websocketpp/logger/stub.hpp>
#include <websocketpp/random/none.hpp>
#if defined(__clang__)
#pragma clang attribute pop
#endif

#include <cstddef>
#include <cstdint>
#include <sstream>

namespace {

struct fuzz_config : websocketpp::config::core_client {
  using type = fuzz_config;
  using base = websocketpp::config::core_client;
  using alog_type = websocketpp::log::stub;
  using elog_type = websocketpp::log::stub;
  using rng_type = websocketpp::random::none::int_generator<uint32_t>;
  struct transport_config : base::transport_config {
    using alog_type = type::alog_type;
    using elog_type = type::elog_type;
  };
  using transport_type = websocketpp::transport::iostream::endpoint<transport_config>;
};

using client = websocketpp::client<fuzz_config>;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = std::size_t{data[0]} + 1;
  std::ostringstream sent;
  client endpoint;
  endpoint.register_ostream(&sent);
  websocketpp::lib::error_code error;
  const client::connection_ptr connection = endpoint.get_connection("ws://127.0.0.1:9010", error);
  if (error) return 0;
  connection->add_subprotocol("json", error);
  connection->set_message_handler([&endpoint](websocketpp::connection_hdl hdl, client::message_ptr message) {
    websocketpp::lib::error_code ignored;
    endpoint.send(hdl, message->get_payload(), message->get_opcode(), ignored);
  });
  endpoint.connect(connection);
  const char* input = reinterpret_cast<const char*>(data) + 1;
  for (std::size_t left = size - 1; left > 0;) {
    const std::size_t n = left < chunk ? left : chunk;
    if (connection->read_all(input, n) != n) break;
    input += n;
    left -= n;
  }
  connection->eof();
  return 0;
}
