#pragma once
// The "Key" text of the Ed25519 and X25519 key forms, read into secure memory and decoded into
// raw key bytes. Internal to the library; pure functions.

#include <cstddef>
#include <pugixml.hpp>

#include "ostrel/util/JSON.h"
#include "ostrel/util/SecureString.h"

namespace ostrel {
namespace crypto {

// The "Key" member (a string; absent: empty) or attribute (absent: empty).
util::SecureString KeyText(const util::JSON::Object& object);
util::SecureString KeyText(const pugi::xml_node& node);

// Decodes exactly digits hexadecimal digits (either case) into digits / 2 bytes at out;
// another length throws -1 FormatString (lengthMessage, digits, the text's length).
void DecodeKeyText(const util::SecureString& text, std::size_t digits, const char* lengthMessage,
                   void* out) __attribute__((format(printf, 3, 0)));

}  // namespace crypto
}  // namespace ostrel
