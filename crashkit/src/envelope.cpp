/*
 * Turns an event and its attachments into one run of bytes and back: a header line, then a header
 * line and a payload for each item. serialize writes each payload's length into its item header,
 * so payloads may hold line ends, and parse takes that length out again once it has used it. The
 * framing depends on to_json putting no raw line end into a header.
 */
#include "crashkit/envelope.h"

#include "json_text.h"

namespace crashkit {
namespace {

std::optional<envelope> refuse(std::string* error, const char* reason) {
  if (error != nullptr) *error = reason;
  return std::nullopt;
}

// The text up to the next line end from pos (or to the end), and where the next line starts.
std::string_view line_at(std::string_view bytes, std::size_t pos, std::size_t& next) {
  const std::size_t end = bytes.find('\n', pos);
  if (end == std::string_view::npos) {
    next = bytes.size();
    return bytes.substr(pos);
  }
  next = end + 1;
  return bytes.substr(pos, end - pos);
}

}  // namespace

// An event without a string event_id gives a header without one, for which event_id() returns an
// empty string.
envelope envelope::for_event(const value& event, const value& sdk) {
  envelope result;
  if (event.is_object() && event.contains("event_id") && event["event_id"].is_string()) {
    result.header["event_id"] = event["event_id"];
  }
  result.header["sdk"] = sdk;
  result.items.push_back({value{{"type", "event"}}, to_json(event)});
  return result;
}

void envelope::add_attachment(const std::string& filename, std::string bytes) {
  items.push_back({value{{"type", "attachment"},
                         {"filename", filename},
                         {"attachment_type", "event.attachment"},
                         {"content_type", "application/octet-stream"}},
                   std::move(bytes)});
}

std::string envelope::event_id() const {
  const auto id = header.find("event_id");
  return id != header.end() && id->is_string() ? id->get<std::string>() : std::string();
}

std::string envelope::serialize() const {
  std::string out = to_json(header);
  out += '\n';
  for (const envelope_item& item : items) {
    // A copy, so that the length does not stay behind in the item.
    value item_header = item.header;
    item_header["length"] = item.payload.size();
    out += to_json(item_header);
    out += '\n';
    out += item.payload;
    out += '\n';
  }
  return out;
}

std::optional<envelope> envelope::parse(std::string_view bytes, std::string* error) {
  envelope result;
  std::size_t pos = 0;
  // A header line alone is a valid envelope: pos is then at the end and the loop does not run.
  std::optional<value> header = parse_json(line_at(bytes, 0, pos));
  if (!header || !header->is_object()) return refuse(error, "envelope header is not a JSON object");
  result.header = std::move(*header);

  while (pos < bytes.size()) {
    std::size_t payload_start = 0;
    const std::string_view line = line_at(bytes, pos, payload_start);
    // payload_start is at the end both when the line end is missing and when it is the very last
    // byte; the last byte tells the two apart. The second case goes on as an item with an empty
    // payload.
    if (payload_start == bytes.size() && bytes.back() != '\n') {
      return refuse(error, "item header without line end");
    }
    std::optional<value> item_header = parse_json(line);
    if (!item_header || !item_header->is_object()) {
      return refuse(error, "item header is not a JSON object");
    }
    const auto type = item_header->find("type");
    if (type == item_header->end() || !type->is_string() || type->get<std::string>().empty()) {
      return refuse(error, "item without type");
    }

    envelope_item item;
    const auto length = item_header->find("length");
    if (length != item_header->end()) {
      if (!length->is_number_unsigned()) return refuse(error, "item length is not a count");
      const auto count = length->get<std::uint64_t>();
      // Compared by subtraction because payload_start + count could wrap around for a huge count,
      // while payload_start is at most the size.
      if (count > bytes.size() - payload_start)
        return refuse(error, "item longer than the envelope");
      item.payload = std::string(bytes.substr(payload_start, count));
      pos = payload_start + count;
      // The last payload may end the bytes without a line end of its own.
      if (pos < bytes.size()) {
        if (bytes[pos] != '\n') return refuse(error, "no line end after the payload");
        ++pos;
      }
      item_header->erase(length);  // framing, recomputed when written
    } else {
      // Without a length the payload is just the next line, so it cannot contain a line end.
      item.payload = std::string(line_at(bytes, payload_start, pos));
    }
    item.header = std::move(*item_header);
    result.items.push_back(std::move(item));
  }
  return result;
}

bool operator==(const envelope_item& a, const envelope_item& b) {
  return a.header == b.header && a.payload == b.payload;
}

bool operator==(const envelope& a, const envelope& b) {
  return a.header == b.header && a.items == b.items;
}

}  // namespace crashkit
