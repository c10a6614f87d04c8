/*
 * Gives the process routes to the API server's state and lets it be started and stopped by
 * request. Starting and stopping block, so they run on the background queue and complete their
 * request from there. The list of connected peer routers is built from the broadcasts the server
 * sends as peers come and go, and a GET returns it; one mutex guards it, since both handlers touch
 * it.
 */
#include "vexo/api/server_endpoint.h"

#include <algorithm>

#include "vexo/api/server.h"
#include "vexo/protocol/message.pb.h"
#include "vexo/util/dp_queue.h"

namespace vexo::api {

using protocol::Message;
using protocol::Result;

namespace {

// Messages on these paths are the API server's own business and never enter the router from a
// client; a sender inside the process gets this answer.
router::request_handler not_through_router(const char* text) {
  // Keeps the pointer, not a copy of the text, so the text must outlive the handler; the string
  // literals passed below do.
  return [text](const std::shared_ptr<router::request>& request) {
    return request->complete(Result::NOT_IMPLEMENTED, text);
  };
}

}  // namespace

server_endpoint::server_endpoint() : endpoint_base("api", nullptr) {}

std::shared_ptr<server_endpoint> make_server_endpoint() { return std::make_shared<server_endpoint>(); }

void server_endpoint::register_routes() {
  using protocol::api::remote_router_connection;
  using protocol::api::remote_router_connections;
  // The server handles this path and the two below as it reads a client's frame, before anything
  // is injected into the router. The routes here still declare the payload types.
  add_handler(Message::BROADCAST, "/remote_router_hello",
              not_through_router("server_endpoint::s_remote_router_hello: Should not be sent through the router."),
              std::make_shared<remote_router_connection>());
  add_handler(Message::BROADCAST, "/register_remote_route",
              not_through_router(
                  "server_endpoint::s_register_remote_route_handler: Should not be sent through the router."),
              std::make_shared<protocol::Routes>());
  add_handler(Message::BROADCAST, "/unregister_remote_route",
              not_through_router(
                  "server_endpoint::s_unregister_remote_route_handler: Should not be sent through the router."),
              std::make_shared<protocol::Routes>());
  add_handler(Message::BROADCAST, "/remote_router_connection",
              [this](const std::shared_ptr<router::request>& r) { return on_remote_router_connection(r); },
              std::make_shared<remote_router_connection>());
  // The API server sends it itself: no client may.
  register_broadcast("/remote_router_connection", std::make_shared<remote_router_connection>());
  register_get("/remote_router_connections",
               [this](const std::shared_ptr<router::request>& r) { return on_get_remote_router_connections(r); },
               std::make_shared<remote_router_connections>());
}

// The server is looked up when the job runs, not when it is queued, so one that went away in
// between is answered NOT_READY.
router::request::status server_endpoint::start(const std::shared_ptr<router::request>& request) {
  const bool queued = util::dp_queue::enqueue_background([request] {
    server* api = server::current();
    if (api == nullptr) {
      request->complete(Result::NOT_READY, "no API server.");
      return;
    }
    api->start();
    // start only launches the worker thread; the wait tells whether a port was bound. UNREACHABLE
    // can therefore mean that the server is still retrying its ports.
    if (api->wait_until_listening()) {
      request->complete_success();
    } else {
      request->complete(Result::UNREACHABLE, "the API server is not listening.");
    }
  });
  // A job that was not queued never runs, so the request is completed here instead, and just once.
  if (!queued) return request->complete(Result::NOT_READY, "no background queue.");
  return router::request::status::pending_detached;
}

// Having no server counts as success: there is nothing left to stop.
router::request::status server_endpoint::stop(const std::shared_ptr<router::request>& request) {
  const bool queued = util::dp_queue::enqueue_background([request] {
    if (server* api = server::current()) {
      api->stop();
      // Makes the reply mean that the worker thread has ended, not merely that it was told to. It
      // is also why this runs in the background: join throws on the worker thread itself.
      api->join();
    }
    request->complete_success();
  });
  if (!queued) return request->complete(Result::NOT_READY, "no background queue.");
  return router::request::status::pending_detached;
}

router::request::status server_endpoint::on_remote_router_connection(const std::shared_ptr<router::request>& request) {
  std::lock_guard<std::mutex> guard(mutex_);
  protocol::api::remote_router_connection record;
  // Unpacked before the list is touched, so a payload that throws leaves it unchanged.
  request->unpack_or_throw(record);
  // A connect is appended without looking for duplicates, so a name announced by two connections
  // has two entries, and each disconnect takes away one.
  if (record.connected()) {
    *connections_.add_connections() = record;
  } else {
    // Several connections may announce one name: the entry of the one that left is the first of
    // that name with its service id too, else the first of that name.
    auto* list = connections_.mutable_connections();
    const auto same_name = [&record](const protocol::api::remote_router_connection& each) {
      return each.uid() == record.uid();
    };
    auto gone = std::find_if(list->begin(), list->end(), [&](const protocol::api::remote_router_connection& each) {
      return same_name(each) && each.service_id() == record.service_id();
    });
    // With entries (a, 1) and (a, 2), the leaving of (a, 2) erases the second; that of (a, 3)
    // matches no pair and erases the first. An unknown name erases nothing and still succeeds.
    if (gone == list->end()) gone = std::find_if(list->begin(), list->end(), same_name);
    if (gone != list->end()) list->erase(gone);
  }
  return request->complete_success();
}

router::request::status server_endpoint::on_get_remote_router_connections(
    const std::shared_ptr<router::request>& request) {
  // Held until complete returns, so that no connect or disconnect changes the list while the reply
  // is made from it.
  std::lock_guard<std::mutex> guard(mutex_);
  return request->complete(connections_);
}

}  // namespace vexo::api
