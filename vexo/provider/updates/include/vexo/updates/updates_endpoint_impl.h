#pragma once
// The updates endpoint "updates": the face of the update pipeline on the local API. Its routes
// read and change the channel and the periodic-check settings, report the CURRENT and NEXT
// builds with their depots, start checks and downloads, serve depot files and their local URLs,
// hand a ready update to the installer and (re)install present depots; the pipeline's status and
// depot changes become broadcasts, sent in the order they happened.
// Threads: handlers run one at a time on the endpoint's queue (router workers); the pipeline's
// callbacks only queue a broadcast; broadcasts and the installation launch run on the background
// queue and hold only a weak reference to the endpoint. Destruction stops the pipeline first.

#include <memory>
#include <string>

#include "vexo/pipeline/pipeline.h"
#include "vexo/pipeline/reporting_handler.h"
#include "vexo/router/endpoint_base.h"
#include "vexo/sentry/sentry.h"
#include "vexo/updates/installer_access.h"
#include "vexo/updates/ordered_background_jobs.h"

namespace vexo::updates {

using updates_reporting_handler = pipeline::reporting_handler<crash_reporting::sentry, crash_reporting::level_t>;

class updates_endpoint_impl : public router::endpoint_base {
 public:
  // queue: empty gives the endpoint its own queue. options: where the pipeline keeps its state
  // (the defaults in the service); its reporting handler is the endpoint's own. Throws what the
  // pipeline's construction throws.
  updates_endpoint_impl(std::shared_ptr<router::message_queue> queue, std::shared_ptr<installer_access> installer,
                        pipeline::pipeline_options options);
  ~updates_endpoint_impl() override;

  void register_routes() override;
  void on_starting() override;
  void on_stopping() override;

  // The endpoint's pipeline, for the service's and the tests' own checks.
  pipeline::pipeline& get_pipeline() { return pipeline_; }

 private:
  using request_ptr = std::shared_ptr<router::request>;
  using status = router::request::status;

  status on_info(const request_ptr& request);
  status on_next_info(const request_ptr& request);
  status on_status(const request_ptr& request);
  status on_reset(const request_ptr& request);
  status on_purge(const request_ptr& request);
  status on_channel(const request_ptr& request);
  status on_periodic_check(const request_ptr& request);
  status on_check_now(const request_ptr& request);
  status on_download(const request_ptr& request);
  status on_depots(const request_ptr& request);
  status on_next_depots(const request_ptr& request);
  status on_depot_info(const request_ptr& request);
  status on_install(const request_ptr& request);
  status on_next_depot_info(const request_ptr& request);
  status on_depot_info_changed(const request_ptr& request);
  status on_depot_content(const request_ptr& request);
  status on_pipeline_to_local(const request_ptr& request);
  status on_reboot_needed(const request_ptr& request);
  status on_repair_configuration(const request_ptr& request);
  status on_depot_reinstall(const request_ptr& request);

  // The background jobs.
  void publish_status(const pipeline::status& copy);
  void publish_depot_info(const pipeline::depot_info& copy);
  void _install_updates();
  // Binds a member handler to this endpoint.
  router::request_handler _bind(status (updates_endpoint_impl::*handler)(const request_ptr&));
  // Queue a job that runs only while the endpoint lives: on the background queue, or (with a
  // message) after the broadcasts queued before it.
  void _post(void (updates_endpoint_impl::*job)());
  template <typename Message>
  void _post(void (updates_endpoint_impl::*job)(const Message&), const Message& copy);

  const std::shared_ptr<installer_access> installer_;
  const std::shared_ptr<ordered_background_jobs> jobs_;
  const std::shared_ptr<updates_reporting_handler> reporting_handler_;
  pipeline::pipeline pipeline_;
};

}  // namespace vexo::updates
