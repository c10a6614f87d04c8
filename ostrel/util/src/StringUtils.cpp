/*
 * Converts between C strings and numbers, encodes and decodes hex, and offers small text helpers
 * such as trimming, joining and hashing. The integer stringTo functions report through end where
 * parsing stopped; those of 32 bits or fewer pass through ParseLong32 or ParseULong32, which act
 * as if long had 32 bits whatever its real width. The numeric Tostring functions end in
 * FormatStringHelper, which measures the text before printing it. A null input to the parsers or
 * hex functions throws an invalid-parameter error, while the trimming and case functions take null
 * as an empty string.
 */
#include "ostrel/util/StringUtils.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <strings.h>

#include "Hex.h"
#include "NumberText.h"
#include "UTF8.h"
#include "ostrel/util/Exception.h"

namespace ostrel {
namespace util {
namespace {

// Throws 87 with its text from the calling site when the condition holds.
#define OSTREL_UTIL_CHECK_PARAMETER(invalid) \
  if (invalid) OSTREL_UTIL_THROW_ERROR_CODE(winsys::ERROR_INVALID_PARAMETER)

// The cast matters: isspace is undefined for negative values other than EOF, and a byte above 0x7F
// is negative where char is signed.
bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

void StoreEnd(char** end, char* stop) {
  if (end != nullptr) *end = stop;
}

// The C parsers with a base they do not support convert nothing: 0, stopping at the start.
// (glibc would leave the end unset.)
bool IsValidBase(int base) { return base == 0 || (base >= 2 && base <= 36); }

long long ParseLongLong(const char* value, char** end, int base) {
  if (!IsValidBase(base)) {
    StoreEnd(end, const_cast<char*>(value));
    return 0;
  }
  return std::strtoll(value, end, base);
}

unsigned long long ParseULongLong(const char* value, char** end, int base) {
  if (!IsValidBase(base)) {
    StoreEnd(end, const_cast<char*>(value));
    return 0;
  }
  return std::strtoull(value, end, base);
}

// strtol of a 32-bit long: the 64-bit result saturated to the 32-bit range.
i32 ParseLong32(const char* value, char** end, int base) {
  char* stop = nullptr;
  errno = 0;
  long long result = ParseLongLong(value, &stop, base);
  // "3000000000" parses in 64 bits and is then cut to 2147483647. A value past 64 bits is
  // saturated by strtoll first and lands in the same branches.
  if (result > std::numeric_limits<i32>::max()) {
    result = std::numeric_limits<i32>::max();
    errno = ERANGE;
  } else if (result < std::numeric_limits<i32>::min()) {
    result = std::numeric_limits<i32>::min();
    errno = ERANGE;
  }
  StoreEnd(end, stop);
  return static_cast<i32>(result);
}

// strtoul of a 32-bit unsigned long: a magnitude past 32 bits saturates to the maximum even
// after a minus sign; otherwise a minus sign negates in 32 bits ("-1" gives 4294967295).
ui32 ParseULong32(const char* value, char** end, int base) {
  char* stop = nullptr;
  // strtoull sets errno on overflow but never clears it, so a stale ERANGE would make the test
  // below saturate a good number.
  errno = 0;
  const unsigned long long result = ParseULongLong(value, &stop, base);
  StoreEnd(end, stop);
  if (stop == value) return 0;
  const char* sign = value;
  while (IsSpace(*sign)) ++sign;
  // For "-2" strtoull returns 2^64 - 2, the subtraction restores 2, and the last line gives
  // 4294967294. For "-5000000000" the magnitude exceeds 32 bits, so the result is 4294967295.
  const bool negative = *sign == '-';
  // strtoull already negated a minus; undo that to see the magnitude.
  const unsigned long long magnitude = negative ? 0ull - result : result;
  if (errno == ERANGE || magnitude > std::numeric_limits<ui32>::max()) {
    errno = ERANGE;
    return std::numeric_limits<ui32>::max();
  }
  const ui32 narrow = static_cast<ui32>(magnitude);
  return negative ? 0u - narrow : narrow;
}

// The value goes through C varargs, so callers widen or cast it to the type their format names; a
// mismatch is undefined behaviour.
template <typename T>
std::string FormatValue(const char* format, T value) {
  return FormatString(format, value);
}

// Two digits make one byte, so odd lengths are refused. Returns the decoded byte count.
std::size_t CheckHexText(const char* hexBuffer, std::size_t length) {
  OSTREL_UTIL_CHECK_PARAMETER(hexBuffer == nullptr || length == 0 || length % 2 != 0);
  return length / 2;
}

}  // namespace

void CopyString(char* destination, std::size_t destinationLength, const char* source) {
  OSTREL_UTIL_CHECK_PARAMETER(destination == nullptr || destinationLength == 0 ||
                              source == nullptr);
  // One place is kept for the terminator, so longer text is cut: a destination of 4 and "abcdef"
  // give "abc". The memcpy requires that the two buffers do not overlap.
  const std::size_t count = strnlen(source, destinationLength - 1);
  std::memcpy(destination, source, count);
  destination[count] = '\0';
}

std::string FormatString(const char* format, ...) {
  va_list argptr;
  va_start(argptr, format);
  // va_end is skipped only when this throws, where it is a no-op on the supported ABIs.
  std::string result = FormatStringHelper(format, argptr);
  va_end(argptr);
  return result;
}

std::string FormatStringHelper(const char* format, va_list argptr) {
  OSTREL_UTIL_CHECK_PARAMETER(format == nullptr);
  // vsnprintf uses up its va_list, so the measuring pass works on a copy and the printing pass
  // still has the original.
  va_list counting;
  va_copy(counting, argptr);
  const int length = std::vsnprintf(nullptr, 0, format, counting);
  va_end(counting);
  // Covers an encoding error, reported as a negative length, as well as text that is simply empty.
  if (length <= 0) return {};
  std::string result(static_cast<std::size_t>(length) + 1, '\0');
  std::vsnprintf(&result[0], result.size(), format, argptr);
  result.resize(static_cast<std::size_t>(length));
  return result;
}

bool stringTobool(const char* value, char** end) {
  OSTREL_UTIL_CHECK_PARAMETER(value == nullptr);
  while (IsSpace(*value)) ++value;
  char* stop = const_cast<char*>(value);
  bool result = false;
  // Only the prefix is compared, and case counts: "true1" gives true with end at "1". Text that is
  // neither word gives false with end at the first non-space character.
  if (std::strncmp(value, "true", 4) == 0) {
    result = true;
    stop += 4;
  } else if (std::strncmp(value, "false", 5) == 0) {
    stop += 5;
  }
  StoreEnd(end, stop);
  return result;
}

i8 stringToi8(const char* value, char** end, i32 base) {
  OSTREL_UTIL_CHECK_PARAMETER(value == nullptr);
  // Saturation applies at 32 bits; the cast then keeps the low 8 bits, so "300" gives 44. The
  // other 8-bit and 16-bit parsers narrow in the same way.
  return static_cast<i8>(ParseLong32(value, end, base));
}

i16 stringToi16(const char* value, char** end, i32 base) {
  OSTREL_UTIL_CHECK_PARAMETER(value == nullptr);
  return static_cast<i16>(ParseLong32(value, end, base));
}

i32 stringToi32(const char* value, char** end, i32 base) {
  OSTREL_UTIL_CHECK_PARAMETER(value == nullptr);
  return ParseLong32(value, end, base);
}

i64 stringToi64(const char* value, char** end, i32 base) {
  OSTREL_UTIL_CHECK_PARAMETER(value == nullptr);
  return static_cast<i64>(ParseLongLong(value, end, base));
}

ui8 stringToui8(const char* value, char** end, i32 base) {
  OSTREL_UTIL_CHECK_PARAMETER(value == nullptr);
  return static_cast<ui8>(ParseULong32(value, end, base));
}

ui16 stringToui16(const char* value, char** end, i32 base) {
  OSTREL_UTIL_CHECK_PARAMETER(value == nullptr);
  return static_cast<ui16>(ParseULong32(value, end, base));
}

ui32 stringToui32(const char* value, char** end, i32 base) {
  OSTREL_UTIL_CHECK_PARAMETER(value == nullptr);
  return ParseULong32(value, end, base);
}

ui64 stringToui64(const char* value, char** end, i32 base) {
  OSTREL_UTIL_CHECK_PARAMETER(value == nullptr);
  return static_cast<ui64>(ParseULongLong(value, end, base));
}

std::size_t stringTosize_t(const char* value, char** end, i32 base) {
  OSTREL_UTIL_CHECK_PARAMETER(value == nullptr);
  return static_cast<std::size_t>(ParseULongLong(value, end, base));
}

std::time_t stringTotime_t(const char* value, char** end) {
  OSTREL_UTIL_CHECK_PARAMETER(value == nullptr);
  return static_cast<std::time_t>(ParseLongLong(value, end, 10));
}

f32 stringTof32(const char* value, char** end) {
  OSTREL_UTIL_CHECK_PARAMETER(value == nullptr);
  return ParseF32(value, end);
}

f64 stringTof64(const char* value, char** end) {
  OSTREL_UTIL_CHECK_PARAMETER(value == nullptr);
  return std::strtod(value, end);
}

OSTREL_UTIL_ERROR_CODE stringToOSTREL_UTIL_ERROR_CODE(const char* value, char** end) {
  OSTREL_UTIL_CHECK_PARAMETER(value == nullptr);
  return static_cast<OSTREL_UTIL_ERROR_CODE>(ParseULong32(value, end, 10));
}

std::string boolTostring(bool value) { return value ? "true" : "false"; }

std::string i8Tostring(i8 value, const char* format) {
  return FormatValue(format, static_cast<i32>(value));
}

std::string i16Tostring(i16 value, const char* format) {
  return FormatValue(format, static_cast<i32>(value));
}

std::string i32Tostring(i32 value, const char* format) { return FormatValue(format, value); }

std::string ui8Tostring(ui8 value, const char* format) {
  return FormatValue(format, static_cast<ui32>(value));
}

std::string ui16Tostring(ui16 value, const char* format) {
  return FormatValue(format, static_cast<ui32>(value));
}

std::string ui32Tostring(ui32 value, const char* format) { return FormatValue(format, value); }

std::string i64Tostring(i64 value, const char* format) {
  // Cast to the type that the ll length modifier names, since i64 may be an alias of long.
  return FormatValue(format, static_cast<long long>(value));
}

std::string ui64Tostring(ui64 value, const char* format) {
  return FormatValue(format, static_cast<unsigned long long>(value));
}

std::string size_tTostring(std::size_t value, const char* format) {
  return FormatValue(format, value);
}

std::string f32Tostring(f32 value, const char* format) {
  return FormatValue(format, static_cast<double>(value));
}

std::string f64Tostring(f64 value, const char* format) { return FormatValue(format, value); }

std::string PointerTostring(const void* value) { return FormatString("%p", value); }

std::string OSTREL_UTIL_ERROR_CODETostring(OSTREL_UTIL_ERROR_CODE value) {
  return FormatString("%u", static_cast<ui32>(value));
}

std::string HexEncodeBuffer(const void* buffer, std::size_t length) {
  // Empty input is an error here, not an empty result, and the std::string overload inherits that.
  OSTREL_UTIL_CHECK_PARAMETER(buffer == nullptr || length == 0);
  std::string hex(2 * length, '\0');
  HexEncodeBuffer(buffer, length, &hex[0]);
  return hex;
}

// Writes exactly 2 * length characters and no terminator, the high half of each byte first: 0x3C
// uses digit 3, then digit 12.
std::size_t HexEncodeBuffer(const void* buffer, std::size_t length, char* hexBuffer) {
  OSTREL_UTIL_CHECK_PARAMETER(buffer == nullptr || length == 0 || hexBuffer == nullptr);
  const auto* bytes = static_cast<const ui8*>(buffer);
  for (std::size_t i = 0; i < length; ++i) {
    *hexBuffer++ = LowerHexDigits[bytes[i] >> 4];
    *hexBuffer++ = LowerHexDigits[bytes[i] & 0x0F];
  }
  return 2 * length;
}

std::string HexEncodeBuffer(const std::string& buffer) {
  return HexEncodeBuffer(buffer.data(), buffer.size());
}

std::size_t HexDecodeBuffer(const char* hexBuffer, std::size_t length, void* buffer) {
  const std::size_t count = CheckHexText(hexBuffer, length);
  OSTREL_UTIL_CHECK_PARAMETER(buffer == nullptr);
  auto* bytes = static_cast<ui8*>(buffer);
  for (std::size_t i = 0; i < count; ++i) {
    const int high = HexDigitValue(hexBuffer[2 * i]);
    const int low = HexDigitValue(hexBuffer[2 * i + 1]);
    // Bytes decoded before the bad pair are already in buffer when this throws.
    if (high < 0 || low < 0) OSTREL_UTIL_THROW_MESSAGE("hexBuffer is not a hex encoded buffer.");
    bytes[i] = static_cast<ui8>(high * 16 + low);
  }
  return count;
}

std::vector<ui8> HexDecodeBuffer(const char* hexBuffer, std::size_t length) {
  // Checked here as well because the vector is sized before the other overload gets to validate.
  std::vector<ui8> bytes(CheckHexText(hexBuffer, length));
  HexDecodeBuffer(hexBuffer, length, bytes.data());
  return bytes;
}

std::vector<ui8> HexDecodeBuffer(const std::string& hexBuffer) {
  return HexDecodeBuffer(hexBuffer.data(), hexBuffer.size());
}

std::size_t HexDecodeBuffer(const std::string& hexBuffer, void* buffer) {
  return HexDecodeBuffer(hexBuffer.data(), hexBuffer.size(), buffer);
}

std::string HexFormatBuffer(const void* buffer, std::size_t length) {
  OSTREL_UTIL_CHECK_PARAMETER(buffer == nullptr || length == 0);
  constexpr std::size_t ROW = 16;
  const auto* bytes = static_cast<const ui8*>(buffer);
  std::string dump;
  // An upper bound: a full row holds 3 * 16 characters of hex and blanks, 1 more blank, 16 text
  // characters and a newline, 66 in total. For 20 bytes, (20 + 15) / 16 = 2 rows reserve 132; the
  // short second row needs less.
  dump.reserve((length + ROW - 1) / ROW * (3 * ROW + 1 + ROW + 1));
  for (std::size_t row = 0; row < length; row += ROW) {
    const std::size_t count = std::min(ROW, length - row);
    for (std::size_t i = 0; i < count; ++i) {
      dump += LowerHexDigits[bytes[row + i] >> 4];
      dump += LowerHexDigits[bytes[row + i] & 0x0F];
      dump += ' ';
    }
    // One blank, then pad a short row so that the characters line up with full rows.
    dump.append(1 + 3 * (ROW - count), ' ');
    for (std::size_t i = 0; i < count; ++i) {
      const ui8 c = bytes[row + i];
      // Control bytes such as a newline become dots, so they cannot break up the rows.
      dump += std::isprint(c) ? static_cast<char>(c) : '.';
    }
    dump += '\n';
  }
  return dump;
}

std::string HexFormatBuffer(const std::string& buffer) {
  return HexFormatBuffer(buffer.data(), buffer.size());
}

// Returns null for valid text, otherwise a pointer to the start of the sequence that failed.
// utf8Length receives code points, not bytes, and is left alone on failure: the 3 bytes C3 A9 61
// count as 2.
const char* IsUTF8String(const char* utf8, std::size_t length, std::size_t* utf8Length) {
  OSTREL_UTIL_CHECK_PARAMETER(utf8 == nullptr || length == 0);
  const auto* text = reinterpret_cast<const unsigned char*>(utf8);
  std::size_t characters = 0;
  for (std::size_t i = 0; i < length; ++characters) {
    const DecodedUTF8 decoded = DecodeUTF8(text + i, length - i);
    // Stricter than the conversions: the non-characters U+FFFE and U+FFFF are refused too.
    if (!decoded.valid || decoded.codePoint == 0xFFFE || decoded.codePoint == 0xFFFF) {
      return utf8 + i;
    }
    i += decoded.length;
  }
  if (utf8Length != nullptr) *utf8Length = characters;
  return nullptr;
}

std::string TrimLeftSpaces(const char* str) {
  if (str == nullptr) return {};
  while (IsSpace(*str)) ++str;
  return str;
}

std::string TrimRightSpaces(const char* str) {
  if (str == nullptr) return {};
  std::size_t length = std::strlen(str);
  while (length > 0 && IsSpace(str[length - 1])) --length;
  return std::string(str, length);
}

// The temporary from TrimLeftSpaces lives until the full expression ends, so its c_str() stays
// valid during the outer call. Null has already become an empty string in the first step.
std::string TrimSpaces(const char* str) { return TrimRightSpaces(TrimLeftSpaces(str).c_str()); }

std::string StringToLower(const char* str) {
  std::string result = str != nullptr ? str : "";
  // Works byte by byte under the current C locale, so the length never changes; the cast avoids
  // negative arguments, as in IsSpace.
  for (char& c : result) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return result;
}

std::string StringToUpper(const char* str) {
  std::string result = str != nullptr ? str : "";
  for (char& c : result) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return result;
}

int StringCompareIgnoreCase(const char* str1, const char* str2, std::size_t count) {
  OSTREL_UTIL_CHECK_PARAMETER(str1 == nullptr || str2 == nullptr);
  return strncasecmp(str1, str2, count);
}

std::size_t HashString(const std::string& str, std::size_t modulus) {
  OSTREL_UTIL_CHECK_PARAMETER(modulus == 0);
  // The multiplication wraps modulo 2^64 and the remainder is taken only at the end. "a" gives
  // 5381 * 33 = 177573, XOR 97 = 177604, so a modulus of 1000 returns 604. An empty string returns
  // 5381 % modulus.
  ui64 hash = 5381;
  for (const char c : str) {
    // The byte as a signed char, sign-extended to 64 bits.
    hash = (hash * 33) ^ static_cast<ui64>(static_cast<i64>(static_cast<signed char>(c)));
  }
  return static_cast<std::size_t>(hash % modulus);
}

std::string JoinStrings(const std::vector<std::string>& strings, const std::string& separator) {
  std::string result;
  for (std::size_t i = 0; i < strings.size(); ++i) {
    // Empty strings still get their separators: "a", "" and "b" joined with "," give "a,,b".
    if (i > 0) result += separator;
    result += strings[i];
  }
  return result;
}

std::string GetLongestCommonPrefix(const std::vector<std::string>& strings) {
  // For an empty range minmax_element returns end iterators, which must not be dereferenced.
  if (strings.empty()) return {};
  // After sorting, the first and the last string differ the most.
  const auto [first, last] = std::minmax_element(strings.begin(), strings.end());
  // For "flow", "flag" and "flat" the extremes are "flag" and "flow", which share "fl"; a string
  // that sorts between them must share it too, so the others need no comparison.
  const std::size_t limit = std::min(first->size(), last->size());
  std::size_t length = 0;
  while (length < limit && (*first)[length] == (*last)[length]) ++length;
  return first->substr(0, length);
}

ui16 GetLevelColor(ui32 level) {
  switch (level) {
    case 1: return 4;  // Error: red
    case 2: return 6;  // Warning: yellow
    case 3: return 2;  // Info: green
    case 4: return 5;  // Debug: magenta
    // Level 0 and levels above 4 end here.
    default: return 7;  // white
  }
}

}  // namespace util
}  // namespace ostrel
