#pragma once
// Free functions that format, parse and inspect narrow (UTF-8) strings: printf-style formatting,
// typed number parsing and formatting, hexadecimal encoding and dumps, UTF-8 validation,
// trimming, case folding, a string hash, joining. They keep no state: any thread may call them.
// Pointer and length arguments are checked first: a null or zero one throws Exception 87.

#include <cstdarg>
#include <cstddef>
#include <ctime>
#include <string>
#include <vector>

#include "ostrel/util/Types.h"

namespace ostrel {
namespace util {

// Copies at most destinationLength - 1 bytes of source and always writes a terminating zero.
// 87 when destination or source is null or destinationLength is 0.
void CopyString(char* destination, std::size_t destinationLength, const char* source);

// printf-style formatting into a string; empty when the output is empty or formatting fails.
// 87 when format is null.
std::string FormatString(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string FormatStringHelper(const char* format, va_list argptr)
    __attribute__((format(printf, 1, 0)));

// Parsing. Each takes the text and an optional end that receives where parsing stopped; the
// integer parsers also take a base (callers pass 10; 16 and 0 accept a 0x prefix). They accept
// what the C parsers accept (leading white space, one sign, also for the unsigned ones, which
// negate) and never fail on malformed text: text without digits gives 0 with end at the start.
// Out-of-range values saturate as the parsers of a 32-bit long do (the i8..ui32 forms) or as the
// 64-bit parsers do, and are then truncated to the type: "300" gives the i8 44. stringTof32
// reads in single precision (strtof) in the C locale, so the shortest text of an f32 gives it
// back. 87 when value is null.
// "true" gives true and "false" false (exact lower case, after leading white space; end moves
// past the word); anything else gives false with end at the first non-blank character.
bool stringTobool(const char* value, char** end = nullptr);
i8 stringToi8(const char* value, char** end = nullptr, i32 base = 10);
i16 stringToi16(const char* value, char** end = nullptr, i32 base = 10);
i32 stringToi32(const char* value, char** end = nullptr, i32 base = 10);
i64 stringToi64(const char* value, char** end = nullptr, i32 base = 10);
ui8 stringToui8(const char* value, char** end = nullptr, i32 base = 10);
ui16 stringToui16(const char* value, char** end = nullptr, i32 base = 10);
ui32 stringToui32(const char* value, char** end = nullptr, i32 base = 10);
ui64 stringToui64(const char* value, char** end = nullptr, i32 base = 10);
std::size_t stringTosize_t(const char* value, char** end = nullptr, i32 base = 10);
std::time_t stringTotime_t(const char* value, char** end = nullptr);  // base 10
f32 stringTof32(const char* value, char** end = nullptr);
f64 stringTof64(const char* value, char** end = nullptr);
// Decimal, parsed as a 32-bit unsigned long and taken as signed: "4294967295" gives -1.
OSTREL_UTIL_ERROR_CODE stringToOSTREL_UTIL_ERROR_CODE(const char* value, char** end = nullptr);

// Formatting back: the value through a printf format that takes exactly one value of the given
// (widened) type. The defaults are the formats every caller uses.
std::string boolTostring(bool value);  // "true" or "false"
std::string i8Tostring(i8 value, const char* format = "%d") __attribute__((format(printf, 2, 0)));
std::string i16Tostring(i16 value, const char* format = "%d")
    __attribute__((format(printf, 2, 0)));
std::string i32Tostring(i32 value, const char* format = "%d")
    __attribute__((format(printf, 2, 0)));
std::string ui8Tostring(ui8 value, const char* format = "%u")
    __attribute__((format(printf, 2, 0)));
std::string ui16Tostring(ui16 value, const char* format = "%u")
    __attribute__((format(printf, 2, 0)));
std::string ui32Tostring(ui32 value, const char* format = "%u")
    __attribute__((format(printf, 2, 0)));
std::string i64Tostring(i64 value, const char* format = "%lld")  // value as long long
    __attribute__((format(printf, 2, 0)));
std::string ui64Tostring(ui64 value, const char* format = "%llu")  // as unsigned long long
    __attribute__((format(printf, 2, 0)));
std::string size_tTostring(std::size_t value, const char* format = "%zu")
    __attribute__((format(printf, 2, 0)));
std::string f32Tostring(f32 value, const char* format = "%f")  // value widened to double
    __attribute__((format(printf, 2, 0)));
std::string f64Tostring(f64 value, const char* format = "%g")
    __attribute__((format(printf, 2, 0)));
std::string PointerTostring(const void* value);  // "%p"
// The code's 32 bits as unsigned decimal: -1 gives "4294967295".
std::string OSTREL_UTIL_ERROR_CODETostring(OSTREL_UTIL_ERROR_CODE value);

// Hexadecimal, lower-case digits, high nibble first. 87 for a null pointer or a zero length
// (an empty string).
std::string HexEncodeBuffer(const void* buffer, std::size_t length);
// Writes 2 x length digits (no terminating zero) and returns 2 x length.
std::size_t HexEncodeBuffer(const void* buffer, std::size_t length, char* hexBuffer);
std::string HexEncodeBuffer(const std::string& buffer);

// Decodes length / 2 bytes (both digit cases accepted). 87 for a null pointer or a zero or odd
// length; a non-digit throws -1 "hexBuffer is not a hex encoded buffer." after the bytes before
// it were written.
std::size_t HexDecodeBuffer(const char* hexBuffer, std::size_t length, void* buffer);
std::vector<ui8> HexDecodeBuffer(const char* hexBuffer, std::size_t length);
std::vector<ui8> HexDecodeBuffer(const std::string& hexBuffer);
std::size_t HexDecodeBuffer(const std::string& hexBuffer, void* buffer);

// A dump in rows of 16 bytes: each byte as two digits and a blank, one more blank, then the
// bytes as characters ('.' for unprintable ones), a line end after every row. The character
// column of a last partial row lines up with the full rows. 87 for null or zero length.
std::string HexFormatBuffer(const void* buffer, std::size_t length);
std::string HexFormatBuffer(const std::string& buffer);

// Null when utf8[0, length) is valid UTF-8 (no over-long forms, surrogates, U+FFFE, U+FFFF or
// code points past U+10FFFF), and then the number of characters goes to utf8Length when given;
// otherwise the start of the first invalid sequence. 87 when utf8 is null or length is 0.
const char* IsUTF8String(const char* utf8, std::size_t length,
                         std::size_t* utf8Length = nullptr);

// Copies without leading, trailing or both kinds of white space (isspace); empty for null.
std::string TrimLeftSpaces(const char* str);
std::string TrimRightSpaces(const char* str);
std::string TrimSpaces(const char* str);

// Copies with every byte passed through tolower / toupper; empty for null.
std::string StringToLower(const char* str);
std::string StringToUpper(const char* str);

// Case-insensitive comparison of at most count bytes: negative, zero or positive.
// 87 when either string is null.
int StringCompareIgnoreCase(const char* str1, const char* str2,
                            std::size_t count = static_cast<std::size_t>(-1));

// djb2 with xor: 5381, then per byte (as a signed char) hash = hash * 33 ^ c in 64 bits; the
// result is hash % modulus. 87 when modulus is 0.
std::size_t HashString(const std::string& str, std::size_t modulus);

// The strings with separator between each two; empty for an empty list.
std::string JoinStrings(const std::vector<std::string>& strings, const std::string& separator);

// The longest prefix all strings share; empty for an empty list.
std::string GetLongestCommonPrefix(const std::vector<std::string>& strings);

// The console colour of a logger level: Error (1) red 4, Warning (2) yellow 6, Info (3)
// green 2, Debug (4) magenta 5, any other white 7.
ui16 GetLevelColor(ui32 level);

}  // namespace util
}  // namespace ostrel
