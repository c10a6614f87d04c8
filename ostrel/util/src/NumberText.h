#pragma once
// Numbers as text that reads back to the same value: the shortest digits that round-trip,
// integral values below 2^63 without exponent or point, "NaN", "Infinity" and "-Infinity"
// for the values that are not finite, and "-0.0" for negative zero (so that readers which
// take "-0" as an integer keep the sign); and the readers of such text, in the C locale.
// Private to the library; pure functions.

#include <string>

#include "ostrel/util/Types.h"

namespace ostrel {
namespace util {

std::string FormatRoundTrip(f64 value);
// The shortest digits that give back the same f32 (0.1f is "0.1").
std::string FormatRoundTrip(f32 value);

// strtod and strtof of the C locale: a process locale with a decimal comma must not change
// what the text says. An f32 is read in single precision: narrowing the double would round
// twice and miss the f32 that was written.
f64 ParseF64(const char* text, char** end);
f32 ParseF32(const char* text, char** end);

}  // namespace util
}  // namespace ostrel
