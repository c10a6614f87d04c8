// The front against the kit and a real HTTP report service on the loopback address.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ostrel/util/SystemInfo.h"
#include "sentry_fixture.h"
#include "vexo/protocol/crash_reporting.pb.h"
#include "vexo/sentry/scrub.h"
#include "vexo/util/digest.h"

namespace vexo::crash_reporting {
namespace {

using namespace std::chrono_literals;
using crashkit::test::ReadBytes;
using crashkit::test::WriteBytes;
using test::children_named;
using test::event_of;
using test::value;

// The base fixture gives each case its own folders, report server and feature flags, and its
// destructor calls sentry::destroy, so no case has to take its front down.
class FrontTest : public test::sentry_test {};

// The messages of delivered events, exception or message events alike.
std::multiset<std::string> texts_of(const std::vector<value>& events) {
  // A multiset keeps duplicates, so comparing it with an expected set also catches an event
  // delivered twice, while the order of arrival does not matter.
  std::multiset<std::string> texts;
  for (const value& event : events) {
    // report_error puts its text in exception.value and simple_event in message.formatted. An
    // event with neither adds nothing. A crash event holds its exceptions in an exception.values
    // list instead, so it does not fit this helper.
    if (event.contains("exception")) texts.insert(event["exception"]["value"].get<std::string>());
    if (event.contains("message")) texts.insert(event["message"]["formatted"].get<std::string>());
  }
  return texts;
}

TEST_F(FrontTest, NothingLeavesTheMachineWithoutConsent) {
  sentry* front = make_front();
  sentry::report_error(level_fatal, "installer", "std::exception", "lost %d", 1);
  sentry::simple_event(level_error, "pipeline", "failed");
  sentry::breadcrumb(level_info, "test", "step");
  front->startup();  // no router: the status request fails and consent stays withdrawn
  front->on_opt_in_changed(false);
  EXPECT_FALSE(front->is_running());
  EXPECT_TRUE(children_named("crashkit_handler").empty());

  // With no report service configured even consent sends nothing.
  sentry_options no_dsn = options();
  no_dsn.dsn.clear();
  sentry* silent = make_front(no_dsn);
  silent->on_opt_in_changed(true);
  sentry::report_error(level_fatal, "installer", "std::exception", "lost");
  EXPECT_FALSE(silent->is_running());
  EXPECT_TRUE(children_named("crashkit_handler").empty());

  // Absence can only be checked after a pause: a request sent by mistake by either front gets this
  // long to reach the server.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(FrontTest, OptingInSendsWhatWasQueuedWithTheIdentity) {
  sentry* front = make_front();
  // The user name is empty until the front has started; the same call returns the digest once
  // consent is given.
  EXPECT_EQ(sentry::get_user_info().user_name(), "");
  // Fatal level keeps sampling out of the count, so the bound of the queue alone decides what is
  // lost: eleven go in, "failure 1" falls out and 2 to 11 remain.
  for (int i = 1; i <= 11; ++i) {
    sentry::report_error(level_fatal, "settings", "std::exception", "failure %d", i);
  }
  // The id is set after the events were queued and still shows up in them below, so the user
  // record has to be filled in when an event is sent, not when it is reported.
  sentry::set_quorbin_id("q-1");
  front->on_opt_in_changed(true);
  ASSERT_TRUE(front->is_running());
  ASSERT_TRUE(server_.wait_for_delivered(10));
  // The wait above returns once ten have arrived; the extra pause lets a wrongly kept eleventh
  // show up before the exact count.
  std::this_thread::sleep_for(200ms);
  const std::vector<value> events = delivered_events();
  ASSERT_EQ(events.size(), 10u);  // the oldest of eleven was dropped
  std::multiset<std::string> expected;
  for (int i = 2; i <= 11; ++i) expected.insert("failure " + std::to_string(i));
  EXPECT_EQ(texts_of(events), expected);

  const value& event = events[0];
  EXPECT_EQ(event["exception"]["module"], "settings");
  EXPECT_EQ(event["exception"]["type"], "std::exception");
  // The fixture passes the version as "2021.6.1234"; the front splits it into release "2021.6" and
  // dist "1234".
  EXPECT_EQ(event["release"], "2021.6");
  EXPECT_EQ(event["dist"], "1234");
  EXPECT_EQ(event["environment"], "Production");
  const std::string name = ostrel::util::SystemInfo::Instance().GetUserName();
  const value& user = event["user"];
  EXPECT_EQ(user["id"], "machine-0001");
  EXPECT_EQ(user["quorbin_id"], "q-1");
  EXPECT_EQ(user["marns_id"], "");
  EXPECT_EQ(user["analytics_id"], "");
  // A keyed digest: neither the name nor its plain hash, which a dictionary would reverse.
  const std::string digest = user["username"].get<std::string>();
  EXPECT_EQ(digest.size(), 64u);
  EXPECT_NE(digest, util::sha256_hex(name));
  EXPECT_EQ(digest.find(name), std::string::npos);
  EXPECT_EQ(sentry::get_user_info().user_name(), digest);
  EXPECT_EQ(event["tags"]["coreCount"],
            std::to_string(ostrel::util::SystemInfo::Instance().GetCpuCount()));
  // The shift divides by 1048576, so a size of 8589934592 becomes "8192". Tags are compared as
  // text, hence to_string.
  EXPECT_EQ(event["tags"]["memoryMB"],
            std::to_string(ostrel::util::SystemInfo::Instance().GetMemorySize() >> 20));
  ASSERT_TRUE(event.contains("threads"));  // the stack of the reporting thread

  // The digest stays the same across starts of this installation.
  front->on_opt_in_changed(false);
  front->on_opt_in_changed(true);
  EXPECT_EQ(sentry::get_user_info().user_name(), digest);
}

TEST_F(FrontTest, OptInAndOutStartAndStopTheKitAndItsCrashHandler) {
  sentry* front = make_front();
  struct Step {
    bool opt_in;
    bool running;
  };
  // Each state is entered twice in a row to show that a repeated call changes nothing, and the
  // last step shows that a stopped kit can start again.
  const Step steps[] = {{true, true}, {true, true}, {false, false}, {false, false}, {true, true}};
  // Handler processes seen after the previous step. The second step compares its list with the
  // first one's; the last step follows an empty list, so its new process id is not compared with
  // the old one.
  std::vector<pid_t> before;
  for (const Step& step : steps) {
    front->on_opt_in_changed(step.opt_in);
    EXPECT_EQ(front->is_running(), step.running);
    const std::vector<pid_t> handlers = children_named("crashkit_handler");
    ASSERT_EQ(handlers.size(), step.running ? 1u : 0u);
    // A second opt-in keeps the handler that runs.
    if (step.running && !before.empty()) {
      EXPECT_EQ(handlers, before);
    }
    before = handlers;
  }

  // While opted out, events wait; they are not sent.
  front->on_opt_in_changed(false);
  sentry::report_error(level_fatal, "installer", "std::exception", "while out");
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(texts_of(delivered_events()).count("while out") == 0);
}

TEST_F(FrontTest, TheFeatureFlagKeepsTheKitStopped) {
  // The flag is set before the front exists and reaches it through the is_feature_enabled service,
  // which reads features_.
  features_.set("sentry_disabled", true);
  sentry* front = make_front();
  front->on_opt_in_changed(true);
  sentry::report_error(level_fatal, "installer", "std::exception", "lost");
  // Feedback is included because sampling never drops it, so its absence from the server can only
  // come from the flag.
  sentry::simple_event(level_info, "x", "User Feedback: %s", "hello");
  EXPECT_FALSE(front->is_running());
  EXPECT_TRUE(children_named("crashkit_handler").empty());
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(FrontTest, AFailedStartStaysStoppedAndKeepsTheQueue) {
  sentry_options blocked = options();
  blocked.data_dir = root_ / "blocked";
  // A plain file at the path of the data folder makes it impossible to create the folder there,
  // which forces the start to fail without touching the front's code.
  WriteBytes(blocked.data_dir.string(), "a file where the folder goes");
  sentry* front = make_front(blocked);
  sentry::report_error(level_fatal, "installer", "std::exception", "kept");
  front->on_opt_in_changed(true);
  EXPECT_FALSE(front->is_running());
  EXPECT_TRUE(children_named("crashkit_handler").empty());
  EXPECT_TRUE(server_.requests().empty());

  // With the obstacle gone the same front starts on the next opt-in. Exactly one "kept" must
  // arrive, so the failed attempt may neither lose the queued event nor send it twice.
  std::remove(blocked.data_dir.c_str());
  front->on_opt_in_changed(true);
  ASSERT_TRUE(front->is_running());
  ASSERT_TRUE(server_.wait_for_delivered(1));
  EXPECT_EQ(texts_of(delivered_events()), std::multiset<std::string>{"kept"});
}

TEST_F(FrontTest, EventsAreSampledByLevel) {
  test::hook_recorder hook;
  test::global_log log;
  sentry* front = make_front(hook.hook());
  front->on_opt_in_changed(true);
  // least and most are inclusive bounds. For warnings, 500 calls at 10 % give a mean of 50 and a
  // standard deviation of about 6.7, so 20 and 90 lie about 4.5 and 6 deviations away.
  struct Case {
    level_t level;
    int count;
    int least;
    int most;
  };
  // About 1 % of info, 10 % of warnings and errors, all fatal events, no debug events; the
  // bounds lie more than four standard deviations out.
  const Case cases[] = {
      {level_info, 1000, 1, 30},  {level_warning, 500, 20, 90}, {level_error, 500, 20, 90},
      {level_debug, 100, 0, 0},   {level_fatal, 50, 50, 50},    {7, 20, 0, 0},
  };
  // The level number goes into the text, so the counts below can be told apart by message alone.
  // The row with level 7 lies outside the named levels and must send nothing.
  for (const Case& c : cases) {
    for (int i = 0; i < c.count; ++i) sentry::simple_event(c.level, "sampling", "level %d", c.level);
  }
  // Feedback is never sampled out.
  for (int i = 0; i < 20; ++i) sentry::simple_event(level_info, "t", "User Feedback: %d", i);

  const std::multiset<std::string> sent = texts_of(hook.events());
  for (const Case& c : cases) {
    const int got = static_cast<int>(sent.count("level " + std::to_string(c.level)));
    EXPECT_GE(got, c.least) << c.level;
    EXPECT_LE(got, c.most) << c.level;
  }
  int feedback = 0;
  // rfind with position 0 only matches at the start of the text, which makes it a prefix test.
  for (const std::string& text : sent) feedback += text.rfind("User Feedback: ", 0) == 0 ? 1 : 0;
  EXPECT_EQ(feedback, 20);
  // contains compares whole messages, so the line break belongs to the expected text. The 0.100 is
  // the ten per cent share of warnings and errors.
  EXPECT_TRUE(log.contains("Sentry roll 1.000 > 0.100 - not sending.\n"));
  EXPECT_TRUE(server_.requests().empty());  // the hook stands in for the kit
}

TEST_F(FrontTest, ReportsCarryScrubbedTexts) {
  sentry* front = make_front();
  // Left before consent, so this crumb also shows that queued breadcrumbs are scrubbed and come
  // ahead of those added by the start.
  sentry::breadcrumb(level_warning, "files", "reading /home/anna/notes.txt");
  front->on_opt_in_changed(true);
  sentry::report_error(level_fatal, "installer", "std::runtime_error",
                       "cannot open C:\\Users\\anna\\x.dll for <b>anna@example.com</b>, token=%s",
                       "s3cret");
  ASSERT_TRUE(server_.wait_for_delivered(1));
  // Copied, not bound by reference: delivered_events returns a temporary vector that is gone after
  // this statement.
  const value event = delivered_events().at(0);
  // The path match runs on through " for" up to the tag, so those words are part of the hashed
  // text. The secret arrives through %s, so scrubbing has to follow formatting; the clip then
  // drops everything after "token".
  EXPECT_EQ(event["exception"]["value"],
            "cannot open path#" + fnv1a_hex("C:\\Users\\anna\\x.dll for") +
                " <html_tag_removed>someone@example.invalid<html_tag_removed>, "
                "[line clipped after 'token']");
  const value& crumbs = event["breadcrumbs"]["values"];
  // Only the first and last crumbs are pinned; others may lie between them.
  ASSERT_GE(crumbs.size(), 2u);
  EXPECT_EQ(crumbs[0]["message"], "reading /home/<name>/notes.txt");
  EXPECT_EQ(crumbs[0]["category"], "files");
  EXPECT_EQ(crumbs[0]["level"], "warning");
  EXPECT_EQ(crumbs[0]["type"], "default");
  EXPECT_EQ(crumbs.back()["message"], "Sentry started");
  EXPECT_EQ(crumbs.back()["category"], "sentry_singleton");
}

TEST_F(FrontTest, QueuedBreadcrumbsAreBounded) {
  sentry* front = make_front();
  for (int i = 0; i < 150; ++i) sentry::breadcrumb(level_info, "steps", "step %d", i);
  front->on_opt_in_changed(true);
  sentry::report_error(level_fatal, "installer", "std::exception", "with crumbs");
  ASSERT_TRUE(server_.wait_for_delivered(1));
  const value crumbs = delivered_events().at(0)["breadcrumbs"]["values"];
  // The crumb of the start itself counts towards the limit: 150 steps plus "Sentry started" make
  // 151, the oldest 51 go, and steps 51 to 149 fill the first 99 places.
  ASSERT_EQ(crumbs.size(), 100u);
  EXPECT_EQ(crumbs[0]["message"], "step 51");
  EXPECT_EQ(crumbs[98]["message"], "step 149");
  EXPECT_EQ(crumbs[99]["message"], "Sentry started");
}

TEST_F(FrontTest, ContextProvidersEnrichEveryEvent) {
  // Each provider fails or succeeds on its own: a null, an exception or a delay is recorded under
  // that provider's name, and the event still goes out with the other contexts.
  sentry* front = make_front();
  front->add_context_provider("nothing", [] { return nlohmann::json(); });
  front->add_context_provider("broken", []() -> nlohmann::json { throw std::runtime_error("boom"); });
  front->add_context_provider("numbers", [] {
    return nlohmann::json{{"big", 5000000000LL}, {"list", {1, "two", nullptr}}};
  });
  // The sleep outlasts the time the front grants a provider, so the entry becomes a timeout error
  // and the late value is not used.
  front->add_context_provider("slow", [] {
    std::this_thread::sleep_for(1500ms);
    return nlohmann::json{{"late", true}};
  });
  front->on_opt_in_changed(true);
  sentry::report_error(level_fatal, "installer", "std::exception", "with contexts");
  ASSERT_TRUE(server_.wait_for_delivered(1));
  const value contexts = delivered_events().at(0)["contexts"];
  EXPECT_EQ(contexts["nothing"], "unsupported type 'null': null");
  EXPECT_EQ(contexts["broken"], (value{{"error", "exception"}, {"what", "boom"}}));
  EXPECT_EQ(contexts["numbers"]["big"], 5000000000LL);  // whole, not cut to 32 bits
  EXPECT_EQ(contexts["numbers"]["list"], (value{1, "two", "unsupported type 'null': null"}));
  EXPECT_EQ(contexts["slow"], (value{{"error", "timeout"}}));
}

// Lays out the files that options() names. Of the four, settings.db and current.json are regular
// files, installation.json is a link and next.json is missing, so just two can be copied.
class AttachmentTest : public FrontTest {
 protected:
  AttachmentTest() {
    mkdir((root_ / "state").c_str(), 0755);
    mkdir((root_ / "settings").c_str(), 0755);
    WriteBytes(root_ / "settings/settings.db", "{\"k\": 1}");
    WriteBytes(root_ / "state/current.json", "{\"build\": 7}");
    // A link where a state file belongs is never followed.
    WriteBytes(root_ / "secret", "not for reports");
    symlink((root_ / "secret").c_str(), (root_ / "state/installation.json").c_str());
  }
  // The front finds this folder through TMPDIR, which the base fixture points at temp_.
  std::string folder() const { return temp_ + "/vexo_error_report"; }
};

TEST_F(AttachmentTest, TheUsersReportCarriesPrivateCopiesOfTheStateFiles) {
  sentry* front = make_front();
  // A link planted at a copy's name is replaced, not written through.
  mkdir(folder().c_str(), 0755);
  WriteBytes(root_ / "victim", "untouched");
  symlink((root_ / "victim").c_str(), (folder() + "/current.json").c_str());

  const std::vector<std::string> copies = front->prepare_error_report();
  // The order is checked too: settings first, then the state file. The missing next.json and the
  // linked installation.json are left out without an error.
  ASSERT_EQ(copies, (std::vector<std::string>{folder() + "/settings.db",
                                              folder() + "/current.json"}));
  // The folder was made above with 0755, so this shows that an existing folder is narrowed to its
  // owner. The copies are readable by the owner alone and writable by nobody.
  EXPECT_EQ(crashkit::test::mode_of(folder()), 0700u);
  for (const std::string& copy : copies) EXPECT_EQ(crashkit::test::mode_of(copy), 0400u) << copy;
  EXPECT_EQ(ReadBytes(copies[1]), "{\"build\": 7}");
  EXPECT_EQ(ReadBytes(root_ / "victim"), "untouched");
  EXPECT_FALSE(front->is_running());  // preparing changes no consent

  // Without consent only the feedback goes, once, with the copies; then the kit stops again.
  sentry::report_error(level_fatal, "installer", "std::exception", "not sent");
  // The first feedback uses up the prepared report. The second finds none and there is no consent,
  // so it must not go out now.
  sentry::simple_event(level_info, "crash reporting endpoint impl", "User Feedback: %s", "it broke");
  sentry::simple_event(level_info, "crash reporting endpoint impl", "User Feedback: %s", "again");
  // Checked without waiting: the feedback call has to stop the kit and its handler before it
  // returns.
  EXPECT_FALSE(front->is_running());
  EXPECT_TRUE(children_named("crashkit_handler").empty());
  ASSERT_TRUE(server_.wait_for_delivered(1));
  std::this_thread::sleep_for(300ms);
  const std::vector<value> delivered = server_.delivered();
  ASSERT_EQ(delivered.size(), 1u);
  const value event = event_of(delivered[0]);
  EXPECT_EQ(event["message"]["formatted"], "User Feedback: it broke");
  EXPECT_EQ(event["level"], "info");
  EXPECT_EQ(event["transaction"], "crash reporting endpoint impl");
  std::vector<std::string> attached;
  for (const value& item : delivered[0]["envelope"]["items"]) {
    if (item["header"]["type"] == "attachment") attached.push_back(item["header"]["filename"]);
  }
  EXPECT_EQ(attached, (std::vector<std::string>{"settings.db", "current.json"}));

  // Ordinary reports never carry the files.
  front->prepare_error_report();
  front->cancel_error_report();
  sentry::simple_event(level_info, "t", "User Feedback: %s", "cancelled");
  front->on_opt_in_changed(true);
  // The count runs from the start of the case, so 2 means one delivery beyond the first feedback.
  ASSERT_TRUE(server_.wait_for_delivered(2));
  std::this_thread::sleep_for(300ms);
  const std::vector<value> later = server_.delivered();
  // Starts at 1 because delivery 0 is the feedback that rightly carries the files.
  for (std::size_t i = 1; i < later.size(); ++i) {
    for (const value& item : later[i]["envelope"]["items"]) {
      EXPECT_NE(item["header"]["type"], "attachment");
    }
  }
}

TEST_F(AttachmentTest, AFolderOfAnotherKindIsRefused) {
  sentry* front = make_front();
  // The link leads to a real folder, so following it would succeed; the refusal has to come from
  // looking at the link itself.
  symlink((root_ / "state").c_str(), folder().c_str());
  EXPECT_THROW(front->prepare_error_report(), std::exception);
}

TEST_F(FrontTest, ACrashOfTheProcessIsReported) {
  // exec replaces the shell with the child, so pclose returns the child's own status rather than
  // the shell's. The quotes keep paths with spaces in one argument.
  const std::string command = "exec '" + crashkit::test::built_program("vexo_sentry_crash_child") +
                              "' 'dsn=" + server_.dsn() + "' 'data_dir=" + (root_ / "data") +
                              "' 'handler=" + crashkit::test::built_program("crashkit_handler") +
                              "'";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char state[32] = {};
  // The width of 31 leaves room for the terminating zero in the 32 bytes. The child flushes this
  // word before it aborts, as abort need not flush it.
  EXPECT_EQ(std::fscanf(pipe, "%31s", state), 1);
  EXPECT_STREQ(state, "running");
  const int status = pclose(pipe);
  // Either a death by signal or a non-zero exit is accepted; only a clean exit would mean that the
  // child did not crash.
  EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0));

  ASSERT_TRUE(server_.wait_for_delivered(1));
  const value event = delivered_events().at(0);
  EXPECT_EQ(event["level"], "fatal");
  EXPECT_EQ(event["exception"]["values"][0]["type"], "SIGABRT");
  EXPECT_EQ(event["release"], "2021.6");
  EXPECT_EQ(event["dist"], "1234");
  EXPECT_EQ(event["user"]["username"].get<std::string>().size(), 64u);
  const value& crumbs = event["breadcrumbs"]["values"];
  ASSERT_FALSE(crumbs.empty());
  // This crumb was left after the start, so it is the newest one, and it shows that texts in a
  // crash report are scrubbed as well.
  EXPECT_EQ(crumbs.back()["message"], "about to fail in /home/<name>/work");
}

}  // namespace
}  // namespace vexo::crash_reporting
