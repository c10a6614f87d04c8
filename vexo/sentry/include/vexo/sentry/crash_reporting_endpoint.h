#pragma once
// The crash-reporting module's two router endpoints. The updater endpoint ("crash_reporting_updater")
// starts the front, takes the consent status the consent keeper pushes and turns reporting off
// when that keeper's host shuts down. The backend endpoint ("crash_reporting_backend") keeps the
// user's consent in the settings, serves and pushes it, runs user-initiated report sessions and
// serves the reporting identity. Handlers run on each endpoint's queue and take the endpoint's
// lock before the front's.

#include <memory>
#include <string>

#include "vexo/sentry/sentry_services.h"

namespace vexo::protocol::crash_reporting {
class Status;
}  // namespace vexo::protocol::crash_reporting

namespace vexo::router {
class endpoint_base;
class message_queue;
}  // namespace vexo::router

namespace vexo::crash_reporting {

// Where the backend keeps the consent (the settings store in the service). Called on the
// endpoint's queue and its background jobs, one call at a time.
class consent_settings {
 public:
  virtual ~consent_settings() = default;
  // Replaces status with the one stored under key (a JSON object of the message, or a JSON string
  // holding its text, unknown fields ignored); leaves it as given when the key is missing, of
  // another type or does not parse.
  virtual void read_status(const std::string& key, protocol::crash_reporting::Status& status) = 0;
  virtual void write_status(const std::string& key,
                            const protocol::crash_reporting::Status& status) = 0;
};

namespace updater {
// queue may be empty: the endpoint gets a queue of its own.
std::shared_ptr<router::endpoint_base> create_endpoint(std::shared_ptr<router::message_queue> queue,
                                                       sentry_services services = {});
}  // namespace updater

namespace backend {
std::shared_ptr<router::endpoint_base> create_endpoint(std::shared_ptr<consent_settings> settings,
                                                       sentry_services services = {});
}  // namespace backend

}  // namespace vexo::crash_reporting
