#pragma once
// Hexadecimal digits shared by the hex codecs, URL encoding, the JSON text and GUIDs:
// locale-independent, both letter cases read. Private to the library; no state, any thread.

namespace ostrel {
namespace util {

inline constexpr char LowerHexDigits[] = "0123456789abcdef";
inline constexpr char UpperHexDigits[] = "0123456789ABCDEF";

// The value of a hex digit (0-9, a-f, A-F), or -1 for any other byte (the NUL included).
inline int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace util
}  // namespace ostrel
