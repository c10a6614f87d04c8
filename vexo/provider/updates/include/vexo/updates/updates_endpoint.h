#pragma once
// The factory the service's start-up calls for the updates endpoint, which it hands to the
// router. Needs the process-wide router when no queue is given.

#include <memory>

#include "vexo/router/types.h"

namespace vexo::updates {

class installer_access;

// queue: empty gives the endpoint its own queue named after it. The pipeline keeps its state in
// the updater's storage folder; the installer is the process-wide one (process_installer_access)
// unless another is given. Throws std::runtime_error "Can't create pipeline" when no pipeline
// can be made.
std::shared_ptr<router::endpoint_base> make_updates_endpoint(std::shared_ptr<router::message_queue> queue);
std::shared_ptr<router::endpoint_base> make_updates_endpoint(std::shared_ptr<router::message_queue> queue,
                                                             std::shared_ptr<installer_access> installer);

}  // namespace vexo::updates
