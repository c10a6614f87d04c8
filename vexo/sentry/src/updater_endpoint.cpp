// The updater's crash-reporting endpoint: consent from the consent keeper only.
#include "vexo/protocol/crash_reporting.pb.h"
#include "vexo/protocol/message.pb.h"
#include "vexo/router/endpoint_base.h"
#include "vexo/router/router.h"
#include "vexo/sentry/crash_reporting_endpoint.h"
#include "vexo/sentry/sentry.h"
#include "vexo/util/rw_lock_guard.h"

namespace vexo::crash_reporting::updater {
namespace {

using protocol::Result;
using protocol::crash_reporting::Status;
using router::request;

// Two messages change consent here, the status and the backend's shutdown broadcast, and both must
// pass from_consent_peer before they reach sentry::set_opted_in. The endpoint keeps no consent of
// its own; the value lives in the front.
class crash_reporting_endpoint_impl : public router::endpoint_base, public util::rw_lockable {
 public:
  crash_reporting_endpoint_impl(std::shared_ptr<router::message_queue> queue,
                                sentry_services services)
      : endpoint_base("crash_reporting_updater", std::move(queue)),
        services_(std::move(services)) {}

  void register_routes() override {
    // The router that registers the routes is the one whose own messages count as the keeper's.
    if (router::router* own = router::router::current()) own_origin_ = own->name();
    register_set(
        "/crash_reporting/updater/status",
        [this](const std::shared_ptr<request>& r) { return on_set_status(r); },
        std::make_shared<Status>());
    register_subscription("/lifecycle/backend_shutdown", [this](const std::shared_ptr<request>& r) {
      return on_backend_shutdown(r);
    });
    // Read once, when the routes are registered; switching the feature later does not by itself
    // add or remove the route.
    if (services_.feature("crash_route_enabled")) {
      register_set(
          "/crash_reporting/updater/crash",
          [](const std::shared_ptr<request>& r) { return r->complete_success(); }, nullptr);
    }
  }

  void on_starting() override {
    // Without a front there is nothing to start, and the endpoint still comes up.
    if (sentry* front = sentry::current()) front->startup();
  }

 private:
  request::status on_set_status(const std::shared_ptr<request>& r) {
    Status status;
    // Unpacking comes before the sender check, so a payload of another type leaves the handler by
    // exception, whoever sent it.
    r->unpack_or_throw(status);
    if (!from_consent_peer(*r)) return refuse(r);
    // Taken only after the sender is accepted; a refused request never waits for the writer lock.
    util::writer_lock_guard guard(*this);
    sentry::set_opted_in(status.enabled());
    return r->complete_success();
  }

  request::status on_backend_shutdown(const std::shared_ptr<request>& r) {
    if (!from_consent_peer(*r)) return refuse(r);
    // Holds until the next accepted status: one with enabled set turns reporting on again.
    sentry::set_opted_in(false);
    return r->complete_success();
  }

  // Consent is the user's, recorded by the consent keeper; no other sender may change it.
  bool from_consent_peer(const request& r) const {
    // A supplied predicate decides alone, and the name comparison is only the fallback. An empty
    // own_origin_ matches nobody; otherwise a message with a blank origin would equal it and pass.
    if (services_.is_consent_peer) return services_.is_consent_peer(r);
    return !own_origin_.empty() && r.message().origin() == own_origin_;
  }

  static request::status refuse(const std::shared_ptr<request>& r) {
    return r->complete(Result::UNAUTHORIZED, "Only the consent keeper may change crash-reporting consent.");
  }

  const sentry_services services_;
  std::string own_origin_;  // set before any handler runs
};

}  // namespace

std::shared_ptr<router::endpoint_base> create_endpoint(std::shared_ptr<router::message_queue> queue,
                                                       sentry_services services) {
  return std::make_shared<crash_reporting_endpoint_impl>(std::move(queue), std::move(services));
}

}  // namespace vexo::crash_reporting::updater
