/*
 * Runs the kit inside the test process against a loopback report server and judges it from two
 * sides: the requests the server recorded and the files left in the outbox folder under the case's
 * temporary root. A typical case takes settings(), changes the options it is about, calls init,
 * captures an event and flushes before it looks at the server, because a capture can return before
 * its report is sent. server_.answer() affects later requests, so it has to come before the
 * capture or start it is meant for. Cases that start a kit again on the same database folder check
 * what survives on disk: consent and unsent reports.
 */
#include "crashkit/kit.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "crashkit/dsn.h"
#include "test_support.h"

namespace crashkit {
namespace {

using namespace std::chrono_literals;
using test::event_of;
using test::names_in;
using test::WriteBytes;

// Decodes base64 by collecting six bits per character and emitting a byte once eight are there.
// For "TWFu", T is 19 and W is 22, so bits becomes 19 * 64 + 22 = 1238 with count 12; 1238 >> 4 =
// 77 gives "M" and four bits carry over.
std::string decoded_payload(const value& item) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string text = item["payload_base64"].get<std::string>();
  std::string out;
  // Bits already emitted are not cleared: the mask on output ignores them and further shifts push
  // them out of the unsigned value. count stays below 8 between characters, so at most 12 low bits
  // matter.
  unsigned bits = 0;
  int count = 0;
  for (char c : text) {
    const std::size_t digit = alphabet.find(c);
    if (digit == std::string::npos) continue;  // padding
    bits = (bits << 6) | static_cast<unsigned>(digit);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  // Bits left over at the end are dropped: "TQ==" yields one byte and four unused bits.
  return out;
}

// Keeps the order the items have in the envelope, which the attachment cases rely on when they
// index the result.
std::vector<value> items_of_type(const value& request, const std::string& type) {
  std::vector<value> found;
  for (const value& item : request["envelope"]["items"]) {
    if (item["header"]["type"] == type) found.push_back(item);
  }
  return found;
}

// A port on which nothing listens.
int closed_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  // Zero-initialised, so sin_port is 0, which makes bind() choose a free port; getsockname() then
  // reads back which one it was.
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  // The port is held in network byte order and must be converted before it goes into a DSN as
  // text.
  return ntohs(address.sin_port);
}

// The temporary root and the server come from the base fixture, so each case begins with an empty
// outbox and no recorded requests.
class KitTest : public test::report_test {
 protected:
  // Returns a fresh copy for each call, so a case can change its options without touching another
  // start. The database has to be root_/db because stored() counts the files in that folder's
  // outbox.
  options settings() const {
    options opts;
    opts.dsn = server_.dsn();
    opts.database_path = root_ / "db";
    opts.release = "app@1.0";
    opts.environment = "Production";
    opts.shutdown_timeout = 5s;
    opts.send_timeout = 5s;
    return opts;
  }
};

// The scope is filled partly before init and partly after it, and both parts must reach the event
// that is sent.
TEST_F(KitTest, SendsEventsWithTheScopeToTheEnvelopeEndpoint) {
  kit reporter;
  reporter.set_user(value{{"id", "machine"}, {"username", "hash"}});
  reporter.set_tag("coreCount", "8");
  // Set and removed again: the whole tags object is compared below, so a leftover "gone" would
  // fail the case.
  reporter.set_tag("gone", "x");
  reporter.remove_tag("gone");
  reporter.set_context("state", value{{"phase", 2}});
  ASSERT_EQ(reporter.init(settings()), status::ok);
  reporter.add_breadcrumb(new_breadcrumb("default", "Sentry started"));

  value event = new_message_event(level::warning, "sentry_singleton", "disk is slow");
  event["transaction"] = "pipeline";
  // Uses the same key as the scope's tag, "8" there and "ours" here, to show which one prevails.
  event["tags"] = value{{"coreCount", "ours"}};
  const std::string id = reporter.capture_event(event);
  EXPECT_EQ(id, event["event_id"]);
  ASSERT_TRUE(reporter.flush(10s));
  // A delivered report must also be gone from the outbox, or the next start would send it twice.
  EXPECT_EQ(stored(), 0u);

  const std::vector<value> delivered = server_.delivered();
  // An assertion rather than an expectation, because the next line indexes the list.
  ASSERT_EQ(delivered.size(), 1u);
  const value& request = delivered[0];
  EXPECT_EQ(request["path"], "/api/42/envelope/");
  EXPECT_EQ(request["content_type"], "application/x-sentry-envelope");
  EXPECT_EQ(request["auth"], dsn::parse(server_.dsn())->auth_header("crashkit/1.0.0"));
  EXPECT_EQ(request["envelope"]["header"]["event_id"], id);
  const value sent = event_of(request);
  EXPECT_EQ(sent["event_id"], id);
  EXPECT_EQ(sent["level"], "warning");
  EXPECT_EQ(sent["logger"], "sentry_singleton");
  EXPECT_EQ(sent["message"]["formatted"], "disk is slow");
  EXPECT_EQ(sent["transaction"], "pipeline");
  EXPECT_EQ(sent["release"], "app@1.0");
  EXPECT_EQ(sent["environment"], "Production");
  EXPECT_EQ(sent["user"], (value{{"id", "machine"}, {"username", "hash"}}));
  EXPECT_EQ(sent["tags"], (value{{"coreCount", "ours"}}));  // the event's own tag wins
  EXPECT_EQ(sent["contexts"]["state"], (value{{"phase", 2}}));
  ASSERT_EQ(sent["breadcrumbs"]["values"].size(), 1u);
  EXPECT_EQ(sent["breadcrumbs"]["values"][0]["message"], "Sentry started");
  EXPECT_EQ(sent["sdk"]["name"], "crashkit");
  EXPECT_EQ(reporter.close(), status::ok);
}

// Walks one running kit through the consent states. Without consent a capture must return an empty
// id and leave nothing on disk or at the server; with it the report must arrive.
TEST_F(KitTest, NothingIsWrittenOrSentWithoutConsent) {
  struct Step {
    const char* name;
    // The consent call to make before the capture; null leaves the state as init set it.
    void (kit::*act)();
    consent expected;
    bool delivered;
  };
  const Step steps[] = {
      {"consent not asked yet", nullptr, consent::unknown, false},
      {"given", &kit::give_consent, consent::given, true},
      {"revoked", &kit::revoke_consent, consent::revoked, false},
      {"given again", &kit::give_consent, consent::given, true},
      {"reset", &kit::reset_consent, consent::unknown, false},
  };
  options opts = settings();
  opts.require_user_consent = true;
  kit reporter;
  ASSERT_EQ(reporter.init(opts), status::ok);
  std::size_t expected_deliveries = 0;
  for (const Step& step : steps) {
    if (step.act != nullptr) (reporter.*step.act)();
    EXPECT_EQ(reporter.user_consent(), step.expected) << step.name;
    const std::string id = reporter.capture_event(new_event());
    EXPECT_EQ(id.empty(), !step.delivered) << step.name;
    // Adds up both places because sending may begin before flush is called. At "revoked" the sum
    // must stay at the 1 from the earlier step; at "given again" it must become 1 + 1 = 2.
    EXPECT_EQ(stored() + server_.requests().size(), expected_deliveries + (step.delivered ? 1 : 0))
        << step.name;
    if (step.delivered) {
      ++expected_deliveries;
      EXPECT_TRUE(reporter.flush(10s)) << step.name;
    }
    EXPECT_EQ(server_.delivered().size(), expected_deliveries) << step.name;
  }
  EXPECT_EQ(reporter.close(), status::ok);
}

// Three kits in turn share one database folder: the first gives consent and leaves a report
// unsent, the second finds that consent and revokes it, the third finds the revocation.
TEST_F(KitTest, ConsentIsKeptAcrossStartsAndRevokingDropsUnsentReports) {
  options opts = settings();
  opts.require_user_consent = true;
  // A 503 answer makes the send fail in a way that keeps the report, so there is something for the
  // revocation to drop.
  server_.answer(503);
  {
    kit reporter;
    ASSERT_EQ(reporter.init(opts), status::ok);
    reporter.give_consent();
    ASSERT_FALSE(reporter.capture_event(new_event()).empty());
    EXPECT_FALSE(reporter.flush(10s));
    EXPECT_EQ(stored(), 1u);
  }
  // A start with consent given sends what the last run left at once: with the service out of
  // reach the report stays unsent until the revocation, however the threads are scheduled.
  options unreachable = opts;
  unreachable.dsn =
      "http://0123456789abcdef0123456789abcdef@127.0.0.1:" + std::to_string(closed_port()) + "/42";
  {
    kit reporter;
    ASSERT_EQ(reporter.init(unreachable), status::ok);
    EXPECT_EQ(reporter.user_consent(), consent::given);
    reporter.revoke_consent();
    EXPECT_EQ(stored(), 0u);
  }
  // The server would now accept a report, so an empty delivered() shows that none was sent rather
  // than that one was refused.
  server_.answer(200);
  kit reporter;
  ASSERT_EQ(reporter.init(opts), status::ok);
  EXPECT_EQ(reporter.user_consent(), consent::revoked);
  EXPECT_TRUE(reporter.capture_event(new_event()).empty());
  // With nothing waiting, flush counts as successful.
  EXPECT_TRUE(reporter.flush(10s));
  EXPECT_EQ(stored(), 0u);
  EXPECT_TRUE(server_.delivered().empty());
}

TEST_F(KitTest, KeepsOnlyTheLastBreadcrumbs) {
  options opts = settings();
  // Three early and eight late breadcrumbs exceed the bound of 5, so the early ones and "late 0"
  // to "late 2" must fall out, oldest first.
  opts.max_breadcrumbs = 5;
  kit reporter;
  for (int i = 0; i < 3; ++i)
    reporter.add_breadcrumb(new_breadcrumb("default", "early " + std::to_string(i)));
  ASSERT_EQ(reporter.init(opts), status::ok);
  for (int i = 0; i < 8; ++i)
    reporter.add_breadcrumb(new_breadcrumb("default", "late " + std::to_string(i)));
  // Must be ignored without using up a place: if it took one, "late 3" would be missing from the
  // result.
  reporter.add_breadcrumb(value("not an object"));
  ASSERT_FALSE(reporter.capture_event(new_event()).empty());
  ASSERT_TRUE(reporter.flush(10s));
  const value sent = event_of(server_.delivered().at(0));
  std::vector<std::string> messages;
  for (const value& breadcrumb : sent["breadcrumbs"]["values"])
    messages.push_back(breadcrumb["message"]);
  EXPECT_EQ(messages, (std::vector<std::string>{"late 3", "late 4", "late 5", "late 6", "late 7"}));
}

TEST_F(KitTest, AttachesRegularFilesAsRawItems) {
  // Holds every byte value, including zero, so the payload must be carried by length and not as a
  // terminated string.
  std::string binary = "line one\nline two\n";
  for (int i = 0; i < 256; ++i) binary += static_cast<char>(i);
  WriteBytes(root_ / "settings.db", binary);
  WriteBytes(root_ / "current.json", "{\"build\":1}");
  WriteBytes(root_ / "secret", "private");
  // A link to a file the caller did not name must not be followed, or "private" would end up in
  // the report.
  ASSERT_EQ(symlink((root_ / "secret").c_str(), (root_ / "next.json").c_str()), 0);
  // No process writes to this pipe, so a plain blocking open for reading would hang the capture.
  ASSERT_EQ(mkfifo((root_ / "pipe").c_str(), 0600), 0);
  ASSERT_EQ(mkdir((root_ / "C").c_str(), 0700), 0);
  // The target of "C:\\installation.json": drive paths are looked up below the temporary root, in
  // a folder named after the drive letter.
  WriteBytes(root_ / "C/installation.json", "{}");

  options opts = settings();
  opts.attachments = {root_ / "settings.db", root_ / "missing.json"};
  kit reporter;
  ASSERT_EQ(reporter.init(opts), status::ok);
  ASSERT_FALSE(reporter
                   .capture_event(new_event(), {root_ / "current.json", root_ / "next.json",
                                                root_ / "pipe", "C:\\installation.json"})
                   .empty());
  ASSERT_TRUE(reporter.flush(10s));
  const std::vector<value> attachments = items_of_type(server_.delivered().at(0), "attachment");
  // Three of the six paths remain: the missing file, the link and the pipe are left out without
  // failing the capture. Files from the options come before those given with the event.
  ASSERT_EQ(attachments.size(), 3u);
  EXPECT_EQ(attachments[0]["header"]["filename"], "settings.db");
  EXPECT_EQ(decoded_payload(attachments[0]), binary);
  EXPECT_EQ(attachments[1]["header"]["filename"], "current.json");
  EXPECT_EQ(decoded_payload(attachments[1]), "{\"build\":1}");
  EXPECT_EQ(attachments[2]["header"]["filename"], "installation.json");
  EXPECT_EQ(attachments[2]["header"]["attachment_type"], "event.attachment");
}

TEST_F(KitTest, AnAttachmentTooLargeForAReportIsLeftOut) {
  const std::string huge = root_ / "huge.bin";
  // truncate() needs an existing file, so an empty one is created first.
  WriteBytes(huge, "");
  // 65 << 20 is 68157440 bytes. The oversized file is skipped alone: the event and the small file
  // after it must still be sent.
  ASSERT_EQ(truncate(huge.c_str(), 65 << 20), 0);  // sparse
  WriteBytes(root_ / "small.txt", "small");
  kit reporter;
  ASSERT_EQ(reporter.init(settings()), status::ok);
  ASSERT_FALSE(reporter.capture_event(new_event(), {huge, root_ / "small.txt"}).empty());
  ASSERT_TRUE(reporter.flush(10s));
  const std::vector<value> attachments = items_of_type(server_.delivered().at(0), "attachment");
  ASSERT_EQ(attachments.size(), 1u);
  EXPECT_EQ(attachments[0]["header"]["filename"], "small.txt");
}

TEST_F(KitTest, FailedSendsAreRetriedOnTheNextFlushAndRefusedOnesDropped) {
  kit reporter;
  ASSERT_EQ(reporter.init(settings()), status::ok);
  struct Case {
    int status;
    bool flushed;
    std::size_t kept;
  };
  // The rows build on each other, so their order matters: 500 keeps one report, 429 adds a second,
  // 200 sends both with its own, and 400 drops its report at once.
  const Case cases[] = {{500, false, 1}, {429, false, 2}, {200, true, 0}, {400, true, 0}};
  for (const Case& c : cases) {
    server_.answer(c.status);
    ASSERT_FALSE(reporter.capture_event(new_event()).empty());
    // True means that nothing is left waiting, not that the report was accepted, which is why the
    // 400 row expects it too.
    EXPECT_EQ(reporter.flush(10s), c.flushed) << c.status;
    EXPECT_EQ(stored(), c.kept) << c.status;
    if (c.status == 429) server_.answer(200);
  }
  // The 500 and 429 reports were kept and went with the 200 pass: three delivered in all.
  EXPECT_EQ(server_.delivered().size(), 3u);
}

TEST_F(KitTest, FlushAndCloseGiveUpOnASlowServerAndKeepTheReport) {
  // The 30 second delay is far longer than the 200 ms allowed to flush and to close, so both must
  // return while the answer is outstanding.
  server_.answer(200, 30);
  options opts = settings();
  opts.shutdown_timeout = 200ms;
  kit reporter;
  ASSERT_EQ(reporter.init(opts), status::ok);
  ASSERT_FALSE(reporter.capture_event(new_event()).empty());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(reporter.flush(200ms));
  EXPECT_EQ(reporter.close(), status::reports_unsent);
  // Far less than the server's delay: the send in progress was abandoned.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_EQ(stored(), 1u);

  server_.answer(200);
  // The same object can be started again after close; the kept report is sent with no new capture.
  ASSERT_EQ(reporter.init(settings()), status::ok);
  EXPECT_TRUE(reporter.flush(10s));
  EXPECT_EQ(stored(), 0u);
}

TEST_F(KitTest, ReportsWaitForAnUnreachableServiceUntilTheNextStart) {
  options unreachable = settings();
  unreachable.dsn =
      "http://0123456789abcdef0123456789abcdef@127.0.0.1:" + std::to_string(closed_port()) + "/42";
  {
    kit reporter;
    ASSERT_EQ(reporter.init(unreachable), status::ok);
    ASSERT_FALSE(reporter.capture_event(new_event()).empty());
    ASSERT_FALSE(reporter.capture_event(new_event()).empty());
    EXPECT_FALSE(reporter.flush(10s));
  }
  EXPECT_EQ(stored(), 2u);
  kit reporter;
  ASSERT_EQ(reporter.init(settings()), status::ok);
  // No flush here: the start alone must send what the previous kit left.
  ASSERT_TRUE(server_.wait_for_delivered(2));
  // Polled because a report's file may be removed a little after the server has recorded its
  // request.
  EXPECT_TRUE(test::wait_until([&] { return stored() == 0; }));
}

// One kit object goes through all the failing starts, so a failed init must also leave it fit for
// the successful one at the end.
TEST_F(KitTest, RefusesToStartOnUnusableOptionsAndLeavesNothingRunning) {
  WriteBytes(root_ / "not-a-handler", "#!/bin/sh\nexit 0\n");
  // Made executable so that it can be launched; it then exits at once with code 0 and no readiness
  // report, unlike the missing handler.
  chmod((root_ / "not-a-handler").c_str(), 0700);
  ASSERT_EQ(mkdir((root_ / "elsewhere").c_str(), 0700), 0);
  ASSERT_EQ(symlink((root_ / "elsewhere").c_str(), (root_ / "linked").c_str()), 0);
  struct Case {
    const char* name;
    std::function<void(options&)> change;
    status expected;
  };
  const Case cases[] = {
      {"empty DSN", [](options& o) { o.dsn.clear(); }, status::invalid_options},
      {"malformed DSN", [](options& o) { o.dsn = "https://host/42"; }, status::invalid_options},
      {"no database", [](options& o) { o.database_path.clear(); }, status::invalid_options},
      {"relative handler", [](options& o) { o.handler_path = "handler"; }, status::invalid_options},
      {"database through a link", [&](options& o) { o.database_path = root_ / "linked"; },
       status::database_failed},
      {"missing handler", [&](options& o) { o.handler_path = root_ / "missing"; },
       status::handler_failed},
      {"handler that never reports ready",
       [&](options& o) { o.handler_path = root_ / "not-a-handler"; }, status::handler_failed},
  };
  kit reporter;
  for (const Case& c : cases) {
    // Fresh options for each row keep the changes from adding up.
    options opts = settings();
    c.change(opts);
    EXPECT_EQ(reporter.init(opts), c.expected) << c.name;
    EXPECT_FALSE(reporter.running()) << c.name;
    EXPECT_EQ(reporter.handler_pid(), 0) << c.name;
    EXPECT_TRUE(reporter.capture_event(new_event()).empty()) << c.name;
  }
  // Being refused is not enough: nothing may have been created through the link before the
  // refusal.
  EXPECT_TRUE(names_in(root_ / "elsewhere").empty());
  EXPECT_EQ(reporter.init(settings()), status::ok);
  EXPECT_EQ(reporter.init(settings()), status::already_running);
}

TEST_F(KitTest, StartingAndStoppingOverAndOverEndsEachCrashHandler) {
  options opts = settings();
  opts.handler_path = test::built_program("crashkit_handler");
  kit reporter;
  EXPECT_EQ(reporter.close(), status::not_running);
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(reporter.init(opts), status::ok) << round;
    // Read before close, which resets the kit's value to 0, so the process can still be looked up
    // afterwards.
    const pid_t handler = reporter.handler_pid();
    ASSERT_GT(handler, 0) << round;
    EXPECT_TRUE(test::process_running(handler)) << round;
    ASSERT_FALSE(reporter.capture_event(new_event()).empty());
    // There is no flush in the round, so close itself must deliver the report before it stops;
    // three rounds give the three deliveries counted at the end.
    EXPECT_EQ(reporter.close(), status::ok) << round;
    EXPECT_FALSE(test::process_running(handler)) << round;
    EXPECT_EQ(reporter.handler_pid(), 0) << round;
    EXPECT_TRUE(reporter.capture_event(new_event()).empty()) << round;
  }
  EXPECT_EQ(server_.delivered().size(), 3u);
}

