#pragma once
// A data source name: where reports go and the key they carry, parsed from
// "http(s)://<public key>[:<secret key>]@<host>[:<port>][/<path>]/<project id>". Parsing is
// strict (keys alphanumeric, a numeric project id, no query, fragment, escapes, blanks or
// control characters), so nothing from the text can reach a request line or header unchecked.
// An immutable value: any thread may use it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace crashkit {

class dsn {
 public:
  // Longest text accepted.
  static constexpr std::size_t max_length = 2048;

  // The name, or nullopt (with the reason in *error when given) for any other text.
  static std::optional<dsn> parse(std::string_view text, std::string* error = nullptr);

  const std::string& scheme() const { return scheme_; }  // "http" or "https"
  const std::string& public_key() const { return public_key_; }
  const std::string& secret_key() const { return secret_key_; }  // empty when not given
  const std::string& host() const { return host_; }  // IPv6 addresses keep their brackets
  std::uint16_t port() const { return port_; }       // 0 when not given
  const std::string& path() const { return path_; }  // "" or "/a/b": what precedes the id
  const std::string& project_id() const { return project_id_; }

  // Where envelopes are posted: <scheme>://<host>[:<port>]<path>/api/<project id>/envelope/.
  std::string envelope_url() const;
  // The value of the protocol's "X-Sentry-Auth" header for a client "<name>/<version>".
  std::string auth_header(const std::string& client) const;
  // The name in canonical form (scheme in lower case); parse gives an equal dsn back.
  std::string to_string() const;

  friend bool operator==(const dsn& a, const dsn& b);
  friend bool operator!=(const dsn& a, const dsn& b) { return !(a == b); }

 private:
  dsn() = default;

  std::string scheme_;
  std::string public_key_;
  std::string secret_key_;
  std::string host_;
  std::uint16_t port_ = 0;
  std::string path_;
  std::string project_id_;
};

}  // namespace crashkit
