// A test program: the router with the API endpoint and the audio device settings endpoint on the
// port ranges of its arguments (first and last WebSocket port, first and last HTTP port), over
// the machine root of NIMBRA_MACHINE_ROOT. Prints the two bound ports on one line and runs until
// SIGTERM or SIGINT.

#include <signal.h>

#include <cstdio>

#include "test_server_host.h"
#include "vexo/driver_registry/driver_registry_endpoint.h"

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s <ws first> <ws last> <http first> <http last>\n", argv[0]);
    return 2;
  }
  vexo::api::test::test_server_host host(argv, false);
  if (!host.start({vexo::driver_registry::create_endpoint(nullptr)})) return 1;
  host.wait();
  return 0;
}
