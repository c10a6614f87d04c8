// Values that arrive in pieces from outside. The first byte picks the parser (sizes in each
// form, length-prefixed or delimited strings, serializable headers) and the size of the pieces
// the rest arrives in; each piece is fed until it is used up. Every input must end in values or
// an Exception, and a string never holds much more than the bytes that arrived.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "ostrel/util/Buffer.h"
#include "ostrel/util/Exception.h"
#include "ostrel/util/Serializable.h"
#include "ostrel/util/TimeSpec.h"
#include "ostrel/util/ValueParser.h"

using namespace ostrel::util;

namespace {

// Feeds data to parse in pieces; parse(piece) returns whether it took any byte.
template <typename Parse>
void Feed(const std::uint8_t* data, std::size_t size, std::size_t piece, Parse parse) {
  for (std::size_t offset = 0; offset < size; offset += piece) {
    TenantReadBuffer chunk(HostEndian, data + offset, std::min(piece, size - offset));
    while (chunk.GetUnreadCount() != 0) {
      const std::size_t before = chunk.GetUnreadCount();
      parse(chunk);
      if (chunk.GetUnreadCount() == before) break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static const bool registered = (TimeSpec::StaticInit(), true);
  (void)registered;
  const unsigned which = data[0] % 7;
  const std::size_t piece = 1 + (data[0] >> 3) * 9;
  try {
    if (which < 5) {
      SizeT value;
      ValueParser<SizeT> parser(value, static_cast<ValueParser<SizeT>::Form>(which));
      Feed(data + 1, size - 1, piece, [&](Serializer& s) { parser.ParseValue(s); });
    } else if (which == 5) {
      std::string value;
      std::unique_ptr<ValueParser<std::string>> parser(
          (data[0] & 0x80) != 0 ? new ValueParser<std::string>(value, "\r\n", 2)
                                : new ValueParser<std::string>(value));
      Feed(data + 1, size - 1, piece, [&](Serializer& s) {
        if (parser->ParseValue(s)) value.clear();
        // Growth follows the bytes that came, whatever length was announced.
        if (value.size() > 2 * size + Serializer::FIRST_READ_STEP) std::abort();
      });
    } else {
      Serializable::BinHeader header;
      ValueParser<Serializable::BinHeader> parser(header);
      Feed(data + 1, size - 1, piece, [&](Serializer& s) { parser.ParseValue(s); });
    }
  } catch (const Exception&) {
  }
  return 0;
}
