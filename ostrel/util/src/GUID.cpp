#include "ostrel/util/GUID.h"

#include "ostrel/util/Exception.h"
#include "ostrel/util/MD5.h"
#include "ostrel/util/RandomSource.h"
#include "ostrel/util/Serializer.h"

namespace ostrel {
namespace util {

namespace {

constexpr std::size_t PLAIN_LENGTH = 32;
constexpr std::size_t DASHED_LENGTH = 36;

bool IsDashPosition(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

// Locale-independent: only 0-9, a-f and A-F.
bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Throws 87 unless text is exactly the plain or the dashed form that was asked for.
void VerifyGUID(const std::string& text, bool dashed) {
  bool valid = text.size() == (dashed ? DASHED_LENGTH : PLAIN_LENGTH);
  for (std::size_t i = 0; valid && i < text.size(); ++i) {
    valid = dashed && IsDashPosition(i) ? text[i] == '-' : IsHexDigit(text[i]);
  }
  if (!valid) OSTREL_UTIL_THROW_ERROR_CODE(winsys::ERROR_INVALID_PARAMETER);
}

ui8 HexValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<ui8>(c - '0');
  return static_cast<ui8>((c | 0x20) - 'a' + 10);  // the lower-case letter's distance from 'a'
}

std::string Format(const GUID& guid, bool upperCase, bool dashed) {
  const char* digits = upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string text;
  text.reserve(dashed ? DASHED_LENGTH : PLAIN_LENGTH);
  for (std::size_t i = 0; i < GUID::SIZE; ++i) {
    if (dashed && (i == 4 || i == 6 || i == 8 || i == 10)) text += '-';
    text += digits[guid.data[i] >> 4];
    text += digits[guid.data[i] & 0xF];
  }
  return text;
}

}  // namespace

GUID GUID::FromRandom() {
  GUID guid;
  if (RandomSource::Instance().GetBytes(guid.data, SIZE) != SIZE) {
    OSTREL_UTIL_THROW_MESSAGE("Unable to get %zu random bytes for guid.", SIZE);
  }
  return guid;
}

GUID GUID::FromBuffer(const void* buffer, std::size_t length) {
  MD5 md5;
  Hash::Digest digest;
  md5.FromBuffer(buffer, length, MD5::DIGEST_SIZE, digest);
  GUID guid;
  std::memcpy(guid.data, digest.data(), SIZE);
  return guid;
}

GUID GUID::FromString(const std::string& text, bool dashed) {
  GUID guid;
  if (text.empty()) {
    std::memset(guid.data, 0xFF, SIZE);
    return guid;
  }
  VerifyGUID(text, dashed);
  std::size_t position = 0;
  for (std::size_t i = 0; i < SIZE; ++i) {
    if (dashed && IsDashPosition(position)) ++position;
    guid.data[i] = static_cast<ui8>(HexValue(text[position]) << 4 | HexValue(text[position + 1]));
    position += 2;
  }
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
