#pragma once
// What the crash-reporting module takes from neighbours that the service wires in at start-up:
// feature flags, the machine id, and which senders may change the updater's consent. Each empty
// function falls back to the stated default. A plain value, copied into the front and the
// endpoints; the functions may be called from any thread.

#include <functional>
#include <string>

namespace vexo::router {
class request;
}  // namespace vexo::router

namespace vexo::crash_reporting {

struct sentry_services {
  // (feature name, default): the flag's value. Empty: the default.
  std::function<bool(const std::string& name, bool fallback)> is_feature_enabled;
  // The machine id sent as the reports' user id. Empty: no id.
  std::function<std::string()> machine_id;
  // True when the request comes from the peer that keeps the user's consent: from its own
  // connection, whatever name others announce. Empty: only messages of this process's own
  // router (origin equal to its name; a client is never heard under that name).
  std::function<bool(const router::request& request)> is_consent_peer;

  bool feature(const std::string& name, bool fallback = false) const {
    return is_feature_enabled ? is_feature_enabled(name, fallback) : fallback;
  }
};

}  // namespace vexo::crash_reporting
