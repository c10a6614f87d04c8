// A child program starts the kit and then dies; its crash handler must report what the child
// left behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "crashkit/kit.h"
#include "test_support.h"

namespace crashkit {
namespace {

using namespace std::chrono_literals;
using test::event_of;

struct child_result {
  int status = -1;  // as waitpid gives it
  pid_t handler = 0;
};

class CrashTest : public test::report_test {
 protected:
  // Runs the crash child with the kit pointed at dsn and the given further arguments.
  child_result run_child(const std::string& dsn, const std::vector<std::string>& args) {
    std::string command = "exec '" + test::built_program("crashkit_crash_child") + "' 'dsn=" + dsn +
                          "' 'database=" + (root_ / "db") +
                          "' 'handler=" + test::built_program("crashkit_handler") + "'";
    for (const std::string& arg : args) command += " '" + arg + "'";
    child_result result;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return result;
    int handler = 0;
    if (std::fscanf(pipe, "handler %d", &handler) == 1) result.handler = handler;
    result.status = pclose(pipe);
    return result;
  }
};

TEST_F(CrashTest, ACrashSignalProducesAReport) {
  struct Case {
    const char* end;
    const char* type;
    int number;
  };
  const Case cases[] = {
      {"abort", "SIGABRT", SIGABRT},
      {"segv", "SIGSEGV", SIGSEGV},
      {"bus", "SIGBUS", SIGBUS},
      {"fpe", "SIGFPE", SIGFPE},
  };
  std::size_t reports = 0;
  for (const Case& c : cases) {
    const child_result child =
        run_child(server_.dsn(), {std::string("end=") + c.end, "breadcrumbs=3"});
    ASSERT_GT(child.handler, 0) << c.end;
    // Killed by the signal, or ended by a sanitizer's own report of it.
    EXPECT_TRUE(WIFSIGNALED(child.status) ||
                (WIFEXITED(child.status) && WEXITSTATUS(child.status) != 0))
        << c.end;
    ASSERT_TRUE(server_.wait_for_delivered(++reports)) << c.end;
    EXPECT_TRUE(test::wait_until([&] { return !test::process_running(child.handler); })) << c.end;

    const value event = event_of(server_.delivered().at(reports - 1));
    EXPECT_EQ(event["level"], "fatal") << c.end;
    EXPECT_EQ(event["release"], "child@1.2.3") << c.end;
    EXPECT_EQ(event["environment"], "test") << c.end;
    EXPECT_EQ(event["tags"]["role"], "child") << c.end;
    EXPECT_EQ(event["user"]["id"], "user-7") << c.end;
    const value& exception = event["exception"]["values"][0];
    EXPECT_EQ(exception["type"], c.type) << c.end;
    EXPECT_EQ(exception["mechanism"]["meta"]["signal"]["number"], c.number) << c.end;
    ASSERT_EQ(event["breadcrumbs"]["values"].size(), 3u) << c.end;
    EXPECT_EQ(event["breadcrumbs"]["values"][2]["message"], "step 2") << c.end;
  }
  EXPECT_EQ(stored(), 0u);
}

TEST_F(CrashTest, TheHandlerThatWasThereBeforeStillRuns) {
  for (const char* end : {"end=segv", "end=abort"}) {
    const child_result child = run_child(server_.dsn(), {end, "prior=1"});
    ASSERT_TRUE(WIFEXITED(child.status)) << end;
    EXPECT_EQ(WEXITSTATUS(child.status), 7) << end;
  }
  EXPECT_TRUE(server_.wait_for_delivered(2));
}

TEST_F(CrashTest, TheReportCarriesOnlyTheLastBreadcrumbs) {
  run_child(server_.dsn(), {"end=abort", "breadcrumbs=40", "max_breadcrumbs=10"});
  ASSERT_TRUE(server_.wait_for_delivered(1));
  const value crumbs = event_of(server_.delivered().at(0))["breadcrumbs"]["values"];
  ASSERT_EQ(crumbs.size(), 10u);
  EXPECT_EQ(crumbs[0]["message"], "step 30");
  EXPECT_EQ(crumbs[9]["message"], "step 39");
}

TEST_F(CrashTest, NoReportWithoutCrashOrConsent) {
  struct Case {
    std::vector<std::string> args;
    const char* name;
  };
  const Case cases[] = {
      {{"end=exit"}, "ended without closing the kit"},
      {{"end=close"}, "closed the kit"},
      {{"end=abort", "consent=revoked"}, "consent revoked"},
      {{"end=abort", "consent=unknown"}, "consent required, never given"},
  };
  for (const Case& c : cases) {
    const child_result child = run_child(server_.dsn(), c.args);
    ASSERT_GT(child.handler, 0) << c.name;
    EXPECT_TRUE(test::wait_until([&] { return !test::process_running(child.handler); })) << c.name;
    EXPECT_EQ(stored(), 0u) << c.name;
  }
  EXPECT_TRUE(server_.requests().empty());

  // With consent given, the same crash is reported.
  run_child(server_.dsn(), {"end=abort", "consent=given"});
  EXPECT_TRUE(server_.wait_for_delivered(1));
}

TEST_F(CrashTest, AReportThatCouldNotBeSentGoesWithTheNextStart) {
  server_.answer(503);
  const child_result child = run_child(server_.dsn(), {"end=segv"});
  ASSERT_GT(child.handler, 0);
  ASSERT_TRUE(test::wait_until([&] { return !test::process_running(child.handler); }));
  EXPECT_EQ(stored(), 1u);

  server_.answer(200);
  options opts;
  opts.dsn = server_.dsn();
  opts.database_path = root_ / "db";
  kit reporter;
  ASSERT_EQ(reporter.init(opts), status::ok);
  EXPECT_TRUE(reporter.flush(10s));
  const std::vector<value> delivered = server_.delivered();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(event_of(delivered[0])["exception"]["values"][0]["type"], "SIGSEGV");
  EXPECT_EQ(stored(), 0u);
}

}  // namespace
}  // namespace crashkit
