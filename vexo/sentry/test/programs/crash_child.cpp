// A process for the crash test: builds the crash-reporting front from its arguments (name=value:
// dsn, data_dir, handler), opts in, leaves a breadcrumb, prints "running" or "stopped", then
// aborts.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "program_args.h"
#include "vexo/sentry/sentry.h"

int main(int argc, char** argv) {
  std::map<std::string, std::string> args = crashkit::test::program_args(argc, argv);
  vexo::crash_reporting::sentry_options options;
  options.dsn = args["dsn"];
  options.data_dir = args["data_dir"];
  options.handler_path = args["handler"];
  options.handler_name = "crashkit_handler";
  options.release = "2021.6.1234";
  vexo::crash_reporting::sentry* front = vexo::crash_reporting::sentry::create(options);
  front->on_opt_in_changed(true);
  vexo::crash_reporting::sentry::breadcrumb(vexo::crash_reporting::level_info, "child",
                                            "about to fail in /home/anna/work");
  std::printf("%s\n", front->is_running() ? "running" : "stopped");
  std::fflush(stdout);
  std::abort();
}
