#include "NumberText.h"

#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <cmath>

namespace ostrel {
namespace util {
namespace {

template <typename F>
std::string FormatFloat(F value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-Infinity" : "Infinity";
  if (value == 0 && std::signbit(value)) return "-0.0";
  // The shortest form may spell a huge integral value out in full; readers that parse
  // integral text as a 64-bit integer would clamp it, so those take the exponent form.
  char text[64];
  const std::to_chars_result result =
      std::fabs(value) >= static_cast<F>(9223372036854775808.0)
          ? std::to_chars(text, text + sizeof text, value, std::chars_format::scientific)
          : std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

locale_t CLocale() {
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return cLocale;
}

}  // namespace

std::string FormatRoundTrip(f64 value) { return FormatFloat(value); }

std::string FormatRoundTrip(f32 value) { return FormatFloat(value); }

f64 ParseF64(const char* text, char** end) { return strtod_l(text, end, CLocale()); }

f32 ParseF32(const char* text, char** end) { return strtof_l(text, end, CLocale()); }

}  // namespace util
}  // namespace ostrel
