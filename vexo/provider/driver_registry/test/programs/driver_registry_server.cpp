// A test program: the router with the API endpoint and the audio device settings endpoint on the
// port ranges of its arguments (first and last WebSocket port, first and last HTTP port), over
// the machine root of NIMBRA_MACHINE_ROOT. Prints the two bound ports on one line and runs until
// SIGTERM or SIGINT.

#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include "ostrel/util/LoggerMgr.h"
#include "vexo/api/server.h"
#include "vexo/api/server_endpoint.h"
#include "vexo/driver_registry/driver_registry_endpoint.h"
#include "vexo/router/router.h"
#include "vexo/util/dp_queue.h"

namespace {

std::uint16_t port_argument(const char* text) { return static_cast<std::uint16_t>(std::strtoul(text, nullptr, 10)); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s <ws first> <ws last> <http first> <http last>\n", argv[0]);
    return 2;
  }
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  ostrel::util::GlobalLoggerMgr::Instance().Reset(ostrel::util::LoggerMgr::Warning, ostrel::util::LoggerMgr::All, 0,
                                                  false, "GlobalLoggerMgr", -1, 0xFFFFFFFFu);

  vexo::util::dp_queue::create_background();
  vexo::router::router::options router_options;
  router_options.worker_threads = 4;
  vexo::router::router::create("updater", router_options);
  vexo::api::server::options options;
  options.first_port = port_argument(argv[1]);
  options.last_port = port_argument(argv[2]);
  options.subprotocols = {"protobuf", "json"};
  options.http_first_port = port_argument(argv[3]);
  options.http_last_port = port_argument(argv[4]);
  vexo::api::server::create(options);
  vexo::api::server* api = vexo::api::server::current();

  vexo::router::router::register_endpoint(vexo::api::make_server_endpoint());
  vexo::router::router::register_endpoint(vexo::driver_registry::create_endpoint(nullptr));
  vexo::router::router::current()->start();

  std::printf("%u %u\n", static_cast<unsigned>(api->port()), static_cast<unsigned>(api->http_port()));
  std::fflush(stdout);
  const int status = api->port() != 0 ? 0 : 1;
  int received = 0;
  if (status == 0) sigwait(&stop_signals, &received);

  api->stop_accepting_new_connections();
  vexo::router::router::current()->stop();
  vexo::api::server::destroy();
  vexo::router::router::destroy();
  vexo::util::dp_queue::destroy_background();
  return status;
}
