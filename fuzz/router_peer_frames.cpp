// Frames from a peer, handed to both readers of them: the satellite router (frames from its peer's
// API server) and the endpoint proxy (frames from the remote site). Neither has a peer here, so
// every answer they try to write fails, as it would on a lost link; what matters is that no frame
// brings the process down.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "remote_router_impl.h"
#include "vexo/protocol/message.pb.h"
#include "vexo/router/endpoint_base.h"
#include "vexo/router/endpoint_websocket_proxy.h"
#include "vexo/router/router.h"
#include "vexo/util/dp_queue.h"

namespace {

using vexo::protocol::Message;
using vexo::router::request;

// Serves GET and SET /x and the broadcasts of /b, answering at once.
class local_endpoint : public vexo::router::endpoint_base {
 public:
  explicit local_endpoint(std::shared_ptr<vexo::router::message_queue> queue)
      : endpoint_base("local", std::move(queue)) {}
  void register_routes() override {
    const auto answer = [](const std::shared_ptr<request>& r) { return r->complete_success(); };
    register_get_set("/x", answer, nullptr);
    register_subscription("/b", answer);
  }
};

// Nothing listens on port 1.
constexpr std::uint16_t no_peer = 1;

struct harness {
  harness() {
    vexo::util::dp_queue::create_background();
    vexo::router::router::options options;
    options.worker_threads = 2;
    vexo::router::router::create("updater", options);
    proxy = std::make_shared<vexo::router::endpoint_websocket_proxy>(no_peer, no_peer);
    proxy->harvest_routes(std::make_unique<local_endpoint>(nullptr));
    vexo::router::router::register_endpoint(proxy);
    vexo::router::router::current()->start();

    satellite = std::make_shared<vexo::router::remote_router_impl>("agent", options, no_peer);
    satellite->register_endpoint(std::make_shared<local_endpoint>(satellite->create_message_queue("local")));
    satellite->start();
    // Stopped before the process's static objects go: their threads log until they are stopped.
    std::atexit([] {
      peers->satellite->stop();
      vexo::router::router::current()->stop();
    });
  }

  static harness* peers;

  std::shared_ptr<vexo::router::endpoint_websocket_proxy> proxy;
  std::shared_ptr<vexo::router::remote_router_impl> satellite;
};

harness* harness::peers = nullptr;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Made once and kept: the router and its threads live for the whole run.
  if (harness::peers == nullptr) harness::peers = new harness();
  const std::string frame(reinterpret_cast<const char*>(data), size);
  harness::peers->satellite->on_router_message(frame);
  harness::peers->proxy->on_message(frame);
  return 0;
}
