/*
 * Tests the HTTP side of the API, from the bytes of a request to replies and URLs: the parser, the
 * loopback check of the Host header, the content store, the standard replies and the server's
 * start and stop. The parser's tables are run with several piece sizes, since the result must not
 * depend on how reads divide the text. The server test binds a real loopback port and reads the
 * log to check what a failed call reports.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "FileTestUtil.h"
#include "LoggerTestUtil.h"
#include "free_port.h"
#include "vexo/api/content_store.h"
#include "vexo/api/http_request.h"
#include "vexo/api/http_server.h"
#include "vexo/util/digest.h"

namespace vexo::api {
namespace {

using ostrel::util::LoggerMgr;
using ostrel::util::test::GlobalSink;
using ostrel::util::test::TempFolder;  // its own machine root too
using result = http_request_parser::result;

// Feeds the text in pieces of the given size, as reads may split it.
result parse_in_pieces(const std::string& text, std::size_t piece, http_request& request) {
  http_request_parser parser;
  result last = result::incomplete;
  // One parser serves all the pieces, as it keeps its place between calls. The loop ends at the
  // first answer other than incomplete, so what follows is not fed. The piece must be above 0, or
  // the loop would not advance.
  for (std::size_t at = 0; at < text.size() && last == result::incomplete; at += piece) {
    const std::string chunk = text.substr(at, piece);
    std::size_t used = 0;
    last = parser.parse(request, chunk.data(), chunk.data() + chunk.size(), used);
  }
  return last;
}

TEST(http_request_parser, requests_in_any_split) {
  struct parse_case {
    const char* name;
    std::string text;
    result expected;
  };
  // The version cases sit on the edge of a signed 32-bit number: 2147483647 is accepted, and
  // 2147483648 is refused as major or minor. The parser is also strict on form: a bare line feed,
  // or a colon without a space after it, makes the request invalid.
  const parse_case cases[] = {
      {"simple", "GET /a/b.bin?x=1 HTTP/1.1\r\nHost: 127.0.0.1:9180\r\n\r\n", result::complete},
      {"continuation line", "GET / HTTP/1.0\r\nX-Long: one\r\n  two\r\n\r\n", result::complete},
      {"header block not ended", "GET / HTTP/1.0\r\nHost: x\r\n", result::incomplete},
      {"control byte in the method", std::string("G\x01T / HTTP/1.0\r\n\r\n"), result::invalid},
      {"version without digits", "GET / HTTP/x.y\r\n\r\n", result::invalid},
      {"not HTTP", "GET / FTP/1.0\r\n\r\n", result::invalid},
      {"continuation before any header", "GET / HTTP/1.0\r\n x\r\n\r\n", result::invalid},
      {"separator in a header name", "GET / HTTP/1.0\r\nBad(Name): x\r\n\r\n", result::invalid},
      {"no space after the colon", "GET / HTTP/1.0\r\nHost:x\r\n\r\n", result::invalid},
      {"bare line feed", "GET / HTTP/1.0\n\n", result::invalid},
      {"largest version", "GET / HTTP/2147483647.2147483647\r\n\r\n", result::complete},
      {"major version past 32 bits", "GET / HTTP/999999999999.1\r\n\r\n", result::invalid},
      {"major version one past 32 bits", "GET / HTTP/2147483648.1\r\n\r\n", result::invalid},
      {"minor version past 32 bits", "GET / HTTP/1.2147483648\r\n\r\n", result::invalid},
  };
  for (const parse_case& c : cases) {
    // Pieces of 1 put a break between a carriage return and its line feed; 1000 is longer than any
    // text here, so it arrives whole.
    for (std::size_t piece : {1u, 3u, 1000u}) {
      SCOPED_TRACE(std::string(c.name) + " in pieces of " + std::to_string(piece));
      http_request request;
      EXPECT_EQ(parse_in_pieces(c.text, piece, request), c.expected);
    }
  }
  http_request request;
  // The head takes 50 bytes, so with pieces of 2 the parser completes exactly at the blank line
  // and the body is never fed.
  ASSERT_EQ(parse_in_pieces("POST /x%2Fy?q HTTP/12.34\r\nA: 1\r\nB: two\r\n words\r\n\r\nbody", 2, request),
            result::complete);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.uri, "/x%2Fy?q");
  EXPECT_EQ(request.version_major, 12);
  EXPECT_EQ(request.version_minor, 34);
  ASSERT_EQ(request.headers.size(), 2u);
  // A continuation line loses its leading space and is joined with nothing between, so "two" and
  // "words" become one word.
  EXPECT_EQ(request.headers[1].value, "twowords");
}

// The head is bounded in bytes (request line and headers together) and in headers; the bytes
// after the head are not counted.
TEST(http_request_parser, the_head_is_bounded) {
  const std::string line = "GET / HTTP/1.0\r\n";
  const auto headers = [](std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += "a: \r\n";
    return text;
  };
  struct bound_case {
    const char* name;
    std::string text;
    result expected;
  };
  // The first line is 16 bytes, and the 7 taken off are "X: " and the two line ends after the
  // value: 16 + 3 + 977 + 4 is exactly 1000, the bound. The header cases stay far below it (11
  // headers of 5 bytes make a head of 73), so there it is the count that refuses.
  const bound_case cases[] = {
      {"head of the largest size", line + "X: " + std::string(1000 - line.size() - 7, 'v') + "\r\n\r\n",
       result::complete},
      {"head one byte larger", line + "X: " + std::string(1001 - line.size() - 7, 'v') + "\r\n\r\n",
       result::too_large},
      {"endless header value", line + "X: " + std::string(100000, 'v'), result::too_large},
      {"endless request line", "GET /" + std::string(100000, 'a'), result::too_large},
      {"endless method", std::string(100000, 'G'), result::too_large},
      {"as many headers as allowed", line + headers(10) + "\r\n", result::complete},
      {"one header too many", line + headers(11) + "\r\n", result::too_large},
      {"a body after the head", line + "\r\n" + std::string(100000, 'b'), result::complete},
  };
  for (const bound_case& c : cases) {
    // With pieces of 1 the bounds must hold across calls; with 8192 a head past the bound arrives
    // in one call and must be refused within it.
    for (std::size_t piece : {1u, 8192u}) {
      SCOPED_TRACE(std::string(c.name) + " in pieces of " + std::to_string(piece));
      http_request request;
      http_request_parser parser(1000, 10);
      result last = result::incomplete;
      for (std::size_t at = 0; at < c.text.size() && last == result::incomplete; at += piece) {
        std::size_t used = 0;
        last = parser.parse(request, c.text.data() + at, c.text.data() + std::min(c.text.size(), at + piece), used);
      }
      EXPECT_EQ(last, c.expected);
      // The header that breaks the bound of 10 may already be in the list when the parser refuses,
      // but none after it.
      EXPECT_LE(request.headers.size(), 11u);
    }
  }
}

TEST(http_request_parser, host_must_name_this_loopback_server) {
  // Name and port must both match, the name in any letter case. A host without a port is refused,
  // and so is a longer name that merely begins with 127.0.0.1.
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1:9180", true}, {"localhost:9180", true}, {"LocalHost:9180", true},
      {"127.0.0.1", false},     {"localhost", false},     {"127.0.0.1:9181", false},
      {"evil.example:9180", false}, {"127.0.0.1.evil.example:9180", false}, {":9180", false},
  };
  for (const auto& [host, admitted] : cases) {
    SCOPED_TRACE(host);
    http_request request;
    request.headers = {{"host", host}};
    EXPECT_EQ(is_loopback_host(request, 9180), admitted);
  }
  EXPECT_FALSE(is_loopback_host(http_request(), 9180));
}

TEST(content_store, serves_registered_keys_only) {
  TempFolder folder;
  const std::string json_file = folder.Path() + "/x.json";
  const std::string jpg_file = folder.Path() + "/x.JPG";
  ostrel::util::test::WriteBytes(json_file, "{}");
  ostrel::util::test::WriteBytes(jpg_file, "jpg");

  content_store store;
  EXPECT_EQ(store.add_content("a/b.json", json_file), "/a/b.json");
  store.add_content("photo", jpg_file);
  // Registered before its file exists: adding content does not need the file, which is looked for
  // when a request comes.
  store.add_content("later", folder.Path() + "/later.bin");
  store.add_content_data("d", "data", "text/plain", true);
  const std::string hashed = store.add_hashed_content("abc", "video/mp4");
  EXPECT_EQ(hashed, "/" + util::sha256_hex("abc") + ".mp4");
  // The URL is the digest of the content plus an extension taken from the content type, so the
  // same bytes under another type get a second URL, while adding the same pair again gives the
  // first one back.
  EXPECT_EQ(store.add_hashed_content("abc", "text/json"), "/" + util::sha256_hex("abc") + ".json");
  EXPECT_EQ(store.add_hashed_content("abc", "video/mp4"), hashed);

  const auto get = [&store](const std::string& uri) {
    http_request request;
    request.uri = uri;
    return store.handle_request(request);
  };
  // The query is left out of the lookup, so this finds a/b.json.
  const http_reply json = get("/a/b.json?x=1");
  EXPECT_EQ(json.wire(), "HTTP/1.0 200 OK\r\nContent-Length: 2\r\nContent-Type: text/json\r\n"
                         "Access-Control-Allow-Origin: *\r\n\r\n{}");
  EXPECT_EQ(get("/photo").headers.at(1).value, "application/octet-stream");
  EXPECT_EQ(get("/d").wire(), "HTTP/1.0 200 OK\r\nContent-Length: 4\r\nContent-Type: text/plain\r\n"
                              "Access-Control-Allow-Origin: *\r\nCache-Control: no-cache\r\n\r\ndata");
  EXPECT_EQ(get(hashed).content, "abc");
  // Keys match exactly: escapes are not decoded, letter case counts and the leading slash is
  // required. "/later" is registered, but its file is not there yet.
  for (const char* missing : {"/a%2Fb.json", "/A/B.JSON", "/later", "/", "a/b.json"}) {
    SCOPED_TRACE(missing);
    const http_reply reply = get(missing);
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.headers.at(0).value, "85");
  }
  // A file created after its registration is served; a deleted one is not.
  ostrel::util::test::WriteBytes(folder.Path() + "/later.bin", "now");
  EXPECT_EQ(get("/later").content, "now");
  // This file was served above, so a 404 now shows that no copy of it was kept.
  ASSERT_EQ(unlink(json_file.c_str()), 0);
  EXPECT_EQ(get("/a/b.json").status, 404);

  EXPECT_TRUE(store.has_content("/d"));
  EXPECT_FALSE(store.has_content(""));
  EXPECT_FALSE(store.has_content("/nothing"));
}

TEST(http_reply, standard_replies) {
  // The lengths are those of the HTML bodies. 503 has the length of 500 because it is answered
  // with the 500 reply, as the status line checked below shows.
  const std::pair<std::int32_t, const char*> cases[] = {{400, "89"}, {401, "91"}, {404, "85"}, {431, "129"},
                                                        {500, "109"}, {503, "109"}};
  for (const auto& [status, length] : cases) {
    const http_reply reply = http_reply::make_standard_reply(status);
    EXPECT_EQ(reply.headers.size(), 2u);
    EXPECT_EQ(reply.headers[0].value, length);
    EXPECT_EQ(reply.headers[1].value, "text/html");
  }
  EXPECT_EQ(http_reply::make_standard_reply(503).head().substr(0, 36), "HTTP/1.0 500 Internal Server Error\r\n");
}

TEST(http_server, urls_follow_the_bound_port) {
  // The range from 1 to 0 holds no port, so start must fail without touching the network, and the
  // port stays 0.
  http_server server(1, 0);
  server.add_content("a/b.bin", "/nonexistent");
  {
    GlobalSink log("api");
    server.start();
    EXPECT_EQ(server.port(), 0);
    EXPECT_EQ(server.get_proper_url("/a/b.bin"), "");
    const auto written = log.Written();
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0].message, "Webserver could not be started on any port.\n");
    EXPECT_EQ(written[1].message,
              "Attempting to use http_server::get_proper_url() before the http_server is started.\n");
  }
  const std::uint16_t port = test::free_port();
  // A range of one port makes the URL predictable. The port was released before this bind, so
  // another process could still take it, and the assertion on port() would then stop the test.
  http_server running(port, port);
  running.add_content("a/b.bin", "/nonexistent");
  running.start();
  ASSERT_EQ(running.port(), port);
  // The URL needs the key to be registered, not its file to exist. A full URL comes back
  // unchanged, even with another port and an unknown path.
  EXPECT_EQ(running.get_proper_url("/a/b.bin"), "http://127.0.0.1:" + std::to_string(port) + "/a/b.bin");
  EXPECT_EQ(running.get_proper_url("http://127.0.0.1:1/other"), "http://127.0.0.1:1/other");
  {
    GlobalSink log("api");
    EXPECT_EQ(running.get_proper_url("/missing"), "");
    EXPECT_EQ(running.get_proper_url(""), "");
    const auto written = log.Written();
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0].message, "Content for path (/missing) is missing.\n");
    EXPECT_EQ(written[1].message, "Empty path given to http_server::get_proper_url()\n");
  }
  running.stop();
  EXPECT_EQ(running.port(), 0);
}

}  // namespace
}  // namespace vexo::api
