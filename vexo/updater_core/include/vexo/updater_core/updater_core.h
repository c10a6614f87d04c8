#pragma once
// The service's start-up and shutdown: the background queue, the router "updater" with its log
// sink, the API server on its port ranges, the installer, and the service's endpoints, brought up
// in that order and taken down in reverse. startup and shutdown may be called from any thread;
// one runs at a time (a shutdown waits for a start-up in progress). A second startup, or a
// shutdown while not started, only logs.

#include <functional>
#include <memory>
#include <vector>

namespace vexo::router {
class endpoint_base;
}  // namespace vexo::router

namespace vexo::updater_core {

// Makes one endpoint of the service; may throw, which ends the start-up.
using endpoint_factory = std::function<std::shared_ptr<router::endpoint_base>()>;

// The service's endpoints in registration order: the API server's, the updater's crash
// reporting, the updates endpoint and the audio-driver settings.
std::vector<endpoint_factory> service_endpoints();

// Brings the service up with service_endpoints(). Throws what a step throws: the unit then stays
// not started and what was made so far stays in place until shutdown_remains or process exit.
void startup();
void startup(const std::vector<endpoint_factory>& endpoints);

// Stops accepting API connections, stops the router and its endpoints, releases the background
// queue and deletes the installer, the API server and the router. Throws nothing of its own.
void shutdown();

// What a failed start-up left behind, deleted in a safe order (router, installer, API server,
// the router's log sink); nothing when the unit is started or nothing is left.
void shutdown_remains();

bool is_started();

}  // namespace vexo::updater_core
