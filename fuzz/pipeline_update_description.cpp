// Fuzz target: any bytes as an update summary or update details answer, read as the update check
// reads them: strict JSON, then the offered build id and the depository with its checked names
// and dependencies.
// Every input must end in a value or a refusal, never in a crash.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <set>
#include <string>

#include "vexo/pipeline/names.h"
#include "vexo/pipeline/update_description.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  nlohmann::json description;
  try {
    description = vexo::pipeline::parse_description(std::string(reinterpret_cast<const char*>(data), size));
  } catch (const std::exception&) {
    return 0;
  }
  try {
    if (!vexo::pipeline::is_build_id(vexo::pipeline::offered_build_id(description))) __builtin_trap();
  } catch (const std::exception&) {
  }
  try {
    const auto next = vexo::pipeline::read_update_details(description);
    // Whatever is accepted may become a path: every name must have passed its check.
    if (!vexo::pipeline::is_build_id(next.build_id())) __builtin_trap();
    std::set<std::string> names;
    for (const auto& depot : next.depots()) {
      if (!vexo::pipeline::is_depot_name(depot.name())) __builtin_trap();
      if (!depot.mac().empty() && !vexo::pipeline::is_mac(depot.mac())) __builtin_trap();
      if (!names.insert(depot.name()).second) __builtin_trap();
    }
    // Every dependency is a depot of the build.
    for (const auto& depot : next.depots()) {
      for (const auto& dependency : depot.depends_on()) {
        if (names.count(dependency) == 0) __builtin_trap();
      }
    }
  } catch (const std::exception&) {
  }
  return 0;
}
