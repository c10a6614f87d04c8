/*
 * Builds and takes down the process-wide parts the service runs on. startup() clears leftovers,
 * then creates the queue, the log sink, the router, the API server, the installer and the settings
 * before it registers the endpoints and starts the router. shutdown() undoes a completed start;
 * shutdown_remains() clears up after one that threw. The started flag, guarded by one mutex,
 * decides which of them has work to do.
 */
#include "vexo/updater_core/updater_core.h"

#include <mutex>
#include <string>

#include <boost/filesystem/operations.hpp>

#include "ostrel/util/LoggerMgr.h"
#include "vexo/api/server.h"
#include "vexo/api/server_endpoint.h"
#include "vexo/configuration/paths.h"
#include "vexo/driver_registry/driver_registry_endpoint.h"
#include "vexo/installer/installer.h"
#include "vexo/pipeline/leftovers.h"
#include "vexo/router/endpoint_base.h"
#include "vexo/router/router.h"
#include "vexo/sentry/crash_reporting_endpoint.h"
#include "vexo/settings/file_storage.h"
#include "vexo/settings/settings.h"
#include "vexo/updates/updates_endpoint.h"
#include "vexo/updater_core/crash_reporting_services.h"
#include "vexo/util/dp_queue.h"
#include "vexo/util/feature_flags/feature_keys.h"
#include "vexo/util/feature_flags/features.h"
#include "vexo/util/logging/klog_sink.h"
#include "vexo/util/platform/files.h"
#include "winsys/file_lock.h"

namespace vexo::updater_core {
namespace {

constexpr char channel[] = "updater_core";

// Serialises startup and shutdown; guards the state below.
std::mutex& unit_mutex() {
  // Built on first use, so the mutex exists whichever caller comes first.
  static std::mutex mutex;
  return mutex;
}
bool started = false;
std::shared_ptr<util::logging::klog_sink> router_log_sink;
// The deployment's settings the update pipeline reads (update host, depot keys); only read here.
std::unique_ptr<file_storage> settings_backend;

void log(const char* text) { OSTREL_UTIL_LOG_INFO(channel, "%s", text); }

router::router::options router_options() {
  router::router::options options;
  options.remote = false;
  options.worker_threads = 0;
  // Taken from the unit's pointer, so the sink has to be made before this is called, as startup()
  // does.
  options.sink = router_log_sink;
  return options;
}

api::server::options api_options() {
  api::server::options options;
  options.first_port = 9100;
  options.last_port = 9109;
  options.subprotocols = {"json", "protobuf"};
  options.http_first_port = 9180;
  options.http_last_port = 9189;
  util::feature_flags::features* flags = util::feature_flags::features::current();
  options.websocket_debug_enabled =
      flags != nullptr && flags->is_enabled(util::feature_flags::websocket_debug_enabled, false);
  return options;
}

void open_settings() {
  // With a store already open, settings_backend stays null, and close_settings() takes that as the
  // sign to leave the store alone.
  if (settings::current() != nullptr) return;
  settings_backend = std::make_unique<file_storage>(configuration::paths::settings_file());
  settings::create(settings_backend.get());
}

// Only the store this unit opened; one made by an embedding program stays its own.
void close_settings() {
  if (settings_backend == nullptr) return;
  // The settings were given a raw pointer to the backend, so they go first.
  settings::destroy();
  settings_backend.reset();
}

// What a killed run left behind goes before anything new is written: the update road's files
// (the pipeline knows their names) and the installer's temporary copies of its record. All of it
// under the record's lock, which an install holds while it promotes a build and writes its record
// (and their temporary copies), so nothing of a running install is taken for a leftover.
void remove_leftovers() {
  const boost::filesystem::path record = configuration::paths::installation_file();
  // Held until the function returns, so both removals below run under it.
  const std::unique_ptr<winsys::exclusive_file_lock> lock = installer::installer::lock_record(record);
  if (!lock->held()) {
    OSTREL_UTIL_LOG_WARNING(channel, "Nothing of an earlier run removed: the installation file cannot be locked\n");
    return;
  }
  pipeline::remove_leftovers(configuration::paths::updater_storage_directory(), boost::filesystem::path());
  // Accepts temporary copies of the record alone, not those of other files in the same folder.
  const auto of_record = [&](const std::string& name) { return name == record.filename().string(); };
  boost::system::error_code ignored;
  for (const boost::filesystem::path& copy : util::platform::replace_file_leftovers(record.parent_path(), of_record)) {
    OSTREL_UTIL_LOG_INFO(channel, "Removing what an earlier run left behind: %s\n", copy.c_str());
    boost::system::error_code ignored;
    boost::filesystem::remove(copy, ignored);
  }
}

void delete_singletons() {
  installer::installer::destroy();
  api::server::destroy();
  router::router::destroy();
  close_settings();
}

}  // namespace

// The list holds factories, not endpoints: nothing is made until startup() calls them, when the
// router, the API server and the installer exist.
std::vector<endpoint_factory> service_endpoints() {
  return {
      [] { return api::make_server_endpoint(); },
      [] { return crash_reporting::updater::create_endpoint(nullptr, crash_reporting_services()); },
      [] { return updates::make_updates_endpoint(nullptr); },
      [] { return driver_registry::create_endpoint(nullptr); },
  };
}

void startup() { startup(service_endpoints()); }

void startup(const std::vector<endpoint_factory>& endpoints) {
  const std::lock_guard<std::mutex> lock(unit_mutex());
  if (started) {
    log("already started...\n");
    return;
  }
  log("starting up...\n");
  remove_leftovers();
  util::dp_queue::create_background();
  router_log_sink = std::make_shared<util::logging::klog_sink>("router");
  router::router::create("updater", router_options());
  api::server::create(api_options());
  installer::installer::create();
  open_settings();
  // Each endpoint is registered before the next one is made, so a factory that throws leaves the
  // earlier ones registered.
  for (const endpoint_factory& make : endpoints) router::router::register_endpoint(make());
  log("starting up router...\n");
  router::router::current()->start();
  // Set last, so a throw in any step above leaves the unit counted as not started, and
  // shutdown_remains() rather than shutdown() does the clearing.
  started = true;
}

void shutdown() {
  const std::lock_guard<std::mutex> lock(unit_mutex());
  if (!started) {
    log("not started...\n");
    return;
  }
  log("shutting down...\n");
  log("stopping API server acceptance of new connections...\n");
  // New connections end first, then the router stops, then the queue goes; the singletons are
  // deleted after that, when this work has come to an end.
  if (api::server* server = api::server::current()) server->stop_accepting_new_connections();
  log("shutting down router...\n");
  if (router::router* r = router::router::current()) r->stop();
  log("stopping all background threads...\n");
  util::dp_queue::destroy_background();
  log("delete all singletons...\n");
  delete_singletons();
  router_log_sink.reset();
  started = false;
  log("shut down completed... exiting.\n");
}

void shutdown_remains() {
  const std::lock_guard<std::mutex> lock(unit_mutex());
  if (started) return;
  // After a failed start the router has not been through stop(), and it is destroyed ahead of the
  // installer and the API server. delete_singletons() takes it after them, once shutdown() has
  // stopped it.
  router::router::destroy();
  installer::installer::destroy();
  api::server::destroy();
  close_settings();
  util::dp_queue::destroy_background();
  router_log_sink.reset();
}

bool is_started() {
  // Waits for a start-up or shutdown in progress. The mutex is not recursive, so an endpoint
  // factory must not call this.
  const std::lock_guard<std::mutex> lock(unit_mutex());
  return started;
}

}  // namespace vexo::updater_core
