#pragma once
// One HTTP request as the file server reads it (a request body is never read), and the parser
// that builds it one byte at a time across reads: HTTP/1.x request line and header block. The
// head (request line and headers) is bounded in bytes and in headers, and the version numbers
// must fit their type. One connection's parser is used by one thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vexo::api {

struct http_header {
  std::string name;
  std::string value;
};

struct http_request {
  std::string method;
  std::string uri;
  std::int32_t version_major = 0;
  std::int32_t version_minor = 0;
  std::vector<http_header> headers;

  // The value of the first header of that name (compared without case), or null.
  const std::string* header(const std::string& name) const;
};

class http_request_parser {
 public:
  // too_large: the head holds more bytes or headers than the parser's bounds.
  enum class result { incomplete, complete, invalid, too_large };

  static constexpr std::size_t default_max_head_size = 16384;
  static constexpr std::size_t default_max_headers = 100;

  explicit http_request_parser(std::size_t max_head_size = default_max_head_size,
                               std::size_t max_headers = default_max_headers)
      : max_head_size_(max_head_size), max_headers_(max_headers) {}

  // Feeds one byte; complete at the empty line that ends the header block.
  result consume(http_request& request, char input);
  // Feeds bytes until the request is complete, invalid or too large; used counts the bytes taken.
  result parse(http_request& request, const char* begin, const char* end, std::size_t& used);

 private:
  result _consume(http_request& request, char input);

  const std::size_t max_head_size_;
  const std::size_t max_headers_;
  std::size_t head_size_ = 0;
  std::int32_t state_ = 0;
};

// Whether the request's Host header names this server: "127.0.0.1:<port>" or
// "localhost:<port>" (without case). Refusing every other name keeps pages of other sites that
// a rebinding DNS points at 127.0.0.1 from reading what the server serves.
bool is_loopback_host(const http_request& request, std::uint16_t port);

}  // namespace vexo::api
