/*
 * Parses values from a stream that may hold only part of them. ParseValue takes what the
 * Serializer can give, returns false while the value is incomplete and true once it is stored in
 * the target the parser is bound to. Progress lives in the parser between calls, so the same
 * object must be called again to resume, and Reset abandons a partial value. The string parser
 * uses a SizeT parser for its length, and the header parser chains both with fixed-size fields.
 */
#include "ostrel/util/ValueParser.h"

#include <algorithm>

#include "ostrel/util/Buffer.h"
#include "ostrel/util/Exception.h"
#include "ostrel/util/StringUtils.h"

namespace ostrel {
namespace util {

namespace {

// Reads up to want - have bytes into scratch + have; true once have reaches want.
bool Collect(Serializer& serializer, ui8* scratch, std::size_t& have, std::size_t want) {
  if (have < want) have += serializer.Read(scratch + have, want - have);
  return have == want;
}

// Decodes a complete value from bytes already received, in the stream's byte order.
template <typename T>
T Decode(const Serializer& serializer, const ui8* bytes, std::size_t count) {
  // Decoding waits for the full count because the byte order can only be applied to a whole
  // number; until then the bytes stay as received.
  TenantReadBuffer buffer(serializer.endianness, bytes, count);
  T value;
  buffer >> value;
  return value;
}

// Bytes of a fixed wire form; 0 for the variable-length one.
std::size_t Width(ValueParser<SizeT>::Form form) {
  switch (form) {
    case ValueParser<SizeT>::UI8: return 1;
    case ValueParser<SizeT>::UI16: return 2;
    case ValueParser<SizeT>::UI32: return 4;
    case ValueParser<SizeT>::UI64: return 8;
    default: return 0;
  }
}

}  // namespace

ValueParser<SizeT>::ValueParser(SizeT& value_, Form form_) : value(value_), form(form_) {
  if (form > Variable) OSTREL_UTIL_THROW_ERROR_CODE(winsys::ERROR_INVALID_PARAMETER);
  Reset();
}

void ValueParser<SizeT>::Reset() {
  // Fixed forms know their size at once and skip FirstByte. Variable gets 0 here, which is why
  // ParseValue must read a first byte before it collects the rest.
  expected = Width(form);
  offset = 0;
  state = form == Variable ? FirstByte : Rest;
}

bool ValueParser<SizeT>::ParseValue(Serializer& serializer) {
  // A first byte of 0x04 has two trailing zero bits, so expected becomes 3; 0x01 gives 1 and 0x80
  // gives 8. Zero is handled apart because __builtin_ctz(0) is undefined.
  if (state == FirstByte) {
    if (serializer.Read(scratch, 1) == 0) return false;
    // The lowest set bit of the first byte tells the count; a zero byte starts the long form.
    expected = scratch[0] == 0 ? 9 : 1 + static_cast<std::size_t>(__builtin_ctz(scratch[0]));
    offset = 1;
    state = Rest;
  }
  if (!Collect(serializer, scratch, offset, expected)) return false;
  switch (form) {
    case UI8: value = Decode<ui8>(serializer, scratch, expected); break;
    case UI16: value = Decode<ui16>(serializer, scratch, expected); break;
    case UI32: value = Decode<ui32>(serializer, scratch, expected); break;
    case UI64: value = Decode<ui64>(serializer, scratch, expected); break;
    case Variable: value = Decode<SizeT>(serializer, scratch, expected); break;
  }
  Reset();
  return true;
}

ValueParser<std::string>::ValueParser(std::string& value_)
    : value(value_), lengthParser(length), state(Length) {}

ValueParser<std::string>::ValueParser(std::string& value_, const void* delimiter_,
                                      std::size_t delimiterLength)
    : value(value_), lengthParser(length), state(Value) {
  // An empty delimiter is how ParseValue and Reset recognise the length-prefixed mode, so it
  // cannot be accepted here.
  if (delimiter_ == nullptr || delimiterLength == 0) {
    OSTREL_UTIL_THROW_ERROR_CODE(winsys::ERROR_INVALID_PARAMETER);
  }
  delimiter.assign(static_cast<const char*>(delimiter_), delimiterLength);
  fallback.assign(delimiterLength, 0);
  // fallback[i] is the length of the longest proper prefix of the delimiter that also ends at
  // position i. For "abab" the table is 0, 0, 1, 2.
  for (std::size_t i = 1, matched = 0; i < delimiterLength; ++i) {
    while (matched > 0 && delimiter[i] != delimiter[matched]) matched = fallback[matched - 1];
    if (delimiter[i] == delimiter[matched]) ++matched;
    fallback[i] = matched;
  }
}

void ValueParser<std::string>::Reset() {
  length = 0;
  lengthParser.Reset();
  offset = 0;
  state = delimiter.empty() ? Length : Value;
}

bool ValueParser<std::string>::ParseValue(Serializer& serializer) {
  if (!delimiter.empty()) return ParseDelimited(serializer);
  if (state == Length) {
    if (!lengthParser.ParseValue(serializer)) return false;
    // Checked before the target is touched, so an announced length above the limit causes no
    // allocation.
    if (length > Serializer::MAX_READ_COUNT) {
      OSTREL_UTIL_THROW_MESSAGE("Read (&value[0], %zu) != %zu", static_cast<std::size_t>(length),
                                static_cast<std::size_t>(length));
    }
    value.clear();
    state = Value;
  }
  return ParseBody(serializer);
}

bool ValueParser<std::string>::ParseBody(Serializer& serializer) {
  // The target grows in doubling steps, so it never holds more than about twice the bytes that
  // arrived, whatever length was announced. Until the body is complete the bytes after offset
  // are zero.
  while (offset < length) {
    if (offset == value.size()) {
      value.resize(
          std::min<std::size_t>(length, std::max(Serializer::FIRST_READ_STEP, 2 * offset)));
    }
    const std::size_t wanted = value.size() - offset;
    const std::size_t read = serializer.Read(&value[offset], wanted);
    offset += read;
    // A short read suspends the body: value keeps its enlarged size, and offset marks where the
    // next call continues.
    if (read < wanted) return false;
  }
  Reset();
  return true;
}

// Consumes one byte per call, so false means that the delimiter is not complete yet, not that the
// input ran out. offset counts the delimiter bytes matched so far; they are held back from value
// until the match fails.
bool ValueParser<std::string>::ParseDelimited(Serializer& serializer) {
  ui8 byte;
  serializer >> byte;
  const char c = static_cast<char>(byte);
  // Bytes of a partial match that can no longer begin the delimiter belong to the value.
  while (offset > 0 && c != delimiter[offset]) {
    // With delimiter "aab" and input "aaab", the third a fails at offset 2; resume is 1, one a
    // goes to value, and the match then completes with value "a".
    const std::size_t resume = fallback[offset - 1];
    value.append(delimiter, 0, offset - resume);
    offset = resume;
  }
  if (c != delimiter[offset]) {
    value += c;
    return false;
  }
  if (++offset < delimiter.size()) return false;
  Reset();
  return true;
}

bool ValueParser<ui8*>::ParseValue(Serializer& serializer) {
  if (value == nullptr) OSTREL_UTIL_THROW_ERROR_CODE(winsys::ERROR_INVALID_PARAMETER);
  if (!Collect(serializer, value, offset, length)) return false;
  // value and length stay, so the next call fills the same buffer again.
  offset = 0;
  return true;
}

void ValueParser<ui8*>::Reset(ui8* value_, std::size_t length_) {
  if (value_ == nullptr || length_ == 0) {
    OSTREL_UTIL_THROW_ERROR_CODE(winsys::ERROR_INVALID_PARAMETER);
  }
  value = value_;
  length = length_;
  offset = 0;
}

ValueParser<Serializable::BinHeader>::ValueParser(Serializable::BinHeader& value_)
    : value(value_), typeParser(value_.type), sizeParser(value_.size) {}

void ValueParser<Serializable::BinHeader>::Reset() {
  magicCount = 0;
  typeParser.Reset();
  versionCount = 0;
  sizeParser.Reset();
  state = Magic;
}

// Runs through as many fields as the stream can supply in one call; a false return leaves state at
// the field to resume.
bool ValueParser<Serializable::BinHeader>::ParseValue(Serializer& serializer) {
  switch (state) {
    case Magic:
      if (!Collect(serializer, magic, magicCount, sizeof magic)) return false;
      value.magic = Decode<ui32>(serializer, magic, sizeof magic);
      magicCount = 0;
      if (value.magic != Serializable::MAGIC) {
        OSTREL_UTIL_THROW_MESSAGE("Corrupt serializable header: %u.", value.magic);
      }
      state = Type;
      [[fallthrough]];
    case Type:
      if (!typeParser.ParseValue(serializer)) return false;
      if (!Serializable::IsType(value.type)) {
        OSTREL_UTIL_THROW_MESSAGE("Unknown serializable type: %s.", value.type.c_str());
      }
      state = Version;
      [[fallthrough]];
    case Version:
      if (!Collect(serializer, version, versionCount, sizeof version)) return false;
      value.version = Decode<ui16>(serializer, version, sizeof version);
      versionCount = 0;
      state = Size;
      [[fallthrough]];
    case Size:
      if (!sizeParser.ParseValue(serializer)) return false;
      Reset();
      return true;
  }
  return false;
}

}  // namespace util
}  // namespace ostrel
