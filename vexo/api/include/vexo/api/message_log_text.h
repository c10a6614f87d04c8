#pragma once
// What the API server writes to its log for a whole message: the message as JSON text (every
// field printed, with whitespace) with the secrets of its payloads, nested ones too, replaced by
// "<redacted>" (a channel's password, depot keys and IVs, the content of a content request), cut
// after 1024 bytes (between characters; as far as it goes when the message cannot be written
// whole, a payload the writer cannot afford or read shown by its type alone), with no more of it
// written than that. And the bounded, escaped excerpt of a received text that does
// not parse. Stateless.

#include <cstddef>
#include <string>

namespace vexo::protocol {
class Message;
}  // namespace vexo::protocol

namespace vexo::api {

std::string message_log_text(const protocol::Message& message);

// The text up to its first zero byte and at most limit bytes of it, printable ASCII kept, every
// other byte written as \xNN (and the backslash as \\), "..." added when cut: always valid UTF-8.
std::string escaped_excerpt(const std::string& text, std::size_t limit = 256);

}  // namespace vexo::api
