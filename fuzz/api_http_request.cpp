// Requests to the local HTTP file server, fed to its parser in two reads split where the first
// byte says; the parser must give the same verdict as in one read, a complete request must lie
// within the head's bounds, and it gets an answer from an empty content store.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "vexo/api/content_store.h"
#include "vexo/api/http_request.h"

using vexo::api::http_request;
using vexo::api::http_request_parser;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const char* text = reinterpret_cast<const char*>(data) + 1;
  const std::size_t length = size - 1;
  const std::size_t split = length == 0 ? 0 : data[0] % (length + 1);

  http_request whole;
  http_request_parser one_read;
  std::size_t used = 0;
  const http_request_parser::result expected = one_read.parse(whole, text, text + length, used);

  http_request pieces;
  http_request_parser two_reads;
  std::size_t first_used = 0;
  http_request_parser::result result = two_reads.parse(pieces, text, text + split, first_used);
  if (result == http_request_parser::result::incomplete) {
    std::size_t second_used = 0;
    result = two_reads.parse(pieces, text + split, text + length, second_used);
  }
  if (result != expected || pieces.uri != whole.uri || pieces.headers.size() != whole.headers.size()) std::abort();

  if (expected == http_request_parser::result::complete &&
      (used > http_request_parser::default_max_head_size ||
       whole.headers.size() > http_request_parser::default_max_headers)) {
    std::abort();
  }
  if (expected == http_request_parser::result::complete) {
    vexo::api::content_store store;
    if (store.handle_request(whole).status != 404) std::abort();
    vexo::api::is_loopback_host(whole, 9180);
  }
  return 0;
}
