/*
 * Converts hexadecimal text of either case to raw bytes, two digits per byte. An odd length or a
 * foreign character throws, so callers must be ready to catch; empty text gives empty bytes.
 */
#include "vexo/pipeline/hex_decode.h"

#include <stdexcept>

namespace vexo::pipeline {

namespace {

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  throw std::runtime_error("not a hexadecimal digit!");
}

}  // namespace

std::string hex_decode(const std::string& hex_string) {
  if (hex_string.size() % 2 != 0) throw std::runtime_error("hex_string has an odd number of digits!");
  std::string bytes(hex_string.size() / 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The first digit is the high half: "4f" gives 4 << 4 | 15 = 79.
    bytes[i] = static_cast<char>(digit_value(hex_string[2 * i]) << 4 | digit_value(hex_string[2 * i + 1]));
  }
  return bytes;
}

}  // namespace vexo::pipeline
