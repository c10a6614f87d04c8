/*
 * Routes a message locally when its path has a local entry and otherwise pushes it onto
 * websocket_queue_, whose handler writes it to the peer. A parsed frame from the peer goes one of
 * three ways: an answer completes the waiting request with its msg_id, an OPTIONS message sets off
 * the hello and the route announcements, and the rest goes to local handlers whose completion
 * writes the answer back. start creates the queue and the client, so it must run before anything
 * is forwarded.
 */
#include "remote_router_impl.h"

#include <utility>
#include <vector>

#include "endpoint_context.h"
#include "future_result_impl.h"
#include "message_queue_impl.h"
#include "current_router.h"
#include "remote_router_paths.h"
#include "request_impl.h"
#include "vexo/protocol/api.pb.h"
#include "vexo/protocol/message.pb.h"
#include "vexo/router/log.h"
#include "vexo/util/websocket_client.h"

namespace vexo::router {

namespace {

using protocol::Message;
using protocol::Result;

// Verbs that go to one handler. Their paths are announced behind this router's name, which
// local_path strips again; other verbs use the same path on both sides.
bool single_receiver(std::int32_t verb) { return verb == Message::GET || verb == Message::SET; }

// How long stop waits for each withdrawal to be written.
constexpr std::int64_t withdrawal_wait_ms = 1000;

}  // namespace

remote_router_impl::remote_router_impl(const std::string& name, const router::options& options, std::uint16_t port)
    : router_impl(name, options), port_(port), service_id_(options.service_id) {}

remote_router_impl::~remote_router_impl() {
  // The client's callbacks use this object: they end before it goes.
  std::unique_ptr<util::websocket_client> client;
  {
    util::writer_lock_guard guard(client_lock_);
    client.swap(client_);
  }
  client.reset();
}

void remote_router_impl::start() {
  util::writer_lock_guard guard(state_lock_);
  // The queue must exist before the client starts, because the client's callbacks use it. It is
  // also assigned before its route is registered, since register_handler compares against
  // websocket_queue_ to leave that route unannounced.
  websocket_queue_ = std::static_pointer_cast<message_queue_impl>(create_message_queue(websocket_queue_name));
  // Through the queue (which keeps the token) but not announced: see register_handler.
  websocket_queue_->register_handler(Message::BROADCAST, remote_paths::register_route, websocket_handler(), nullptr);
  auto client = std::make_unique<util::websocket_client>(
      nullptr, [this](const std::string& payload) { on_router_message(payload); }, [this] { on_router_close(); },
      [this] { on_router_fail(); });
  client->set_port(port_);
  client->set_format(util::websocket_client::format_protobuf, util::websocket_client::opcode_binary);
  client->start();
  {
    util::writer_lock_guard client_guard(client_lock_);
    client_ = std::move(client);
  }
  start_endpoints();
}

void remote_router_impl::stop() {
  bool connected = false;
  {
    util::reader_lock_guard guard(state_lock_);
    connected = connected_;
  }
  if (connected) {
    // Each withdrawal is written by the queue's worker: stop waits for that (briefly) before the
    // core cancels what the queues still hold.
    std::vector<std::shared_ptr<future_result>> withdrawals;
    for (const announced_route& route : routes(false)) {
      protocol::Routes routes;
      protocol::Routes::Route* withdrawn = routes.add_route();
      withdrawn->set_verb(static_cast<Message::Verb>(route.verb));
      // With the name node1, a GET route /status is withdrawn as node1/status, the form it was
      // announced in; a BROADCAST route keeps its path.
      withdrawn->set_path(single_receiver(route.verb) ? name() + route.path : route.path);
      Message message;
      message.set_verb(Message::BROADCAST);
      message.set_path(remote_paths::unregister_route);
      message.mutable_payload()->PackFrom(routes);
      withdrawals.push_back(send_future(std::move(message)));
    }
    // All withdrawals are queued before the first wait, so the waits overlap with the writing. At
    // worst each runs out in turn: 3 stuck withdrawals take up to 3 seconds.
    for (const std::shared_ptr<future_result>& withdrawal : withdrawals) withdrawal->wait_for(withdrawal_wait_ms);
  }
  router_impl::stop();
  std::unique_ptr<util::websocket_client> client;
  {
    util::writer_lock_guard guard(client_lock_);
    client.swap(client_);
  }
  if (client) client->stop();
}

// Counts entries of every verb, so a local route of any verb keeps all messages sent on that path
// from being forwarded.
std::size_t remote_router_impl::count_routes(const std::string& path) const {
  util::reader_lock_guard guard(table_);
  return table_.entries.count(path);
}

// True means that the message passed prepare_message, not that it was written: ready_to_dispatch
// may hold it back, and the outcome of the write does not reach this result.
bool remote_router_impl::send(Message message, completion_callback completion, const send_options& options) {
  if (count_routes(message.path()) != 0) return router_impl::send(std::move(message), std::move(completion), options);
  if (!prepare_message(message, options)) return false;
  if (ready_to_dispatch(message, completion, options)) forward(message, std::move(completion), nullptr, options);
  return true;
}

std::shared_ptr<future_result> remote_router_impl::send_future(Message message) {
  if (count_routes(message.path()) != 0) return router_impl::send_future(std::move(message));
  auto future = std::make_shared<future_result_impl>();
  if (!prepare_message(message, send_options())) {
    future->set_failure(message, Result::INVALID_ARG, "message invalid!");
    return future;
  }
  if (ready_to_dispatch(message, future)) forward(message, nullptr, future, send_options());
  return future;
}

// The table is consulted again, as routes may have come or gone while the request was held back.
void remote_router_impl::dispatch_request(const std::shared_ptr<request_impl>& held) {
  if (count_routes(held->path()) != 0) {
    router_impl::dispatch_request(held);
  } else {
    forward(held->message(), nullptr, held->future(), held->options());
  }
}

void remote_router_impl::forward(const Message& message, completion_callback completion,
                                 const std::shared_ptr<future_result_impl>& future, const send_options& options) {
  // Handling this request means writing it to the peer. The options must be set before the push,
  // which reads never_wait from them; without it the push may make the caller sleep for flow
  // control.
  auto forwarded = std::make_shared<request_impl>(message, websocket_handler(), std::move(completion));
  forwarded->set_options(options);
  if (future) forwarded->set_future(future);
  websocket_queue_->push_request(forwarded);
}

std::uint32_t remote_router_impl::register_handler(const std::shared_ptr<message_queue_impl>& queue, verb verb,
                                                   const std::string& path, request_handler handler,
                                                   vexo::router::payload_prototype prototype) {
  // The peer learns the router's own route with every hello.
  if (!queue || queue != websocket_queue_) register_remote_route(verb, path, prototype);
  return router_impl::register_handler(queue, verb, path, std::move(handler), std::move(prototype));
}

void remote_router_impl::register_remote_route(std::int32_t verb, const std::string& path,
                                               const vexo::router::payload_prototype& prototype) {
  protocol::Routes routes;
  protocol::Routes::Route* announced = routes.add_route();
  announced->set_verb(static_cast<Message::Verb>(verb));
  announced->set_path(single_receiver(verb) ? name() + path : path);
  if (prototype) announced->set_payload(prototype->GetTypeName());
  Message message;
  message.set_verb(Message::BROADCAST);
  message.set_path(remote_paths::register_route);
  message.mutable_payload()->PackFrom(routes);
  // start gave this path a local entry, so the announcement reaches the websocket queue's handler
  // that way. If the link is down the write fails, and on_hello_sent announces the registered
  // routes again later.
  send(std::move(message), nullptr, send_options());
}

bool remote_router_impl::is_connected() const {
  util::reader_lock_guard guard(state_lock_);
  return connected_;
}

void remote_router_impl::set_connection_handler(std::function<void(bool connected)> handler) {
  util::writer_lock_guard guard(state_lock_);
  connection_handler_ = std::move(handler);
}

request_handler remote_router_impl::websocket_handler() {
  // Held weakly, because the router owns the queue, the queue its requests and these the handler:
  // a strong pointer would close a cycle and keep the router alive.
  std::weak_ptr<router_impl> weak = weak_from_this();
  return [weak](const std::shared_ptr<request>& routed) {
    const std::shared_ptr<router_impl> self = weak.lock();
    if (!self) return routed->complete(Result::CANCELLED, shutting_down_text);
    return static_cast<remote_router_impl&>(*self).on_websocket_request(routed);
  };
}

completion_callback remote_router_impl::websocket_completion(const std::string& peer_path) {
  std::weak_ptr<router_impl> weak = weak_from_this();
  return [weak, peer_path](const std::shared_ptr<request>& done) {
    if (const std::shared_ptr<router_impl> self = weak.lock()) {
      static_cast<remote_router_impl&>(*self).on_websocket_request(done, peer_path);
    }
  };
}

bool remote_router_impl::write(const std::string& bytes) {
  // The shared lock keeps the client from being destroyed during the send, since teardown first
  // swaps the pointer out under the exclusive lock.
  util::reader_lock_guard guard(client_lock_);
  return client_ && client_->send(bytes);
}

request::status remote_router_impl::on_websocket_request(const std::shared_ptr<request>& routed,
                                                         const std::string& peer_path) {
  // A copy: once written, the peer's reply may complete the request at any moment.
  Message message = routed->message_copy();
  // The peer reads the answer's payload by the type of the route it sent the request to.
  if (!peer_path.empty()) message.set_path(peer_path);
  // Messages dispatched from the peer carry another origin, so a completed broadcast of the peer's
  // stops here and is not echoed to it.
  if (message.verb() == Message::BROADCAST && message.origin() != name()) {
    return routed->complete(Result::CANCELLED, std::string());
  }
  std::string bytes;
  if (message.SerializeToString(&bytes) && write(bytes)) {
    // A broadcast awaits no reply and is done once written. Any other request detaches: the queue
    // can write the next one while this one stays in in_flight_, where complete_reply finds it, so
    // two GETs can be under way together. The completion role ignores the returned status.
    return message.verb() == Message::BROADCAST ? routed->complete_success() : routed->pending_detached();
  }
  VEXO_ROUTER_ERROR("Websocket lib returned error.\n");
  return routed->complete(Result::INVALID_ARG, "Websocket lib returned error state.");
}

void remote_router_impl::on_router_message(const std::string& payload) {
  if (payload.empty()) return;
  Message message;
  if (!message.ParseFromString(payload)) {
    // Not the frame itself: its bytes are the peer's and could forge log lines.
    VEXO_ROUTER_ERROR("Failed to parse router message (%zu bytes)\n", payload.size());
    return;
  }
  // Checked before the verb: an answer carries this router's name as its origin, so a reply to an
  // own OPTIONS request does not set off another hello.
  if (message.origin() == name()) {
    complete_reply(message);
    return;
  }
  if (message.verb() == Message::OPTIONS) {
    protocol::api::remote_router_connection hello;
    hello.set_uid(name());
    hello.set_service_id(service_id_);
    Message announcement;
    announcement.set_verb(Message::BROADCAST);
    announcement.set_path(remote_paths::hello);
    announcement.mutable_payload()->PackFrom(hello);
    std::weak_ptr<router_impl> weak = weak_from_this();
    send(
        std::move(announcement),
        [weak](const std::shared_ptr<request>&) {
          if (const std::shared_ptr<router_impl> self = weak.lock()) {
            static_cast<remote_router_impl&>(*self).on_hello_sent();
          }
        },
        send_options());
    return;
  }
  dispatch_from_peer(message);
}

void remote_router_impl::complete_reply(const Message& reply) {
  if (!websocket_queue_) return;
  // active_requests returns a copy, so a completion may change in_flight_ without disturbing the
  // loop. A reply whose request is no longer there, such as one cancelled meanwhile, is dropped.
  for (const std::shared_ptr<request>& active : websocket_queue_->active_requests()) {
    if (active->msg_id() == reply.msg_id()) {
      complete_from_answer(*active, reply);
      return;
    }
  }
}

bool remote_router_impl::local_path(const Message& message, std::string& path) const {
  if (!single_receiver(message.verb())) {
    path = message.path();
    return true;
  }
  const std::string own = name();
  // The path must be longer than the name: with the name node1, node1/status yields /status, while
  // node1 alone is refused.
  if (message.path().size() <= own.size() || message.path().compare(0, own.size(), own) != 0) return false;
  path = message.path().substr(own.size());
  return true;
}

void remote_router_impl::dispatch_from_peer(const Message& message) {
  std::string path;
  if (!local_path(message, path)) {
    VEXO_ROUTER_ERROR("Dropping %s from the peer: the path does not name this router\n",
                      verb_name(message.verb()).c_str());
    return;
  }
  // The local path travels with the request, so that its handler (and a dispatching endpoint)
  // sees the route it registered; the answer goes back under the peer's path.
  Message local = message;
  local.set_path(path);
  std::vector<std::shared_ptr<request_impl>> made;
  {
    util::reader_lock_guard guard(table_);
    const auto range = table_.entries.equal_range(path);
    for (auto it = range.first; it != range.second; ++it) {
      const std::shared_ptr<endpoint_context>& entry = it->second;
      // Entries of the websocket queue are skipped, or the peer's message would be sent straight
      // back to it. One path can have entries for several verbs, so the verb is compared too.
      if (entry->queue() == websocket_queue_ || entry->verb() != message.verb()) continue;
      made.push_back(make_request(entry, local, websocket_completion(message.path())));
      if (single_receiver(message.verb())) break;
    }
  }
  // Done after the table's lock is released, so that no push runs under it.
  for (const std::shared_ptr<request_impl>& routed : made) push_routed(routed);
}

std::vector<remote_router_impl::announced_route> remote_router_impl::routes(bool with_own) const {
  std::vector<announced_route> listed;
  util::reader_lock_guard guard(table_);
  for (const auto& [path, entry] : table_.entries) {
    if (!with_own && entry->queue() == websocket_queue_) continue;
    listed.push_back({entry->verb(), path, entry->prototype()});
  }
  return listed;
}

void remote_router_impl::on_hello_sent() {
  // Copied first: the announcements are sent without the routing table's lock.
  for (const announced_route& route : routes(true)) register_remote_route(route.verb, route.path, route.prototype);
  // Set after the loop, so whoever sees connected_ true knows that the routes copied above have
  // been handed to send. stop sends withdrawals only if the flag is set.
  util::writer_lock_guard guard(state_lock_);
  connected_ = true;
  if (connection_handler_) connection_handler_(true);
}

// Also runs for an attempt that never opened, so the handler can get false several times in a row.
void remote_router_impl::on_router_fail() {
  util::writer_lock_guard guard(state_lock_);
  connected_ = false;
  if (connection_handler_) connection_handler_(false);
}

void remote_router_impl::on_router_close() {
  on_router_fail();
  // Nothing will answer what was written to the lost peer.
  if (!websocket_queue_) return;
  // Only requests in flight are completed; those still pending have not been written and stay in
  // the queue.
  for (const std::shared_ptr<request>& lost : websocket_queue_->active_requests()) {
    lost->complete(Result::UNREACHABLE, std::string());
  }
}

}  // namespace vexo::router
