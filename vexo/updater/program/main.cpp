// nimbra_updater: the update service and its command-line tool.

#include <cstdio>
#include <exception>

#include "vexo/updater/entry.h"

int main(int argc, char** argv) {
  try {
    return vexo::updater::entry(argc, argv);
  } catch (const std::exception& error) {
    // A failure of the process's preparation (logging may not be set up): said where it is seen.
    std::fprintf(stderr, "nimbra_updater: %s\n", error.what());
    return 1;
  }
}
