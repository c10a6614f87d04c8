#pragma once
// What the crash-reporting front and its endpoint take from the rest of the service: the
// process-wide feature flags, the machine's identifier, and the consent keeper the API server
// knows. Any thread.

#include "vexo/sentry/sentry_services.h"

namespace vexo::updater_core {

crash_reporting::sentry_services crash_reporting_services();

}  // namespace vexo::updater_core
