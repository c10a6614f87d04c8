// A test program standing in for the hub's process that keeps the user's crash-reporting
// consent: the project's remote router, named by its second argument, connected to the API
// server on the port of its first, with the backend crash-reporting endpoint (its consent kept
// in memory). Prints "connected" once the link is up, then takes commands from its standard
// input, one a line, and prints "done <command>" after each:
//   opt-in, opt-out   SET "/crash_reporting/status" with consent given or withdrawn
//   shutdown          BROADCAST "/lifecycle/backend_shutdown"
// It ends at the end of its input.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "vexo/protocol/crash_reporting.pb.h"
#include "vexo/router/future_result.h"
#include "vexo/router/router.h"
#include "vexo/sentry/crash_reporting_endpoint.h"
#include "vexo/util/dp_queue.h"

namespace {

using vexo::protocol::crash_reporting::Status;

class memory_consent : public vexo::crash_reporting::consent_settings {
 public:
  void read_status(const std::string&, Status& status) override {
    std::lock_guard<std::mutex> guard(mutex_);
    if (stored_) status = *stored_;
  }
  void write_status(const std::string&, const Status& status) override {
    std::lock_guard<std::mutex> guard(mutex_);
    stored_ = std::make_unique<Status>(status);
  }

 private:
  std::mutex mutex_;
  std::unique_ptr<Status> stored_;
};

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <API port> <name>\n", argv[0]);
    return 2;
  }
  vexo::util::dp_queue::create_background();
  vexo::router::router::options options;
  options.remote = true;
  options.peer_port = static_cast<std::uint16_t>(std::strtoul(argv[1], nullptr, 10));
  options.worker_threads = 2;
  vexo::router::router::create(argv[2], options);
  vexo::router::router& router = *vexo::router::router::current();
  router.register_endpoint(vexo::crash_reporting::backend::create_endpoint(std::make_shared<memory_consent>()));
  router.start();
  while (!router.is_connected()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  say("connected");

  for (std::string command; std::getline(std::cin, command);) {
    if (command == "opt-in" || command == "opt-out") {
      Status status;
      status.set_enabled(command == "opt-in");
      status.set_user_prompted(true);
      vexo::router::router::set_future("/crash_reporting/status", status)->get();
    } else if (command == "shutdown") {
      vexo::router::router::broadcast("/lifecycle/backend_shutdown");
    } else {
      continue;
    }
    say("done " + command);
  }
  router.stop();
  vexo::router::router::destroy();
  vexo::util::dp_queue::destroy_background();
  return 0;
}
