// A process for the crash tests: starts the kit as its arguments say (name=value pairs; consent
// given, revoked or unknown also requires it; "prior" installs a crash handler of its own first,
// which ends the process with exit code 7), leaves breadcrumbs and tags, prints the crash
// handler's process id and then ends as "end" says:
// abort, segv (a write to a read-only page), bus, fpe (raised), exit (without closing the kit)
// or close.
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "crashkit/kit.h"
#include "program_args.h"

namespace {

void prior_handler(int) { _exit(7); }

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args = crashkit::test::program_args(argc, argv);
  if (!args["prior"].empty()) {
    signal(SIGSEGV, prior_handler);
    signal(SIGABRT, prior_handler);
  }
  crashkit::options opts;
  opts.dsn = args["dsn"];
  opts.database_path = args["database"];
  opts.handler_path = args["handler"];
  opts.release = "child@1.2.3";
  opts.environment = "test";
  opts.send_timeout = std::chrono::milliseconds(3000);
  if (!args["max_breadcrumbs"].empty()) opts.max_breadcrumbs = std::stoul(args["max_breadcrumbs"]);
  opts.require_user_consent = !args["consent"].empty();

  crashkit::kit kit;
  kit.set_tag("role", "child");
  kit.set_user(crashkit::value{{"id", "user-7"}});
  const crashkit::status started = kit.init(opts);
  if (started != crashkit::status::ok) {
    std::printf("init failed %d\n", static_cast<int>(started));
    return 3;
  }
  if (args["consent"] == "given") kit.give_consent();
  if (args["consent"] == "revoked") kit.revoke_consent();
  if (args["consent"] == "unknown") kit.reset_consent();
  const int breadcrumbs = args["breadcrumbs"].empty() ? 0 : std::stoi(args["breadcrumbs"]);
  for (int i = 0; i < breadcrumbs; ++i) {
    kit.add_breadcrumb(crashkit::new_breadcrumb("default", "step " + std::to_string(i)));
  }
  std::printf("handler %d\n", static_cast<int>(kit.handler_pid()));
  std::fflush(stdout);

  const std::string end = args["end"];
  if (end == "abort") std::abort();
  if (end == "segv") {
    void* page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile char*>(page) = 1;
  }
  if (end == "bus") raise(SIGBUS);
  if (end == "fpe") raise(SIGFPE);
  if (end == "close") return kit.close() == crashkit::status::ok ? 0 : 4;
  std::_Exit(0);  // "exit": gone without closing the kit
}
