#pragma once
// The fixed-width value types used throughout ostrel::util, and the type of error codes.
// Header only; no state.

#include <cstdint>

namespace ostrel {
namespace util {

using i8 = std::int8_t;
using ui8 = std::uint8_t;
using i16 = std::int16_t;
using ui16 = std::uint16_t;
using i32 = std::int32_t;
using ui32 = std::uint32_t;
using i64 = std::int64_t;
using ui64 = std::uint64_t;
using f32 = float;
using f64 = double;

static_assert(sizeof(f32) == 4 && sizeof(f64) == 8, "f32 and f64 must be IEEE single and double");

}  // namespace util
}  // namespace ostrel

// A system error code: a Windows code (87 invalid parameter, 8 out of memory...) or -1 when a
// failure has no system code. A macro so that it reads the same inside and outside the namespace.
#define OSTREL_UTIL_ERROR_CODE ::ostrel::util::i32
