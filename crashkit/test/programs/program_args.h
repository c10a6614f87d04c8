#pragma once
// What the crash test programs share: their name=value arguments, and no core file when they
// crash (the tests want the report, not a core file). Used by one thread at start-up.

#include <sys/resource.h>

#include <map>
#include <string>

namespace crashkit::test {

inline std::map<std::string, std::string> program_args(int argc, char** argv) {
  const rlimit no_core = {0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  std::map<std::string, std::string> args;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const std::size_t equals = arg.find('=');
    if (equals != std::string::npos) args[arg.substr(0, equals)] = arg.substr(equals + 1);
  }
  return args;
}

}  // namespace crashkit::test
