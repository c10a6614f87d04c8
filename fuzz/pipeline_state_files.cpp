// The pipeline's state files as a start finds them in the storage root: the first byte of the
// input chooses the file ("next.json", "current.json", "pipeline.json", "periodic_check.json"),
// the rest is its content. Any content reads as the depositories, the channel and the
// periodic-check settings (or their defaults), the fix-ups of a start apply, the timer reads its
// due date, and what was read, written again, reads back the same.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>

#include <boost/filesystem/operations.hpp>

#include "fixed_machine.h"
#include "vexo/pipeline/periodic_update_timer.h"
#include "vexo/pipeline/pipeline_file_storage.h"

namespace fs = boost::filesystem;
using vexo::pipeline::pipeline_file_storage;
using vexo::protocol::updates::Depot;

namespace {

// The storage root, in a machine root whose key opens the seeds' protected secrets.
fs::path storage_root() { return fs::path(fixed_machine_root("fuzz_state_files")) / "storage"; }

template <typename Message>
void same_or_abort(const Message& a, const Message& b) {
  if (a.SerializeAsString() != b.SerializeAsString()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const fs::path root = storage_root();
  fs::remove_all(root);
  fs::create_directories(root);
  const std::string& name = pipeline_file_storage::file_names()[data[0] % pipeline_file_storage::file_names().size()];
  std::ofstream(root / name, std::ios::binary).write(reinterpret_cast<const char*>(data) + 1,
                                                     static_cast<std::streamsize>(size - 1));

  vexo::pipeline::channel defaults;
  defaults.set_name("public");
  auto storage = std::make_shared<pipeline_file_storage>(root, defaults);
  storage->prepare();
  storage->fixup_depot_states(Depot::NEXT);
  storage->fixup_depot_states(Depot::CURRENT);
  const vexo::pipeline::depository current = storage->get_depository(Depot::CURRENT);
  const vexo::pipeline::depository next = storage->get_depository(Depot::NEXT);
  // Lookups by build id answer from CURRENT first: NEXT's depots only when its id is its own.
  for (const auto* build : {&current, &next}) {
    if (build == &next && next.build_id() == current.build_id()) continue;
    storage->get_depot_infos(build->build_id(), true);
    for (const auto& depot : build->depots()) storage->get_depot_state(build->build_id(), depot.name());
  }
  const vexo::pipeline::channel configured = storage->get_channel_configuration();
  vexo::pipeline::periodic_update_timer timer(86400, [] { return static_cast<std::time_t>(1700000000); });
  timer.set_storage(storage);
  timer.is_check_due();
  const vexo::pipeline::periodic_check check = timer.get_configuration();

  // Written again (as the next change of each would), each reads back the same.
  if (storage->set_channel_configuration(configured)) same_or_abort(storage->get_channel_configuration(), configured);
  if (storage->set_periodic_check_configuration(check)) {
    same_or_abort(storage->get_periodic_check_configuration(), check);
  }
  if (storage->set_next_depository(next)) {
    pipeline_file_storage again(root, defaults);
    again.prepare();
    same_or_abort(again.get_depository(Depot::NEXT), next);
  }
  return 0;
}
