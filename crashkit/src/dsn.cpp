/*
 * Splits a DSN into scheme, keys, host, port, path and project id, and builds from these the
 * address and the authentication header for sending envelopes. dsn::parse first bars certain
 * characters from the whole text, then cuts it from left to right and checks each piece; the first
 * that fails ends the parse with a fixed reason that does not quote the text. envelope_url,
 * auth_header and to_string join the stored parts without escaping, which works because parse lets
 * through no character that would need it.
 */
#include "crashkit/dsn.h"

#include <cctype>

namespace crashkit {
namespace {

std::optional<dsn> refuse(std::string* error, const char* reason) {
  if (error != nullptr) *error = reason;
  return std::nullopt;
}

// The cast matters: isalnum is undefined for a negative char.
bool is_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// True for empty text, so callers check for emptiness or a minimum length themselves.
bool all_of(std::string_view text, bool (*allowed)(char)) {
  for (char c : text) {
    if (!allowed(c)) return false;
  }
  return true;
}

bool is_host_char(char c) { return is_alnum(c) || c == '.' || c == '-'; }
bool is_ipv6_char(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == ':' || c == '.';
}
bool is_segment_char(char c) { return is_alnum(c) || c == '.' || c == '_' || c == '~' || c == '-'; }

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::optional<dsn> dsn::parse(std::string_view text, std::string* error) {
  if (text.empty()) return refuse(error, "empty");
  if (text.size() > max_length) return refuse(error, "too long");
  for (char c : text) {
    // Printable ASCII only: no blanks, controls or bytes that a header or URL could misread.
    if (c <= ' ' || c > '~') return refuse(error, "blank, control or non-ASCII character");
    if (c == '?' || c == '#' || c == '%' || c == '\\') {
      return refuse(error, "query, fragment, escape or backslash");
    }
  }

  dsn result;
  const std::size_t scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return refuse(error, "no scheme");
  // Lower-cased so that a scheme written as HTTPS is accepted and compares equal to https.
  result.scheme_ = lower(text.substr(0, scheme_end));
  if (result.scheme_ != "http" && result.scheme_ != "https") {
    return refuse(error, "scheme is not http or https");
  }
  std::string_view rest = text.substr(scheme_end + 3);

  const std::size_t authority_end = rest.find('/');
  if (authority_end == std::string_view::npos) return refuse(error, "no project id");
  const std::string_view authority = rest.substr(0, authority_end);
  std::string_view path = rest.substr(authority_end);

  const std::size_t at = authority.find('@');
  // The second search starts behind the first @, so two of them are refused as well as none.
  if (at == std::string_view::npos || authority.find('@', at + 1) != std::string_view::npos) {
    return refuse(error, "not exactly one key");
  }
  const std::string_view user = authority.substr(0, at);
  const std::size_t colon = user.find(':');
  // Without a colon, substr takes npos as "to the end" and all of user is the public key.
  const std::string_view key = user.substr(0, colon);
  if (key.empty() || key.size() > 128 || !all_of(key, is_alnum)) {
    return refuse(error, "public key is not 1 to 128 letters and digits");
  }
  result.public_key_ = std::string(key);
  if (colon != std::string_view::npos) {
    const std::string_view secret = user.substr(colon + 1);
    if (secret.empty() || secret.size() > 128 || !all_of(secret, is_alnum)) {
      return refuse(error, "secret key is not 1 to 128 letters and digits");
    }
    result.secret_key_ = std::string(secret);
  }

  std::string_view host_port = authority.substr(at + 1);
  std::string_view port_text;
  if (!host_port.empty() && host_port.front() == '[') {
    const std::size_t close = host_port.find(']');
    // close is counted from the opening bracket: in [::] it is 3, so at least two characters must
    // stand between the brackets.
    if (close == std::string_view::npos || close < 3 ||
        !all_of(host_port.substr(1, close - 1), is_ipv6_char)) {
      return refuse(error, "malformed IPv6 host");
    }
    // The brackets stay part of host_, so a port can later be appended after a colon without
    // ambiguity.
    result.host_ = std::string(host_port.substr(0, close + 1));
    const std::string_view after = host_port.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return refuse(error, "text after the IPv6 host");
      port_text = after.substr(1);
      if (port_text.empty()) return refuse(error, "empty port");
    }
  } else {
    const std::size_t port_colon = host_port.find(':');
    const std::string_view host = host_port.substr(0, port_colon);
    if (host.empty() || host.size() > 253 || !all_of(host, is_host_char) || host.front() == '-' ||
        host.front() == '.') {
      return refuse(error, "host is not a host name or address");
    }
    result.host_ = std::string(host);
    if (port_colon != std::string_view::npos) {
      port_text = host_port.substr(port_colon + 1);
      if (port_text.empty()) return refuse(error, "empty port");
    }
  }
  if (!port_text.empty()) {
    if (port_text.size() > 5 || !all_of(port_text, is_digit)) {
      return refuse(error, "port is not a number");
    }
    // At most five digits get here, so stoul can neither throw nor overflow; 99999 converts and
    // then fails the range test. Zero is refused because port_ 0 stands for "no port" in
    // envelope_url and to_string.
    const unsigned long port = std::stoul(std::string(port_text));
    if (port == 0 || port > 65535) return refuse(error, "port out of range");
    result.port_ = static_cast<std::uint16_t>(port);
  }

