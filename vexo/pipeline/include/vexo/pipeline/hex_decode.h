#pragma once
// Hexadecimal text of the update description (keys, IVs, tags, digests, signatures) as bytes:
// each pair of digits gives one byte, high half first, either case. Throws std::runtime_error
// "hex_string has an odd number of digits!" or "not a hexadecimal digit!". Stateless: any thread.

#include <string>

namespace vexo::pipeline {

std::string hex_decode(const std::string& hex_string);

}  // namespace vexo::pipeline
