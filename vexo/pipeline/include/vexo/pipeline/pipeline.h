#pragma once
// The one object through which the service (and the installer) drives the update pipeline: the
// update check, the NEXT build's depots through cache, download, digest, signature and unpacking,
// the published depot files, and promotion of NEXT to CURRENT. A new pipeline has read its
// stored state and reports NO_UPDATES; nothing runs until start. Any thread may call any
// operation; the status and depot-information callbacks run synchronously on the thread that
// changed the state, under the pipeline's lock, and must not call back into the pipeline.
// Destruction stops the pipeline and waits for its jobs and posted work.

#include <functional>
#include <memory>
#include <string>

#include "vexo/pipeline/ireporting_handler.h"
#include "vexo/pipeline/pipeline_options.h"
#include "vexo/protocol/updates.pb.h"

namespace vexo::pipeline {

using status = vexo::protocol::updates::Status;
using status_state = vexo::protocol::updates::Status::State;
using depot_info = vexo::protocol::updates::Depot::Info;

class pipeline {
 public:
  using status_callback = std::function<void(const status&)>;           // many times
  using depot_info_callback = std::function<void(const depot_info&)>;  // many times

  // Default options with this reporting handler; std::runtime_error "Can't create pipeline" when
  // no pipeline results.
  explicit pipeline(std::weak_ptr<ireporting_handler> reporting_handler);
  explicit pipeline(const pipeline_options& options);
  ~pipeline();
  pipeline(const pipeline&) = delete;
  pipeline& operator=(const pipeline&) = delete;

  void start();
  void stop();
  // Stop, reload the stored state, start.
  void reset();
  // Forgets the NEXT build, the channel and the periodic-check settings, then resets.
  void purge();
  // Starts an update check; false when it was refused (state, unsupported system).
  bool check_now();
  void check_next_ready();
  // Fetches the NEXT build's wanted depots; false unless an update is available.
  bool download_updates();
  // Requests one depot of the CURRENT build; its information now (folder and files once present).
  depot_info download_depot(const std::string& name);
  // Makes NEXT the CURRENT build, removing the unpacked depots of the old CURRENT build.
  void promote_build();

  status get_status();
  bool compare_and_set_state(status_state expected, status_state state);
  channel get_channel();
  // An empty pipeline_host keeps the stored one. Starts no check.
  void set_channel(const channel& value);
  periodic_check get_periodic_check();
  void set_periodic_check(const periodic_check& value);

  // Copies of the stored depositories. get_depository throws pipeline_file_storage_exception
  // (std::out_of_range) "Unknown depository : <build id>" when neither holds that build.
  depository get_current_depository();
  depository get_next_depository();
  depository get_depository(const std::string& build_id);
  depot get_depot(const std::string& build_id, const std::string& name);
  // The local HTTP URL of a published "pipeline://<depot>/<path>" of the CURRENT build; empty
  // when it was never published.
  std::string pipeline_url_to_local(const std::string& uri);
  bool is_os_supported();

  void set_status_callback(status_callback callback);
  void set_depot_info_callback(depot_info_callback callback);

 private:
  std::shared_ptr<pipeline_impl> impl_;
};

}  // namespace vexo::pipeline
