/*
 * Takes the hexadecimal "Key" text from a JSON object or an XML node and decodes it into raw
 * bytes.
 */
#include "RawKeyText.h"

#include "ostrel/util/Exception.h"
#include "ostrel/util/JSONMember.h"
#include "ostrel/util/StringUtils.h"

namespace ostrel {
namespace crypto {

util::SecureString KeyText(const util::JSON::Object& object) {
  return util::SecureString(util::GetMember<util::JSON::String>(object, "Key")->value);
}

util::SecureString KeyText(const pugi::xml_node& node) {
  return util::SecureString(node.attribute("Key").value());
}

void DecodeKeyText(const util::SecureString& text, std::size_t digits, const char* lengthMessage,
                   void* out) {
  // The caller's out has no size of its own, so this check bounds the write: 64 expected digits
  // fill 32 bytes.
  if (text.size() != digits) {
    OSTREL_UTIL_THROW_MESSAGE(lengthMessage, digits, static_cast<std::size_t>(text.size()));
  }
  util::HexDecodeBuffer(text.data(), text.size(), out);
}

}  // namespace crypto
}  // namespace ostrel
