#pragma once
// Personal data out of report texts: secrets after a keyword, machine names in system lines,
// markup, Windows paths (each becomes "path#" and a stable hash), home folders on macOS and
// Linux, and e-mail addresses. The text is cut to max_scrub_bytes first: some expressions take
// time quadratic in a long run of word characters, and recursion depth grows with the text.
// Stateless: any thread.

#include <cstddef>
#include <string>
#include <utility>

namespace vexo::crash_reporting {

inline constexpr std::size_t max_scrub_bytes = 2 * 1024;
// Appended where a text was cut.
inline constexpr char scrub_cut_marker[] = "[...]";
// What every e-mail address becomes.
inline constexpr char scrubbed_email[] = "someone@example.invalid";

std::string scrub_pii(const std::string& text);

// 64-bit FNV-1a of the bytes in lower-case hex without leading zeros.
std::string fnv1a_hex(const std::string& bytes);

// The first "<major>.<minor>.<build>" in a version text as release "<major>.<minor>" and dist
// "<build>"; both empty without one.
std::pair<std::string, std::string> release_and_dist(const std::string& version);

}  // namespace vexo::crash_reporting
