// The crash-reporting consent road of the running service: the hub's consent keeper (a stand-in
// process on the project's own remote router) connects to the service's API after start, and its
// consent switches the crash-reporting kit on and off; no other client may, not even one that
// announced the hub's name first.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "EnvironmentGuard.h"
#include "sentry_fixture.h"
#include "vexo/api/server.h"
#include "vexo/protocol/api.pb.h"
#include "vexo/protocol/crash_reporting.pb.h"
#include "vexo/protocol/message.pb.h"
#include "vexo/sentry/sentry.h"
#include "vexo/updater_core/crash_reporting_services.h"
#include "vexo/updater_core/updater_core.h"
#include "vexo/util/websocket_client.h"

namespace {

using crashkit::test::built_program;
using crashkit::test::wait_until;
using vexo::crash_reporting::sentry;
using vexo::protocol::Message;
using vexo::protocol::Result;
using vexo::protocol::crash_reporting::Status;

// A program of the build beside this test, fed commands on its input and read line by line.
class talking_process {
 public:
  explicit talking_process(std::vector<std::string> arguments) {
    std::vector<char*> argv;
    for (std::string& each : arguments) argv.push_back(&each[0]);
    argv.push_back(nullptr);
    int in[2];
    int out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      for (int each : {in[0], in[1], out[0], out[1]}) close(each);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~talking_process() {
    end_input();
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }

  void say(const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void end_input() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }
  // The next line of its output; empty once it ended or after 30 s.
  std::string next_line() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      const std::size_t end = buffer_.find('\n');
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd ready{out_, POLLIN, 0};
      if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) return std::string();
      char chunk[1024];
      const ssize_t got = read(out_, chunk, sizeof chunk);
      if (got <= 0) return std::string();
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }
  // Its exit status once it ended by itself (-1 after 30 s).
  int wait_for_end() {
    for (int tries = 0; tries < 3000; ++tries) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      usleep(10000);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
};

// A client of the service's API, which may announce a peer name: it asks for consent on.
class api_client {
 public:
  explicit api_client(std::uint16_t port)
      : client_(nullptr, [this](const std::string& text) { received(text); }, nullptr, nullptr) {
    client_.set_port(port);
    client_.set_format(vexo::util::websocket_client::format_protobuf, vexo::util::websocket_client::opcode_binary);
    client_.start();
  }

  // Says hello as a peer router of that name (its requests after it are handled after it).
  bool announce(const std::string& name) {
    vexo::protocol::api::remote_router_connection hello;
    hello.set_uid(name);
    hello.set_service_id("squatter");
    Message message;
    message.set_verb(Message::BROADCAST);
    message.set_path("/remote_router_hello");
    message.set_origin(name);
    message.mutable_payload()->PackFrom(hello);
    return wait_until([&] { return client_.send(message); });
  }

  // The result code of its consent request, or 0 when none came.
  int ask_for_consent(const std::string& msg_id) {
    Message message;
    message.set_verb(Message::SET);
    message.set_path("/crash_reporting/updater/status");
    message.set_msg_id(msg_id);
    Status on;
    on.set_enabled(true);
    message.mutable_payload()->PackFrom(on);
    if (!wait_until([&] { return client_.send(message); })) return 0;
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(30), [&] { return answers_.count(msg_id) != 0; });
    return answers_.count(msg_id) != 0 ? answers_[msg_id] : 0;
  }

 private:
  void received(const std::string& text) {
    Message message;
    if (!message.ParseFromString(text) || message.msg_id().empty()) return;
    std::lock_guard<std::mutex> guard(mutex_);
    answers_[message.msg_id()] = message.result().code();
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, int> answers_;
  vexo::util::websocket_client client_;
};

class ConsentRoadTest : public crashkit::test::report_test {
 protected:
  ConsentRoadTest() {
    const std::string temp = root_ / "tmp";
    mkdir(temp.c_str(), 0700);
    setenv("TMPDIR", temp.c_str(), 1);
    vexo::crash_reporting::sentry_options options;
    options.dsn = server_.dsn();
    options.handler_name = "crashkit_handler";
    options.handler_path = built_program("crashkit_handler");
    options.release = "2021.6.1234";
    options.data_dir = root_ / "data";
    sentry::create(options, nullptr, vexo::updater_core::crash_reporting_services());
  }
  ~ConsentRoadTest() override {
    vexo::updater_core::shutdown();
    vexo::updater_core::shutdown_remains();
    sentry::destroy();
  }

  static bool running() { return sentry::current()->is_running(); }
  static std::size_t crash_handlers() { return vexo::crash_reporting::test::children_named("crashkit_handler").size(); }

  ostrel::util::test::EnvironmentGuard tmpdir_{"TMPDIR"};
};

TEST_F(ConsentRoadTest, TheKeeperSwitchesReportingOnAndOffAndNobodyElseMay) {
  vexo::crash_reporting::test::global_log log;
  vexo::updater_core::startup();
  vexo::api::server& api = *vexo::api::server::current();
  ASSERT_TRUE(api.wait_until_listening());
  // The start-up's question finds no keeper yet: expected, and no error.
  ASSERT_TRUE(wait_until([&] { return log.contains(vexo::crash_reporting::test::waiting_for_keeper); }));
  EXPECT_FALSE(log.contains("Received an unexpected response from /crash_reporting/status.\n"));

  api_client anonymous(api.port());
  EXPECT_EQ(anonymous.ask_for_consent("before"), Result::UNAUTHORIZED);
  // A process that takes the hub's name before the hub comes.
  api_client squatter(api.port());
  ASSERT_TRUE(squatter.announce("hub"));
  EXPECT_EQ(squatter.ask_for_consent("squatting"), Result::UNAUTHORIZED);

  talking_process hub({built_program("hub_stand_in"), std::to_string(api.port()), "hub"});
  ASSERT_EQ(hub.next_line(), "connected");
  ASSERT_TRUE(wait_until([&] { return api.consent_keeper() == "hub"; }));
  EXPECT_FALSE(running());

  // (command of the keeper, the kit runs afterwards)
  const std::vector<std::pair<std::string, bool>> road{
      {"opt-in", true}, {"opt-out", false}, {"opt-in", true}, {"shutdown", false}};
  for (const auto& [command, on] : road) {
    hub.say(command);
    ASSERT_EQ(hub.next_line(), "done " + command);
    ASSERT_TRUE(wait_until([&] { return running() == on; })) << command;
    // The kit's crash handler runs with it; its reports reach the report service.
    EXPECT_TRUE(wait_until([&] { return (crash_handlers() != 0) == on; })) << command;
    if (on) {
      const std::size_t before = server_.delivered().size();
      sentry::report_error(vexo::crash_reporting::level_fatal, "consent_road", "check", "%s", command.c_str());
      EXPECT_TRUE(server_.wait_for_delivered(before + 1)) << command;
      // Nobody else may change the consent the keeper gave, whatever name it announced.
      EXPECT_EQ(anonymous.ask_for_consent("while " + command), Result::UNAUTHORIZED);
      EXPECT_EQ(squatter.ask_for_consent("while " + command), Result::UNAUTHORIZED);
    }
  }
  EXPECT_EQ(anonymous.ask_for_consent("after"), Result::UNAUTHORIZED);
  EXPECT_FALSE(running());

  // The keeper leaves: the service knows none.
  hub.end_input();
  EXPECT_EQ(hub.wait_for_end(), 0);
  EXPECT_TRUE(wait_until([&] { return api.consent_keeper().empty(); }));
}

}  // namespace