// Crash capture is held by one kit at a time in the process. A second kit is refused while it asks
// for a handler, and starts once its handler path is empty.
TEST_F(KitTest, OnlyOneKitCapturesCrashes) {
  options opts = settings();
  opts.handler_path = test::built_program("crashkit_handler");
  kit first;
  ASSERT_EQ(first.init(opts), status::ok);
  options other = opts;
  // A separate database, so the refusal cannot come from sharing a folder.
  other.database_path = root_ / "db2";
  kit second;
  EXPECT_EQ(second.init(other), status::crash_capture_busy);
  other.handler_path.clear();
  EXPECT_EQ(second.init(other), status::ok);
  EXPECT_EQ(first.close(), status::ok);
}

TEST_F(KitTest, LoggerHearsWhatHappensOnlyInDebugMode) {
  // Declared before the kit, so the list and its mutex outlive it and remain valid for any message
  // logged while it shuts down.
  std::vector<std::string> heard;
  std::mutex heard_mutex;
  options opts = settings();
  opts.log = [&](level, const std::string& message) {
    // The logger may be called from a thread of the kit as well as from the test's own.
    std::lock_guard<std::mutex> lock(heard_mutex);
    heard.push_back(message);
  };
  kit reporter;
  ASSERT_EQ(reporter.init(opts), status::ok);
  reporter.capture_event(new_event());
  reporter.flush(10s);
  reporter.close();
  EXPECT_TRUE(heard.empty());

  opts.debug = true;
  ASSERT_EQ(reporter.init(opts), status::ok);
  reporter.capture_event(new_event());
  reporter.flush(10s);
  reporter.close();
  std::lock_guard<std::mutex> lock(heard_mutex);
  EXPECT_FALSE(heard.empty());
  for (const std::string& message : heard) {
    // The DSN's key is this text twice over, so searching for one half also catches a key that was
    // cut short.
    EXPECT_EQ(message.find("0123456789abcdef"), std::string::npos) << message;  // no key
  }
}

}  // namespace
}  // namespace crashkit
