/*
 * Parses a request's head one byte at a time with a numbered state machine, so a head split over
 * several reads continues where it stopped. The state and the size so far live in the parser, the
 * text in the request, so a caller must pass the same pair until the result is no longer
 * incomplete. The parse ends at the empty line; a body is not read. The Host check at the end
 * works on the finished request.
 */
#include "vexo/api/http_request.h"

#include <strings.h>

#include <limits>

namespace vexo::api {

namespace {

bool is_char(int c) { return c >= 0 && c <= 127; }
bool is_ctl(int c) { return (c >= 0 && c <= 31) || c == 127; }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_tspecial(int c) {
  switch (c) {
    case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':': case '\\':
    case '"': case '/': case '[': case ']': case '?': case '=': case '{': case '}': case ' ':
    case '\t':
      return true;
    default:
      return false;
  }
}
bool is_token(int c) { return is_char(c) && !is_ctl(c) && !is_tspecial(c); }

}  // namespace

// Names compare without regard to case, and the first match wins. The pointer leads into the
// request's own headers, so it lasts no longer than they do.
const std::string* http_request::header(const std::string& name) const {
  for (const http_header& each : headers) {
    if (strcasecmp(each.name.c_str(), name.c_str()) == 0) return &each.value;
  }
  return nullptr;
}

http_request_parser::result http_request_parser::parse(http_request& request, const char* begin, const char* end,
                                                       std::size_t& used) {
  used = 0;
  for (const char* at = begin; at != end; ++at) {
    // Counts the deciding byte too, so on a final result begin + used is the first byte not looked
    // at.
    ++used;
    const result r = consume(request, *at);
    if (r != result::incomplete) return r;
  }
  return result::incomplete;
}

http_request_parser::result http_request_parser::consume(http_request& request, char input) {
  // Counted over all calls: with a limit of 100 the 101st byte is refused unparsed, even if it
  // would complete the head.
  if (++head_size_ > max_head_size_) return result::too_large;
  const result r = _consume(request, input);
  // A header joins the list with its name's first letter, so one too many is refused there, before
  // its value is read.
  if (request.headers.size() > max_headers_) return result::too_large;
  return r;
}

http_request_parser::result http_request_parser::_consume(http_request& request, char input) {
  // Through unsigned char, a byte above 127 stays positive: 0xE9 becomes 233, which is_token
  // refuses but a URI or header value accepts.
  const int c = static_cast<unsigned char>(input);
  const auto next = [this](std::int32_t state) {
    state_ = state;
    return result::incomplete;
  };
  // False when the number would no longer fit: such a version is refused.
  const auto accumulate = [c](std::int32_t& number) {
    // Tested before multiplying, so nothing overflows: after 214748364 a 7 still fits
    // (2147483647), an 8 does not.
    if (number > (std::numeric_limits<std::int32_t>::max() - (c - '0')) / 10) return false;
    number = number * 10 + (c - '0');
    return true;
  };
  switch (state_) {
    case 0:
      if (!is_token(c)) return result::invalid;
      request.method.push_back(input);
      return next(1);
    case 1:
      if (c == ' ') return next(2);
      if (!is_token(c)) return result::invalid;
      request.method.push_back(input);
      return result::incomplete;
    case 2:
      if (c == ' ') return next(3);
      if (is_ctl(c)) return result::invalid;
      request.uri.push_back(input);
      return result::incomplete;
    case 3:
      return c == 'H' ? next(4) : result::invalid;
    case 4:
      return c == 'T' ? next(5) : result::invalid;
    case 5:
      return c == 'T' ? next(6) : result::invalid;
    case 6:
      return c == 'P' ? next(7) : result::invalid;
    case 7:
      if (c != '/') return result::invalid;
      request.version_major = 0;
      request.version_minor = 0;
      return next(8);
    // States 8 and 10 demand a first digit, 9 and 11 take the rest, so "HTTP/.1" is invalid.
    case 8:
      if (!is_digit(c) || !accumulate(request.version_major)) return result::invalid;
      return next(9);
    case 9:
      if (c == '.') return next(10);
      if (!is_digit(c) || !accumulate(request.version_major)) return result::invalid;
      return result::incomplete;
    case 10:
      if (!is_digit(c) || !accumulate(request.version_minor)) return result::invalid;
      return next(11);
    case 11:
      if (c == '\r') return next(12);
      if (!is_digit(c) || !accumulate(request.version_minor)) return result::invalid;
      return result::incomplete;
    case 12:
      return c == '\n' ? next(13) : result::invalid;
    case 13:
      if (c == '\r') return next(19);
      // A line that starts with a blank continues the header before it, so there must be one.
      if (!request.headers.empty() && (c == ' ' || c == '\t')) return next(14);
      if (!is_token(c)) return result::invalid;
      request.headers.push_back(http_header{std::string(1, input), std::string()});
      return next(15);
    case 14:
      if (c == '\r') return next(18);
      // Leading blanks are dropped and the rest is appended directly: "a" continued by "  b"
      // becomes "ab".
      if (c == ' ' || c == '\t') return result::incomplete;
      if (is_ctl(c)) return result::invalid;
      request.headers.back().value.push_back(input);
      return next(17);
    case 15:
      if (c == ':') return next(16);
      if (!is_token(c)) return result::invalid;
      request.headers.back().name.push_back(input);
      return result::incomplete;
    case 16:
      // Exactly one space is consumed here: "Host:x" is invalid, and a second space becomes part
      // of the value.
      return c == ' ' ? next(17) : result::invalid;
    case 17:
      if (c == '\r') return next(18);
      if (is_ctl(c)) return result::invalid;
      request.headers.back().value.push_back(input);
      return result::incomplete;
    case 18:
      return c == '\n' ? next(13) : result::invalid;
    case 19:
      return c == '\n' ? result::complete : result::invalid;
    default:
      return result::invalid;
  }
}

bool is_loopback_host(const http_request& request, std::uint16_t port) {
  const std::string* host = request.header("Host");
  if (host == nullptr) return false;
  const std::string suffix = ":" + std::to_string(port);
  // The size test comes first so that the subtraction cannot wrap, and it refuses an empty name.
  // For port 8080, "localhost:8080" leaves "localhost", while "localhost" alone is refused.
  if (host->size() <= suffix.size() || host->compare(host->size() - suffix.size(), suffix.size(), suffix) != 0) {
    return false;
  }
  const std::string name = host->substr(0, host->size() - suffix.size());
  return name == "127.0.0.1" || strcasecmp(name.c_str(), "localhost") == 0;
}

}  // namespace vexo::api
