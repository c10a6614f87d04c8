#pragma once
// Digest strings: SHA-256 of bytes or of a file's contents as 64 lower-case hex digits, and a
// djb2-style 64-bit string hash in hex. Stateless: any thread.

#include <string>

#include <boost/filesystem/path.hpp>

namespace vexo::util {

std::string sha256_hex(const std::string& bytes);

// Empty when the file cannot be opened or read to its end.
std::string sha256_hex_file(boost::filesystem::path path);

// h = 5381; h = h * 33 ^ c for each byte c taken as a signed char; then h mod (2^64 - 1); in
// lower-case hex without leading zeros.
std::string djb2_hex(const std::string& bytes);

}  // namespace vexo::util
