#pragma once
// One HTTP/1.0 reply of the file server: status, headers in the order added, content. The
// standard replies carry a small HTML body with Content-Length and Content-Type "text/html".
// Plain value; one thread at a time.

#include <cstdint>
#include <string>
#include <vector>

#include "vexo/api/http_request.h"

namespace vexo::api {

struct http_reply {
  std::int32_t status = 500;
  std::vector<http_header> headers;
  std::string content;

  // The status line and the header block, up to and including the empty line.
  std::string head() const;
  // head () followed by the content.
  std::string wire() const { return head() + content; }

  static http_reply make_standard_reply(std::int32_t status);
};

}  // namespace vexo::api
