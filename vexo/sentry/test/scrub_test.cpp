/*
 * Pins the exact output of scrub_pii and release_and_dist with tables of inputs and expected
 * texts. The cases share no state and need no fixture or front. Rows that stay unchanged matter as
 * much as the others, since they mark where a pattern must not match.
 */
#include "vexo/sentry/scrub.h"

#include <gtest/gtest.h>

#include <string>

namespace vexo::crash_reporting {
namespace {

// A clip ends at the line break, so "next" survives. Equal paths get equal hashes, "C:\x" is too
// short to count as a path, and a home folder without a trailing slash gains one.
TEST(ScrubTest, PersonalDataLeavesTheText) {
  struct Case {
    const char* text;
    const char* scrubbed;
  };
  // Hashes of the paths from Python's own FNV-1a-64 arithmetic.
  const Case cases[] = {
      {"my Token=abc\nnext", "my [line clipped after 'Token']\nnext"},
      {"PASSWORD is hunter2; more", "[line clipped after 'PASSWORD']"},
      {"bad username anna\nok", "bad [line clipped after 'username']\nok"},
      {"open C:\\Program Files\\app\\x.dll, then retry", "open path#617ea9459dd4c1be, then retry"},
      {"C:\\xy, C:\\xy", "path#58a4635b35d505ff, path#58a4635b35d505ff"},
      {"C:\\x, then", "C:\\x, then"},
      // A token that completes an earlier drive is hashed again, as the text is searched anew.
      {"C:\\D:\\ab", "path#fe15e848649fefab#d98d5684ec2e9ffa"},
      {"share D:\\\\share\\a b\\c;", "share path#aedbbb1f1b5e49ca;"},
      {"a <b>word</b> b", "a <html_tag_removed>word<html_tag_removed> b"},
      {"at /Users/anna/Library", "at /Users/<name>/Library"},
      {"at /home/anna/.config/nimbra/x.json", "at /home/<name>/.config/nimbra/x.json"},
      {"at /home/anna", "at /home/<name>/"},
      {"mail anna.b@example.com now", "mail someone@example.invalid now"},
      {"Darwin Kernel Version 19 6 12:34:56.789 1.0 2.0 annas-mac rest",
       "Darwin Kernel Version 19 6 12:34:56.789 1.0 2.0 [machine-name] rest"},
      {"/var/lib/nimbra/current.json stays", "/var/lib/nimbra/current.json stays"},
      {"under /home/", "under /home/"},
      {"", ""},
  };
  // The input is printed on failure, which tells the rows apart.
  for (const Case& c : cases) EXPECT_EQ(scrub_pii(c.text), c.scrubbed) << c.text;
}

TEST(ScrubTest, LongTextsAreCutBeforeTheExpressionsSeeThem) {
  struct Case {
    std::string text;
    const char* name;
  };
  std::string many_paths;
  while (many_paths.size() < (1u << 20)) many_paths += "C:\\a\\b.dll, /home/anna/x ";
  // Each text is 1048576 bytes or slightly more, shaped to make a pattern scan far or match very
  // often.
  const Case cases[] = {
      {std::string(1u << 20, 'a'), "one long word"},
      {"password " + std::string(1u << 20, 'x'), "one long clipped line"},
      {many_paths, "many paths"},
      {std::string(1u << 20, '<'), "an open tag"},
  };
  for (const Case& c : cases) {
    // Five bytes such as "C:\xy" grow to 21, "path#" plus 16 hex digits, hence the doubled bound.
    const std::string scrubbed = scrub_pii(c.text);
    // Tokens may be longer than what they replace.
    EXPECT_LE(scrubbed.size(), 2 * max_scrub_bytes) << c.name;
  }
  EXPECT_EQ(scrub_pii(std::string(max_scrub_bytes + 1, 'a')),
            std::string(max_scrub_bytes, 'a') + scrub_cut_marker);
  // A cut never splits a character.
  const std::string accented = std::string(max_scrub_bytes - 1, 'a') + "\xc3\xa9";
  // The two-byte character straddles the limit, so the cut moves back one byte and drops it whole.
  EXPECT_EQ(scrub_pii(accented), std::string(max_scrub_bytes - 1, 'a') + scrub_cut_marker);
}

TEST(ScrubTest, ReleaseAndDistComeFromTheVersionText) {
  struct Case {
    const char* version;
    const char* release;
    const char* dist;
  };
  // The first two numbers form the release and the third the dist; text around them and a fourth
  // number are ignored. With fewer than three numbers both parts are empty.
  const Case cases[] = {
      {"2021.6.1234", "2021.6", "1234"},
      {"1.2", "", ""},
      {"release-10.20.30-beta", "10.20", "30"},
      {"", "", ""},
      {"4.5.6.7", "4.5", "6"},
  };
  for (const Case& c : cases) {
    const auto [release, dist] = release_and_dist(c.version);
    EXPECT_EQ(release, c.release) << c.version;
    EXPECT_EQ(dist, c.dist) << c.version;
  }
}

}  // namespace
}  // namespace vexo::crash_reporting
