/*
 * Hands instance calls to an implementation chosen once at construction, while the verb shortcuts
 * (get, set, remove, broadcast and the future forms) build a message and send it through whichever
 * router is current. The free functions at the end give other code, such as requests, the same
 * access to the current router. Without a current router, callbacks and futures are answered with
 * CANCELLED, endpoints are not registered and no queue is created.
 */
#include "vexo/router/router.h"

#include <utility>

#include "current_router.h"
#include "future_result_impl.h"
#include "request_impl.h"
#include "remote_router_impl.h"
#include "router_impl.h"
#include "vexo/protocol/message.pb.h"
#include "vexo/router/endpoint_base.h"
#include "vexo/router/log.h"
#include "vexo/util/uuid.h"

namespace vexo::router {

namespace {

using protocol::Message;
using protocol::Result;

Message message_for(verb verb, const std::string& path, const google::protobuf::Message* payload) {
  Message message;
  message.set_verb(verb);
  message.set_path(path);
  // Any stores the type next to the bytes, so the receiver can check it when unpacking. Without a
  // payload the field stays unset, which differs from an empty message of some type.
  if (payload != nullptr) message.mutable_payload()->PackFrom(*payload);
  return message;
}

}  // namespace

// The first text answers requests that meet a router that is down or missing; the second goes to
// what a deleted queue still holds.
const char* const shutting_down_text = "system is shutting down.";
const char* const unregistered_text = "endpoint was unregistered.";

router::router(const std::string& name, const options& opts) {
  // Set before the implementation is made, so that what its construction logs already goes to this
  // sink.
  log().set_sink(opts.sink);
  // An unnamed router gets a random id, since the name becomes the origin of messages that have
  // none.
  const std::string own = name.empty() ? util::random_uuid() : name;
  impl_ = opts.remote ? std::make_shared<remote_router_impl>(own, opts, opts.peer_port)
                      : std::make_shared<router_impl>(own, opts);
}

router::router(const std::string& name) : router(name, options()) {}

router::~router() = default;

void router::start() { impl_->start(); }
void router::stop() { impl_->stop(); }
void router::reset() { impl_->reset(); }

void router::send(protocol::Message message, completion_callback completion) {
  // The result is dropped here; a caller that must know whether the message was accepted uses the
  // overload below.
  impl_->send(std::move(message), std::move(completion), send_options());
}

bool router::send(protocol::Message message, completion_callback completion, const send_options& options) {
  return impl_->send(std::move(message), std::move(completion), options);
}

std::shared_ptr<future_result> router::send_future(protocol::Message message) {
  return impl_->send_future(std::move(message));
}

std::unique_ptr<google::protobuf::Message> router::payload_prototype(verb verb, const std::string& path) const {
  return impl_->payload_prototype(verb, path);
}

bool router::declares_broadcast(const std::string& path) const { return impl_->declares_broadcast(path); }

void router::watch_request(const std::shared_ptr<request>& request) { impl_->watch_request(request); }
void router::unwatch_request(const std::shared_ptr<request>& request) { impl_->unwatch_request(request); }
std::string router::name() const { return impl_->name(); }
std::string router::state_name() const { return impl_->state_name(); }
bool router::is_connected() const { return impl_->is_connected(); }

void router::set_connection_handler(std::function<void(bool connected)> handler) {
  impl_->set_connection_handler(std::move(handler));
}

void router::_send(verb verb, const std::string& path, const google::protobuf::Message* payload,
                   completion_callback completion) {
  // A null completion means that the sender hears nothing of the outcome.
  send_through_current(message_for(verb, path, payload), std::move(completion));
}

std::shared_ptr<future_result> router::_send_future(verb verb, const std::string& path,
                                                    const google::protobuf::Message* payload) {
  Message message = message_for(verb, path, payload);
  // The message is moved just in the branch that returns at once, so it is still whole for
  // set_failure below. The caller then gets a future that has already failed, not one that would
  // wait for ever.
  if (router* current = router::current()) return current->send_future(std::move(message));
  auto failed = std::make_shared<future_result_impl>();
  failed->set_failure(message, Result::CANCELLED, shutting_down_text);
  return failed;
}

// The shortcuts from here to broadcast differ in verb, payload and completion alone; those without
// a completion send and forget.
void router::get(const std::string& path) { _send(Message::GET, path, nullptr, nullptr); }
void router::get(const std::string& path, const google::protobuf::Message& payload) {
  _send(Message::GET, path, &payload, nullptr);
}
void router::get(const std::string& path, completion_callback completion) {
  _send(Message::GET, path, nullptr, std::move(completion));
}
void router::get(const std::string& path, const google::protobuf::Message& payload, completion_callback completion) {
  _send(Message::GET, path, &payload, std::move(completion));
}

void router::set(const std::string& path) { _send(Message::SET, path, nullptr, nullptr); }
void router::set(const std::string& path, const google::protobuf::Message& payload) {
  _send(Message::SET, path, &payload, nullptr);
}
void router::set(const std::string& path, completion_callback completion) {
  _send(Message::SET, path, nullptr, std::move(completion));
}
void router::set(const std::string& path, const google::protobuf::Message& payload, completion_callback completion) {
  _send(Message::SET, path, &payload, std::move(completion));
}

void router::remove(const std::string& path) { _send(Message::REMOVE, path, nullptr, nullptr); }
void router::remove(const std::string& path, const google::protobuf::Message& payload) {
  _send(Message::REMOVE, path, &payload, nullptr);
}
void router::remove(const std::string& path, completion_callback completion) {
  _send(Message::REMOVE, path, nullptr, std::move(completion));
}
void router::remove(const std::string& path, const google::protobuf::Message& payload,
                    completion_callback completion) {
  _send(Message::REMOVE, path, &payload, std::move(completion));
}

// A broadcast can reach several endpoints, and neither form takes a completion.
void router::broadcast(const std::string& path) { _send(Message::BROADCAST, path, nullptr, nullptr); }
void router::broadcast(const std::string& path, const google::protobuf::Message& payload) {
  _send(Message::BROADCAST, path, &payload, nullptr);
}

// In the future forms the caller waits on the returned object, and no callback is involved.
std::shared_ptr<future_result> router::get_future(const std::string& path) {
  return _send_future(Message::GET, path, nullptr);
}
std::shared_ptr<future_result> router::get_future(const std::string& path, const google::protobuf::Message& payload) {
  return _send_future(Message::GET, path, &payload);
}
std::shared_ptr<future_result> router::set_future(const std::string& path) {
  return _send_future(Message::SET, path, nullptr);
}
std::shared_ptr<future_result> router::set_future(const std::string& path, const google::protobuf::Message& payload) {
  return _send_future(Message::SET, path, &payload);
}
std::shared_ptr<future_result> router::remove_future(const std::string& path) {
  return _send_future(Message::REMOVE, path, nullptr);
}
std::shared_ptr<future_result> router::remove_future(const std::string& path,
                                                     const google::protobuf::Message& payload) {
  return _send_future(Message::REMOVE, path, &payload);
}

void router::register_endpoint(std::shared_ptr<endpoint_base> endpoint) {
  if (router* current = router::current()) {
    current->impl_->register_endpoint(endpoint);
  } else {
    // The endpoint is not kept for a later router; it has to be registered again once there is
    // one.
    VEXO_ROUTER_ERROR("no router to register endpoint %s with\n", endpoint->name().c_str());
  }
}

std::shared_ptr<message_queue> router::create_message_queue(const std::string& name) {
  router* current = router::current();
  // Null without a current router, so callers have to check before they use the queue.
  return current ? current->impl_->create_message_queue(name) : nullptr;
}

void router::delete_message_queue(std::shared_ptr<message_queue>& queue) {
  if (router* current = router::current()) {
    current->impl_->delete_message_queue(queue);
  } else {
    // The caller's pointer is cleared on this path too, as router_impl does after emptying the
    // queue.
    queue.reset();
  }
}

void send_through_current(protocol::Message message, completion_callback completion) {
  if (router* current = router::current()) {
    current->send(std::move(message), std::move(completion));
  } else if (completion) {
    // A throwaway request carries the failure, so the callback gets a completed request with code
    // and text just as it would from a router. Without a completion the message is dropped.
    make_request(message, std::move(completion))->complete(Result::CANCELLED, shutting_down_text);
  }
}

// With no current router there is no watchdog to tell, so this call and the next do nothing then.
void watch_with_current(const std::shared_ptr<request>& request) {
  if (router* current = router::current()) current->watch_request(request);
}

void unwatch_with_current(const std::shared_ptr<request>& request) {
  if (router* current = router::current()) current->unwatch_request(request);
}

}  // namespace vexo::router
