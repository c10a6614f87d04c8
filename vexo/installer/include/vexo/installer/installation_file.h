#pragma once
// The text of "installation.json": the record in the protobuf canonical JSON mapping (every
// primitive and repeated field printed, sub-messages only when set), with members in byte order
// of their names, two spaces of indent, non-ASCII characters as UTF-8 and no final line break.
// Reading accepts any strict JSON text of the mapping (any member order and whitespace, schema
// or lowerCamelCase names, unknown members ignored, exact enum names). Stateless: any thread.

#include <string>

#include "vexo/protocol/installer.pb.h"

namespace vexo::installer {

// Texts of the record must be valid UTF-8 (no overlong forms, surrogates or values beyond
// Unicode).
bool is_utf8(const std::string& text);

// Throws std::runtime_error naming the field when a text of the record is not valid UTF-8.
std::string installation_to_text(const protocol::installer::Installation& record);

// False, with the record empty and `error` set, when the text is not strict JSON or does not fit
// the message.
bool installation_from_text(const std::string& text, protocol::installer::Installation& record, std::string& error);

}  // namespace vexo::installer
