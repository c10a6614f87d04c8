// The routes of the updates endpoint that adapt the pipeline's operations.

#include "vexo/updates/updates_endpoint_impl.h"

#include <algorithm>
#include <utility>

#include "log.h"
#include "routes.h"
#include "vexo/protocol/message.pb.h"
#include "vexo/router/router.h"
#include "vexo/pipeline/uri.h"
#include "vexo/updates/channel_name.h"
#include "vexo/updates/process_installer_access.h"
#include "vexo/updates/updates_endpoint.h"
#include "vexo/util/platform/files.h"
#include "vexo/util/string_format.h"

namespace vexo::updates {

using protocol::Result;
using protocol::updates::Channel;
using protocol::updates::ContentRequest;
using protocol::updates::Depository;
using protocol::updates::Depot;
using protocol::updates::DepotList;
using protocol::updates::PackageNameList;
using protocol::updates::PeriodicCheck;
using protocol::updates::Status;

namespace {

constexpr char invalid_state[] = "Pipeline is not in a valid state!";

// An empty message that tells the router the payload type of a route; routes without a payload
// type pass nullptr.
template <typename Message>
router::payload_prototype prototype() {
  return std::make_shared<Message>();
}

// Lets the constructor set the handler inside its initializer list, before the pipeline is built.
// A handler already present in the options is replaced.
pipeline::pipeline_options reporting_to(pipeline::pipeline_options options,
                                        const std::shared_ptr<updates_reporting_handler>& handler) {
  options.reporting_handler = handler;
  return options;
}

// Depot keys and IVs stay inside the service.
Depository without_secrets(Depository depository) {
  // The parameter is taken by value, so the pipeline's own depository keeps the keys it needs.
  for (Depot& depot : *depository.mutable_depots()) {
    depot.clear_key();
    depot.clear_iv();
  }
  return depository;
}

// Builds each entry field by field, so a depot's key and IV are not carried over. The build id
// belongs to the depository and is repeated in each entry, which lets a client tell the entries of
// two builds apart.
DepotList depot_infos(const Depository& depository, bool with_files) {
  DepotList list;
  for (const Depot& depot : depository.depots()) {
    Depot::Info* info = list.add_depot();
    info->set_name(depot.name());
    info->set_state(depot.state());
    info->set_local_folder(depot.local_folder());
    info->set_build_id(depository.build_id());
    if (with_files) *info->mutable_files() = depot.files();
  }
  return list;
}

}  // namespace

// Members are initialised in the order of their declaration, so reporting_handler_ exists by the
// time reporting_to reads it for pipeline_. Keep pipeline_ declared after the members it uses.
updates_endpoint_impl::updates_endpoint_impl(std::shared_ptr<router::message_queue> queue,
                                             std::shared_ptr<installer_access> installer,
                                             pipeline::pipeline_options options)
    : endpoint_base("updates", std::move(queue)),
      installer_(std::move(installer)),
      jobs_(std::make_shared<ordered_background_jobs>()),
      reporting_handler_(std::make_shared<updates_reporting_handler>()),
      pipeline_(reporting_to(std::move(options), reporting_handler_)) {}

// Members are destroyed in reverse order: pipeline_ goes first, while the job list and the
// reporting handler that its callbacks use still exist.
updates_endpoint_impl::~updates_endpoint_impl() = default;

// The handler holds a plain this, unlike the jobs of _post, so it must not be called once the
// endpoint is gone.
router::request_handler updates_endpoint_impl::_bind(status (updates_endpoint_impl::*handler)(const request_ptr&)) {
  return [this, handler](const request_ptr& request) { return (this->*handler)(request); };
}

// Ties each path to its handler and payload type. Sending and receiving are registered separately:
// a path needs register_broadcast for what the endpoint announces and register_subscription for
// what it listens to, even when it is also a request route.
void updates_endpoint_impl::register_routes() {
  register_get(routes::info, _bind(&updates_endpoint_impl::on_info), nullptr);
  register_get(routes::next_info, _bind(&updates_endpoint_impl::on_next_info), nullptr);
  register_get(routes::status, _bind(&updates_endpoint_impl::on_status), nullptr);
  register_set(routes::reset, _bind(&updates_endpoint_impl::on_reset), nullptr);
  register_set(routes::purge, _bind(&updates_endpoint_impl::on_purge), nullptr);
  // This registration also admits remove requests; the handler tells the verbs apart itself and
  // answers INVALID_ARG to those it does not support.
  register_get_set_remove(routes::channel, _bind(&updates_endpoint_impl::on_channel), prototype<Channel>());
  register_get_set_remove(routes::periodic_check, _bind(&updates_endpoint_impl::on_periodic_check),
                          prototype<PeriodicCheck>());
  register_set(routes::check_now, _bind(&updates_endpoint_impl::on_check_now), nullptr);
  register_set(routes::download, _bind(&updates_endpoint_impl::on_download), nullptr);
  register_get(routes::depots, _bind(&updates_endpoint_impl::on_depots), nullptr);
  register_get(routes::next_depots, _bind(&updates_endpoint_impl::on_next_depots), nullptr);
  register_get_set_remove(routes::depot_info, _bind(&updates_endpoint_impl::on_depot_info), prototype<Depot::Info>());
  register_set(routes::install, _bind(&updates_endpoint_impl::on_install), nullptr);
  // Both depot subscriptions listen to broadcasts that publish_depot_info sends: one for the next
  // build, one for the current build.
  register_subscription(routes::next_depot_info, _bind(&updates_endpoint_impl::on_next_depot_info));
  register_subscription(routes::depot_info, _bind(&updates_endpoint_impl::on_depot_info_changed));
  register_get(routes::depot_content, _bind(&updates_endpoint_impl::on_depot_content), prototype<ContentRequest>());
  register_get(routes::pipeline, _bind(&updates_endpoint_impl::on_pipeline_to_local), prototype<ContentRequest>());
  register_get(routes::reboot_needed, _bind(&updates_endpoint_impl::on_reboot_needed), prototype<PackageNameList>());
  register_get(routes::repair_configuration, _bind(&updates_endpoint_impl::on_repair_configuration), nullptr);
  register_broadcast(routes::status, prototype<Status>());
  register_broadcast(routes::depot_info, prototype<Depot::Info>());
  register_broadcast(routes::next_depot_info, prototype<Depot::Info>());
  register_broadcast(routes::periodic_check, prototype<PeriodicCheck>());
  register_broadcast(routes::channel, prototype<Channel>());
  register_broadcast(routes::restart_incoming, nullptr);
  register_broadcast(routes::restart_now, nullptr);
  register_broadcast(routes::reboot, nullptr);
  register_set(routes::depot_reinstall, _bind(&updates_endpoint_impl::on_depot_reinstall), prototype<Depot::Reinstall>());
}

router::request::status updates_endpoint_impl::on_info(const request_ptr& request) {
  // The whole depository goes out here, not an extract as in on_depots, so the secrets have to be
  // removed first.
  return request->complete(without_secrets(pipeline_.get_current_depository()));
}

router::request::status updates_endpoint_impl::on_next_info(const request_ptr& request) {
  return request->complete(without_secrets(pipeline_.get_next_depository()));
}

// Uses the same path and message as publish_status, so a client can read the status once and then
// follow the broadcasts.
router::request::status updates_endpoint_impl::on_status(const request_ptr& request) {
  return request->complete(pipeline_.get_status());
}

router::request::status updates_endpoint_impl::on_reset(const request_ptr& request) {
  pipeline_.reset();
  return request->complete_success();
}

router::request::status updates_endpoint_impl::on_purge(const request_ptr& request) {
  pipeline_.purge();
  return request->complete_success();
}

router::request::status updates_endpoint_impl::on_channel(const request_ptr& request) {
  if (request->is_get()) return request->complete(pipeline_.get_channel());
  if (!request->is_set()) return request->complete(Result::INVALID_ARG, "Invalid verb");
  Channel channel;
  request->unpack_or_throw(channel);
  // " beta_2\n" becomes "beta_2", while "Beta" and a blank name give no value and leave the stored
  // channel untouched.
  const std::optional<std::string> name = checked_channel_name(channel.name());
  if (!name) {
    VEXO_UPDATES_LOG_ERROR("Channel contains invalid characters! (Only use a-z, 0-9, _)\n");
    // The error text is empty; the reason appears only in the log.
    return request->complete(Result::INVALID_ARG, std::string());
  }
  // What is stored is what was checked: surrounding blanks would end up in the channel's URL.
  channel.set_name(*name);
  pipeline_.set_channel(channel);
  // Sent after storing, so a subscriber that reads the channel in response finds the new one. It
  // carries the trimmed name, and an exception from set_channel prevents it.
  router::router::broadcast(routes::channel, channel);
  return request->complete_success();
}

router::request::status updates_endpoint_impl::on_periodic_check(const request_ptr& request) {
  if (request->is_get()) return request->complete(pipeline_.get_periodic_check());
  if (!request->is_set()) return request->complete(Result::INVALID_ARG, "Invalid verb");
  PeriodicCheck check;
  request->unpack_or_throw(check);
  // Stored before it is broadcast, as in on_channel; the broadcast repeats the settings as they
  // were received.
  pipeline_.set_periodic_check(check);
  router::router::broadcast(routes::periodic_check, check);
  return request->complete_success();
}

router::request::status updates_endpoint_impl::on_check_now(const request_ptr& request) {
  // The pipeline decides whether a check is possible in its present state; a refusal becomes
  // FAULTED, as in on_download.
  if (!pipeline_.check_now()) return request->complete(Result::FAULTED, invalid_state);
  return request->complete_success();
}

router::request::status updates_endpoint_impl::on_download(const request_ptr& request) {
  if (!pipeline_.download_updates()) return request->complete(Result::FAULTED, invalid_state);
  return request->complete_success();
}

router::request::status updates_endpoint_impl::on_depots(const request_ptr& request) {
  // Leaves out the file lists; a client gets the files of a single depot through on_depot_info.
  return request->complete(depot_infos(pipeline_.get_current_depository(), false));
}

router::request::status updates_endpoint_impl::on_next_depots(const request_ptr& request) {
  // Includes the files, because the next build has no request route for a single depot: its depot
  // path is only broadcast and subscribed to.
  return request->complete(depot_infos(pipeline_.get_next_depository(), true));
}

router::request::status updates_endpoint_impl::on_depot_info(const request_ptr& request) {
  Depot::Info info;
  // Unpacked before the verb is examined, so a get needs a payload too: it names the depot. An
  // unreadable payload leaves the handler by exception.
  request->unpack_or_throw(info);
  if (request->is_get()) {
    // Kept in a local variable because depot points into it until the answer is built.
    const Depository current = pipeline_.get_current_depository();
    const Depot* depot = routes::find_depot(current, info.name());
    if (depot == nullptr) {
      return request->complete(Result::INVALID_ARG,
                               util::string_format("Could not find depot with name '%s'!", info.name().c_str()));
    }
    info.set_state(depot->state());
    info.set_local_folder(depot->local_folder());
    info.set_build_id(current.build_id());
    for (const std::string& file : depot->files()) info.add_files(file);
    return request->complete(info);
  }
  if (request->is_set()) {
    // Set asks the pipeline to download the depot instead of changing the info. Failure is
    // signalled by a result with an empty name, not by an exception or a flag, so the name has to
    // be tested before the result is sent back.
    const Depot::Info requested = pipeline_.download_depot(info.name());
    if (requested.name().empty()) {
      return request->complete(Result::INVALID_ARG,
                               util::string_format("An error occurred depot with name '%s'!", info.name().c_str()));
    }
    return request->complete(requested);
  }
  return request->complete(Result::INVALID_ARG, "Only GET/SET are supported!");
}

// The received info is not unpacked: the broadcast merely prompts the pipeline to look at the next
// build again. A change of a next-build depot thus travels from the pipeline through
// publish_depot_info and back into the pipeline.
router::request::status updates_endpoint_impl::on_next_depot_info(const request_ptr& request) {
  pipeline_.check_next_ready();
  return request->complete_success();
}

router::request::status updates_endpoint_impl::on_depot_content(const request_ptr& request) {
  ContentRequest content;
  request->unpack_or_throw(content);
  pipeline::uri address;
  address.parse(content.pipeline_url());
  if (!address.valid()) return request->complete(Result::INVALID_ARG, "invalid pipeline url!");
  // Content comes from the current build alone; a URL naming a depot found only in the next build
  // ends in "cannot find depot!".
  const Depository current = pipeline_.get_current_depository();
  const Depot* depot = routes::find_depot(current, address.name());
  if (depot == nullptr) return request->complete(Result::INVALID_ARG, "cannot find depot!");
  const auto& files = depot->files();
  // The path must equal an entry of the depot's file list byte for byte, so a file that lies in
  // the local folder but is not listed is not served.
  if (std::find(files.begin(), files.end(), address.path()) == files.end()) {
    return request->complete(Result::INVALID_ARG, "cannot find file!");
  }
  const boost::filesystem::path folder(depot->local_folder());
  // An empty path gets this far only when the list holds an empty entry; local_folder itself is
  // then what is read.
  const boost::filesystem::path file = address.path().empty() ? folder : folder / address.path();
  // The file is read whole into the message, so a large file takes that much memory. The answer
  // reuses the request's message and therefore also returns the URL it belongs to.
  content.set_content(util::platform::bin_read(file));
  return request->complete(content);
}

router::request::status updates_endpoint_impl::on_pipeline_to_local(const request_ptr& request) {
  ContentRequest content;
  request->unpack_or_throw(content);
  pipeline::uri address;
  // Parsed for its validity check only; the translation below receives the original text.
  address.parse(content.pipeline_url());
  if (!address.valid()) {
    VEXO_UPDATES_LOG_ERROR("given invalid pipeline url: %s\n", content.pipeline_url().c_str());
    return request->complete(Result::INVALID_ARG, "invalid pipeline url");
  }
  content.set_local_url(pipeline_.pipeline_url_to_local(content.pipeline_url()));
  // An empty translation means there is no local URL for this address: NOT_FOUND, as distinct from
  // INVALID_ARG for an address that cannot be parsed.
  if (content.local_url().empty()) return request->complete(Result::NOT_FOUND, std::string());
  return request->complete(content);
}

std::shared_ptr<router::endpoint_base> make_updates_endpoint(std::shared_ptr<router::message_queue> queue) {
  return make_updates_endpoint(std::move(queue), std::make_shared<process_installer_access>());
}

std::shared_ptr<router::endpoint_base> make_updates_endpoint(std::shared_ptr<router::message_queue> queue,
                                                             std::shared_ptr<installer_access> installer) {
  // The endpoint has to be created as a shared object, since _post relies on weak_from_this. The
  // default options leave the pipeline's storage at its usual place; the constructor adds the
  // reporting handler.
  return std::make_shared<updates_endpoint_impl>(std::move(queue), std::move(installer), pipeline::pipeline_options());
}

}  // namespace vexo::updates
