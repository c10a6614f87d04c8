#include "vexo/updater_core/crash_reporting_services.h"

#include "vexo/api/server.h"
#include "vexo/util/feature_flags/features.h"
#include "vexo/util/platform/system.h"

namespace vexo::updater_core {

crash_reporting::sentry_services crash_reporting_services() {
  crash_reporting::sentry_services services;
  services.is_feature_enabled = [](const std::string& name, bool fallback) {
    util::feature_flags::features* flags = util::feature_flags::features::current();
    return flags != nullptr ? flags->is_enabled(name, fallback) : fallback;
  };
  services.machine_id = [] { return util::platform::get_machine_uuid(); };
  // The host of the consent backend is the peer whose connection holds the backend's status
  // route; another connection may announce the same name.
  services.is_consent_peer = [](const router::request& request) {
    const api::server* server = api::server::current();
    return server != nullptr && server->sent_by_consent_keeper(request);
  };
  return services;
}

}  // namespace vexo::updater_core
