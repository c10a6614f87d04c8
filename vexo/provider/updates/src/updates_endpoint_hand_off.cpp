// What the updates endpoint does beyond the pipeline: its start and stop, the broadcasts of the
// pipeline's changes, the hand-off of a ready update, depot (re)installation and the reboot
// record.

#include <google/protobuf/wrappers.pb.h>

#include <chrono>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

#include "log.h"
#include "routes.h"
#include "vexo/api/server.h"
#include "vexo/pipeline/pipeline_file_storage_exception.h"
#include "vexo/protocol/message.pb.h"
#include "vexo/router/router.h"
#include "vexo/updates/reboot_values.h"
#include "vexo/updates/reinstall_tags.h"
#include "vexo/updates/updates_endpoint_impl.h"
#include "vexo/util/dp_queue.h"
#include "winsys/uptime.h"

namespace vexo::updates {

using protocol::Result;
using protocol::updates::Depository;
using protocol::updates::Depot;
using protocol::updates::PackageNameList;
using protocol::updates::Status;

namespace {

// Lets subscribers act on "/updates/restart_incoming" before the installer takes over.
constexpr std::chrono::milliseconds hand_off_wait(500);

}  // namespace

// The message is copied into the job because the callback's reference need not outlive the
// callback. The job locks the weak reference when it runs: a destroyed endpoint makes it do
// nothing, and a living one is held until the handler returns. This needs an endpoint owned by a
// shared_ptr; without one the weak reference is empty and nothing is ever published.
template <typename Message>
void updates_endpoint_impl::_post(void (updates_endpoint_impl::*job)(const Message&), const Message& copy) {
  std::weak_ptr<endpoint_base> endpoint = weak_from_this();
  jobs_->post([endpoint, job, copy] {
    if (const auto self = endpoint.lock()) (static_cast<updates_endpoint_impl*>(self.get())->*job)(copy);
  });
}

void updates_endpoint_impl::_post(void (updates_endpoint_impl::*job)()) {
  std::weak_ptr<endpoint_base> endpoint = weak_from_this();
  // Beside the broadcasts, so that a slow launch holds none of them back.
  util::dp_queue::enqueue_background([endpoint, job] {
    if (const auto self = endpoint.lock()) (static_cast<updates_endpoint_impl*>(self.get())->*job)();
  });
}

void updates_endpoint_impl::on_starting() {
  // Done before the pipeline starts. With a boot time of 1000, a record written at 994 is 6
  // seconds older and is deleted, while one written at 995 stays.
  clear_stale_reboot_values(static_cast<std::int64_t>(winsys::boot_time_seconds()));
  // Called under the pipeline's lock: they only queue the broadcast.
  pipeline_.set_status_callback([this](const Status& status) { _post(&updates_endpoint_impl::publish_status, status); });
  pipeline_.set_depot_info_callback(
      [this](const Depot::Info& info) { _post(&updates_endpoint_impl::publish_depot_info, info); });
  // Started after both callbacks are set, so that changes made from here on are broadcast.
  pipeline_.start();
}

void updates_endpoint_impl::on_stopping() { pipeline_.stop(); }

void updates_endpoint_impl::publish_status(const Status& copy) { router::router::broadcast(routes::status, copy); }

void updates_endpoint_impl::publish_depot_info(const Depot::Info& copy) {
  // The build is compared when the job runs, not when the change happened, so an info whose build
  // has since been replaced by another is dropped. If both builds have the same id, the current
  // one's route is used.
  if (copy.build_id() == pipeline_.get_current_depository().build_id()) {
    router::router::broadcast(routes::depot_info, copy);
  } else if (copy.build_id() == pipeline_.get_next_depository().build_id()) {
    router::router::broadcast(routes::next_depot_info, copy);
  }
}

router::request::status updates_endpoint_impl::on_install(const request_ptr& request) {
  // Claims the update before anything is announced: a second request finds UPDATE_INSTALLING and
  // gets FAULTED instead of launching the installer twice.
  if (!pipeline_.compare_and_set_state(Status::UPDATE_READY, Status::UPDATE_INSTALLING)) {
    return request->complete(Result::FAULTED, "Unable to validate the current state!");
  }
  VEXO_UPDATES_LOG_DEBUG("Queueing up installation of update...\n");
  router::router::broadcast(routes::restart_incoming);
  // Keeps the endpoint's queue busy for half a second, so its other requests wait; the launch is
  // queued only afterwards.
  std::this_thread::sleep_for(hand_off_wait);
  _post(&updates_endpoint_impl::_install_updates);
  // Success means that the launch was queued. A launch that fails later shows in the pipeline's
  // state returning to UPDATE_READY, not in this answer.
  return request->complete_success();
}

// Leaves the state at UPDATE_INSTALLING when the launch succeeds. A false result and a
// std::exception both fall through to the last line, which makes the update available to
// on_install again.
void updates_endpoint_impl::_install_updates() {
  try {
    if (installer_->launch_updater_install()) {
      // Done only once the launch has succeeded, so a failed one leaves the server accepting
      // connections.
      if (api::server* server = api::server::current()) server->stop_accepting_new_connections();
      return;
    }
    VEXO_UPDATES_LOG_ERROR("Cannot find updater/installer in downloaded packages\n");
  } catch (const std::exception& error) {
    const char* text = *error.what() != '\0' ? error.what() : "Unknown exception";
    VEXO_UPDATES_LOG_ERROR("Unknown error while installing the update: %s'\n", text);
  }
  // Nothing took over: the update is still ready, and the hub may ask again.
  pipeline_.compare_and_set_state(Status::UPDATE_INSTALLING, Status::UPDATE_READY);
}

// Completes the path of a download: publish_depot_info broadcasts a change in the current build,
// this subscription receives it, and a depot that has become PRESENT is installed. Other states
// need no action.
router::request::status updates_endpoint_impl::on_depot_info_changed(const request_ptr& request) {
  Depot::Info info;
  request->unpack_or_throw(info);
  if (info.state() != Depot::PRESENT) return request->complete_success();
  // Anyone may send this broadcast: only what the pipeline itself stored counts.
  const Depository current = pipeline_.get_current_depository();
  const Depot* depot = routes::find_depot(current, info.name());
  if (info.build_id() != current.build_id() || depot == nullptr || depot->state() != Depot::PRESENT) {
    VEXO_UPDATES_LOG_WARNING("Depot (%s) of build (%s) is not a present depot of the installed build\n",
                             info.name().c_str(), info.build_id().c_str());
    return request->complete_success();
  }
  VEXO_UPDATES_LOG_INFO("Depot (%s) is now present...Installing it...\n", info.name().c_str());
  // Passes the stored depot, not the received info, and neither tags nor file groups.
  installer_->install_depot(*depot, current.build_id(), installer_access::tag_map(), std::vector<std::string>());
  return request->complete_success();
}

router::request::status updates_endpoint_impl::on_depot_reinstall(const request_ptr& request) {
  Depot::Reinstall reinstall;
  request->unpack_or_throw(reinstall);
  Depot depot;
  try {
    depot = pipeline_.get_depot(reinstall.build_id(), reinstall.name());
  } catch (const pipeline::pipeline_file_storage_exception&) {
    depot.Clear();
  }
  // The build id comes from the request, so the pipeline's answer for that build decides here; a
  // failed lookup arrives as a cleared depot.
  if (depot.state() != Depot::PRESENT) return request->complete(Result::NOT_READY, "Depot not installed");
  const installer_access::tag_map tags(reinstall.custom_tags().begin(), reinstall.custom_tags().end());
  const std::vector<std::string> groups(reinstall.file_groups().begin(), reinstall.file_groups().end());
  std::string refused;
  // The manifest is loaded only when tags were given, since a request without tags has nothing to
  // check.
  if (!tags.empty() && !check_reinstall_tags(installer_->load_depot_manifest(depot).installer(), tags, refused)) {
    VEXO_UPDATES_LOG_ERROR("Refused the tag %s for depot %s\n", refused.c_str(), depot.name().c_str());
    return request->complete(Result::INVALID_ARG, "Could not resolve tags");
  }
  VEXO_UPDATES_LOG_INFO("Depot (%s) is now present...Installing it...\n", depot.name().c_str());
  if (!installer_->install_depot(depot, reinstall.build_id(), tags, groups)) {
    return request->complete(Result::INVALID_ARG, "Could not resolve tags");
  }
  // Asked after a successful installation, and asked of the installer; on_reboot_needed instead
  // compares names with the stored record.
  if (installer_->is_reboot_needed()) router::router::broadcast(routes::reboot);
  return request->complete_success();
}

router::request::status updates_endpoint_impl::on_reboot_needed(const request_ptr& request) {
  PackageNameList requested;
  request->unpack_or_throw(requested);
  google::protobuf::BoolValue answer;
  // One match is enough: asking for a and b with only b recorded gives true, and an empty request
  // gives false.
  answer.set_value(is_reboot_pending(requested));
  return request->complete(answer);
}

router::request::status updates_endpoint_impl::on_repair_configuration(const request_ptr& request) {
  installer_->repair_permissions();
  return request->complete_success();
}

}  // namespace vexo::updates
