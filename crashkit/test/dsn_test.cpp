#include "crashkit/dsn.h"

#include <gtest/gtest.h>

#include <string>

namespace crashkit {
namespace {

TEST(Dsn, ReadsEveryPartAndNamesTheEnvelopeEndpoint) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* key;
    const char* secret;
    const char* host;
    int port;
    const char* path;
    const char* project;
    const char* url;
  };
  const Case cases[] = {
      {"https://0123456789abcdef0123456789abcdef@reports.example.com/42", "https",
       "0123456789abcdef0123456789abcdef", "", "reports.example.com", 0, "", "42",
       "https://reports.example.com/api/42/envelope/"},
      {"http://key@127.0.0.1:9000/7", "http", "key", "", "127.0.0.1", 9000, "", "7",
       "http://127.0.0.1:9000/api/7/envelope/"},
      {"HTTPS://pub:sec@host/relay/v1/123/", "https", "pub", "sec", "host", 0, "/relay/v1", "123",
       "https://host/relay/v1/api/123/envelope/"},
      {"http://k@[::1]:8080/1", "http", "k", "", "[::1]", 8080, "", "1",
       "http://[::1]:8080/api/1/envelope/"},
  };
  for (const Case& c : cases) {
    std::string error;
    const std::optional<dsn> parsed = dsn::parse(c.text, &error);
    ASSERT_TRUE(parsed) << c.text << ": " << error;
    EXPECT_EQ(parsed->scheme(), c.scheme) << c.text;
    EXPECT_EQ(parsed->public_key(), c.key) << c.text;
    EXPECT_EQ(parsed->secret_key(), c.secret) << c.text;
    EXPECT_EQ(parsed->host(), c.host) << c.text;
    EXPECT_EQ(parsed->port(), c.port) << c.text;
    EXPECT_EQ(parsed->path(), c.path) << c.text;
    EXPECT_EQ(parsed->project_id(), c.project) << c.text;
    EXPECT_EQ(parsed->envelope_url(), c.url) << c.text;
    EXPECT_EQ(dsn::parse(parsed->to_string()), parsed) << c.text;
  }
}

TEST(Dsn, RefusesWhatIsNotADataSourceName) {
  const char* const cases[] = {
      "",
      "reports.example.com/42",  // no scheme
      "ftp://key@host/42",       // not HTTP
      "file:///etc/passwd",
      "https://host/42",       // no key
      "https://a@b@host/42",   // two keys
      "https://@host/42",      // empty key
      "https://key:@host/42",  // empty secret
      "https://ke-y@host/42",  // key not alphanumeric
      "https://key@/42",       // no host
      "https://key@-host/42",
      "https://key@ho_st/42",
      "https://key@host:0/42",  // port out of range
      "https://key@host:65536/42",
      "https://key@host:/42",
      "https://key@host:8o/42",
      "https://key@[::1/42",  // unclosed IPv6
      "https://key@[::1]x/42",
      "https://key@host",  // no project
      "https://key@host/",
      "https://key@host/abc",      // project not numeric
      "https://key@host/42?x=1",   // query
      "https://key@host/42#f",     // fragment
      "https://key@host/a%2F/42",  // escape
      "https://key@host/../42",    // dot segment
      "https://key@host//42",      // empty segment
      "https://key@host/42//",
      "https://key@host/a b/42",           // blank
      "https://key@host/42\r\nX-Evil: 1",  // header injection
      "https://key@h\xc3\xb6st/42",        // non-ASCII
      "https://key@host\\x/42",
  };
  for (const char* text : cases) {
    std::string error;
    EXPECT_FALSE(dsn::parse(text, &error)) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
  EXPECT_FALSE(dsn::parse("https://key@host/" + std::string(dsn::max_length, '1')));
}

TEST(Dsn, AuthHeaderCarriesVersionClientAndKeys) {
  EXPECT_EQ(dsn::parse("https://pub@host/1")->auth_header("crashkit/1.0.0"),
            "Sentry sentry_version=7, sentry_client=crashkit/1.0.0, sentry_key=pub");
  EXPECT_EQ(dsn::parse("https://pub:sec@host/1")->auth_header("c/2"),
            "Sentry sentry_version=7, sentry_client=c/2, sentry_key=pub, sentry_secret=sec");
}

}  // namespace
}  // namespace crashkit