  // The path: segments, the last of which is the project id; one trailing slash is allowed.
  if (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // path begins with a slash, so rfind finds one. For /sentry/42 id_start is 8, which gives
  // project 42 and prefix /sentry; for /42 it is 1 and the prefix is empty.
  const std::size_t id_start = path.rfind('/') + 1;
  const std::string_view project = path.substr(id_start);
  if (project.empty() || project.size() > 20 || !all_of(project, is_digit)) {
    return refuse(error, "project id is not a number");
  }
  result.project_id_ = std::string(project);
  std::string_view prefix = path.substr(0, id_start - 1);
  result.path_ = std::string(prefix);
  // prefix starts with a slash on each round, because a segment is taken up to the next slash.
  // From /a//42 the prefix is /a/, whose second segment is empty and is refused.
  while (!prefix.empty()) {
    prefix.remove_prefix(1);  // the '/'
    const std::size_t end = prefix.find('/');
    const std::string_view segment = prefix.substr(0, end);
    if (segment.empty() || segment == "." || segment == ".." || !all_of(segment, is_segment_char)) {
      return refuse(error, "malformed path segment");
    }
    prefix.remove_prefix(segment.size());
  }
  return result;
}

std::string dsn::envelope_url() const {
  std::string url = scheme_ + "://" + host_;
  if (port_ != 0) url += ":" + std::to_string(port_);
  return url + path_ + "/api/" + project_id_ + "/envelope/";
}

std::string dsn::auth_header(const std::string& client) const {
  std::string header =
      "Sentry sentry_version=7, sentry_client=" + client + ", sentry_key=" + public_key_;
  if (!secret_key_.empty()) header += ", sentry_secret=" + secret_key_;
  return header;
}

std::string dsn::to_string() const {
  std::string text = scheme_ + "://" + public_key_;
  if (!secret_key_.empty()) text += ":" + secret_key_;
  text += "@" + host_;
  if (port_ != 0) text += ":" + std::to_string(port_);
  return text + path_ + "/" + project_id_;
}

// Compares the parsed parts: a trailing slash makes no difference, but a port written out differs
// from none given.
bool operator==(const dsn& a, const dsn& b) {
  return a.scheme_ == b.scheme_ && a.public_key_ == b.public_key_ &&
         a.secret_key_ == b.secret_key_ && a.host_ == b.host_ && a.port_ == b.port_ &&
         a.path_ == b.path_ && a.project_id_ == b.project_id_;
}

}  // namespace crashkit
