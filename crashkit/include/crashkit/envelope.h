#pragma once
// A report in the protocol's envelope form: a header line of JSON, then items, each a header
// line of JSON (with its "type" and the payload's "length" in bytes), the payload bytes and a
// line end. Events travel as JSON payloads, attachments as raw bytes. A plain value: one thread
// uses an envelope at a time.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crashkit/value.h"

namespace crashkit {

struct envelope_item {
  value header;         // an object with at least "type"
  std::string payload;  // raw bytes
};

struct envelope {
  value header = value::object();
  std::vector<envelope_item> items;

  // An envelope for event: header {"event_id", "sdk"}, one "event" item with its JSON text.
  static envelope for_event(const value& event, const value& sdk);
  // Appends an "attachment" item named filename (a plain file name) with the bytes.
  void add_attachment(const std::string& filename, std::string bytes);

  // The header's "event_id", or "" when it has none.
  std::string event_id() const;

  // The wire form; each item header gets the payload's "length".
  std::string serialize() const;
  // Reads the wire form back: nullopt (with the reason in *error when given) for bytes that are
  // not an envelope. Headers must be JSON objects on one line, nested at most 64 deep; an item
  // without "length" runs to the next line end, as the protocol allows.
  static std::optional<envelope> parse(std::string_view bytes, std::string* error = nullptr);
};

bool operator==(const envelope_item& a, const envelope_item& b);
bool operator==(const envelope& a, const envelope& b);

}  // namespace crashkit
