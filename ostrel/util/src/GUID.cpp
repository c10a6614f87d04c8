/*
 * Makes 16-byte identifiers from random bytes, from the MD5 of a buffer or from hex text, and
 * turns them back into text or serialized bytes. Parsing checks the whole text before decoding it,
 * and both text forms come from one formatter, so the dash layout is shared by reading and
 * writing.
 */
#include "ostrel/util/GUID.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "Hex.h"
#include "ostrel/util/Exception.h"
#include "ostrel/util/MD5.h"
#include "ostrel/util/RandomSource.h"
#include "ostrel/util/Serializer.h"
#include "ostrel/util/StringUtils.h"

namespace ostrel {
namespace util {

namespace {

constexpr std::size_t PLAIN_LENGTH = 32;
constexpr std::size_t DASHED_LENGTH = 36;

// Indexes in the dashed text, not in the bare digits: the groups are 8-4-4-4-12, and 32 digits
// plus 4 dashes make 36.
constexpr std::size_t DASH_POSITIONS[] = {8, 13, 18, 23};

bool IsDashPosition(std::size_t i) {
  return std::find(std::begin(DASH_POSITIONS), std::end(DASH_POSITIONS), i) !=
         std::end(DASH_POSITIONS);
}

// Throws 87 unless text is exactly the plain or the dashed form that was asked for.
void VerifyGUID(const std::string& text, bool dashed) {
  bool valid = text.size() == (dashed ? DASHED_LENGTH : PLAIN_LENGTH);
  for (std::size_t i = 0; valid && i < text.size(); ++i) {
    // A dash is required at its four places and refused elsewhere, so removing the dashes later
    // leaves exactly 32 digits.
    valid = dashed && IsDashPosition(i) ? text[i] == '-' : HexDigitValue(text[i]) >= 0;
  }
  if (!valid) OSTREL_UTIL_THROW_ERROR_CODE(winsys::ERROR_INVALID_PARAMETER);
}

std::string Format(const GUID& guid, bool upperCase, bool dashed) {
  std::string text = HexEncodeBuffer(guid.data, GUID::SIZE);
  if (upperCase) text = StringToUpper(text.c_str());
  if (dashed) {
    // In increasing order, so that each position counts the dashes before it.
    for (const std::size_t position : DASH_POSITIONS) text.insert(position, 1, '-');
  }
  return text;
}

}  // namespace

GUID GUID::FromRandom() {
  GUID guid;
  if (RandomSource::Instance().GetIdentifierBytes(guid.data, SIZE) != SIZE) {
    OSTREL_UTIL_THROW_MESSAGE("Unable to get %zu random bytes for guid.", SIZE);
  }
  return guid;
}

GUID GUID::FromBuffer(const void* buffer, std::size_t length) {
  MD5 md5;
  Hash::Digest digest;
  // The result depends on the content alone, so equal buffers give equal GUIDs.
  md5.FromBuffer(buffer, length, MD5::DIGEST_SIZE, digest);
  GUID guid;
  std::memcpy(guid.data, digest.data(), SIZE);
  return guid;
}

GUID GUID::FromString(const std::string& text, bool dashed) {
  GUID guid;
  // Empty text is accepted in either form and gives all 0xFF bytes, before the length check could
  // refuse it.
  if (text.empty()) {
    std::memset(guid.data, 0xFF, SIZE);
    return guid;
  }
  VerifyGUID(text, dashed);
  std::string digits = text;
  if (dashed) digits.erase(std::remove(digits.begin(), digits.end(), '-'), digits.end());
  HexDecodeBuffer(digits, guid.data);
  return guid;
}

std::string GUID::ToString(bool upperCase) const { return Format(*this, upperCase, false); }

std::string GUID::ToDashedString(bool upperCase) const { return Format(*this, upperCase, true); }

Serializer& operator<<(Serializer& serializer, const GUID& guid) {
  serializer.WriteExact(guid.data, GUID::SIZE, "Write (guid.data, %zu) != %zu");
  return serializer;
}

Serializer& operator>>(Serializer& serializer, GUID& guid) {
  serializer.ReadExact(guid.data, GUID::SIZE, "Read (guid.data, %zu) != %zu");
  return serializer;
}

}  // namespace util
}  // namespace ostrel
