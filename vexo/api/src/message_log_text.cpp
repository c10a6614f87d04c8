/*
 * Makes short texts for log lines in two independent ways: a message becomes redacted JSON cut at
 * kLogCut bytes, and raw text becomes printable ASCII.
 */
#include "vexo/api/message_log_text.h"

#include <google/protobuf/descriptor.h>

#include <cstring>
#include <set>
#include <string>

#include "json_text.h"
#include "vexo/protocol/message.pb.h"

namespace vexo::api {

namespace {

constexpr std::size_t kLogCut = 1024;

// Matched by exact full name, enclosing messages included, so a field renamed in the schema would
// be logged in clear until renamed here.
const std::set<std::string>& secret_fields() {
  static const std::set<std::string> fields{
      "vexo.protocol.updates.Channel.password",
      "vexo.protocol.updates.Depot.iv",
      "vexo.protocol.updates.Depot.key",
      "vexo.protocol.updates.Depot.DownloadContext.iv",
      "vexo.protocol.updates.Depot.DownloadContext.key",
      "vexo.protocol.updates.ContentRequest.content",
  };
  return fields;
}

bool is_secret(const google::protobuf::FieldDescriptor& field) { return secret_fields().count(field.full_name()) != 0; }

}  // namespace

std::string message_log_text(const protocol::Message& message) {
  // Only the part the line shows is written; the writer redacts the secrets of every payload it
  // reads, nested ones too.
  return json_text_excerpt(message, kLogCut, is_secret);
}

std::string escaped_excerpt(const std::string& text, std::size_t limit) {
  // Text ends at its first zero byte; what follows is neither shown nor marked by the dots.
  const std::size_t length = std::strlen(text.c_str());
  std::string excerpt;
  static const char digits[] = "0123456789abcdef";
  // The limit counts input bytes: each may become four characters, so the result can reach 4 *
  // limit + 3.
  for (std::size_t i = 0; i < length && i < limit; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // Doubled so that a literal \x0a in the text differs from an escaped newline, byte 0x0a.
    if (c == '\\') {
      excerpt += "\\\\";
    } else if (c >= 0x20 && c < 0x7f) {
      excerpt += static_cast<char>(c);
    } else {
      excerpt += "\\x";
      excerpt += digits[c >> 4];
      excerpt += digits[c & 0xf];
    }
  }
  if (length > limit) excerpt += "...";
  return excerpt;
}

}  // namespace vexo::api
