/*
 * Gives an endpoint its queue, its table of handlers and its life cycle. Registration goes through
 * the queue, which yields a token, and the table keeps handler and token by verb and path for
 * dispatching and unregistering. Starting and stopping fire a state transition, then push a
 * request through the endpoint's own queue, whose completion fires the closing transition. The
 * recursive mutex_ guards queue pointer, table and state machine; waits on the queue are made
 * without it, since a dispatched handler needs it to run.
 */
#include "vexo/router/endpoint_base.h"

#include <stdexcept>
#include <utility>

#include "message_queue_impl.h"
#include "request_impl.h"
#include "vexo/protocol/message.pb.h"
#include "vexo/router/log.h"
#include "vexo/router/message_queue.h"
#include "vexo/router/router.h"

namespace vexo::router {

namespace {

using protocol::Message;

}  // namespace

// queue_supplied_ reads the member queue_, because the parameter is already moved from; queue_
// therefore has to be declared before it. The flag decides whether the destructor deletes the
// queue or leaves it to its supplier.
endpoint_base::endpoint_base(const std::string& name, std::shared_ptr<message_queue> queue)
    : name_(name), queue_(std::move(queue)), queue_supplied_(queue_ != nullptr) {
  if (!queue_) {
    queue_ = router::create_message_queue(name_);
    if (!queue_) throw std::logic_error("endpoint " + name_ + " needs the router to make its queue");
  }
  util::state* init = state_machine_.add_state("init");
  util::state* starting = state_machine_.add_state("starting");
  util::state* started = state_machine_.add_state("started");
  util::state* stopping = state_machine_.add_state("stopping");
  util::state* stopped = state_machine_.add_state("stopped");
  state_machine_.set_initial_state(init);
  state_machine_.add_transition(init, starting, std::string("start"));
  state_machine_.add_transition(starting, started, std::string("started"));
  state_machine_.add_transition(started, stopping, std::string("stop"));
  state_machine_.add_transition(stopping, stopped, std::string("stopped"));
  // A stopped endpoint can be started again. The triggers are otherwise strictly ordered: "start"
  // has no transition out of started, for example, so a second start finds none to take.
  state_machine_.add_transition(stopped, starting, std::string("start"));
  // on_starting comes before the queue is started, so what it prepares is in place before this
  // start lets requests be served.
  starting->set_on_enter([this] {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    on_starting();
    queue_->start(true);
  });
  started->set_on_enter([this] {
    on_started();
    std::lock_guard<std::recursive_mutex> guard(mutex_);
  });
  stopping->set_on_enter([this] { on_stopping(); });
  stopped->set_on_enter([this] { on_stopped(); });
  state_machine_.start();
  VEXO_ROUTER_INFO("constructor: endpoint %s (%p) shall be now considered constructed.\n", name_.c_str(),
                   static_cast<const void*>(this));
}

endpoint_base::~endpoint_base() {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  if (!queue_supplied_) router::delete_message_queue(queue_);
  VEXO_ROUTER_INFO("destructor: endpoint %s (%p) shall be considered deleted now.\n", name_.c_str(),
                   static_cast<const void*>(this));
}

// The default has nothing to prepare and completes at once, which lets the life cycle move on. A
// handler that leaves the request pending keeps the endpoint in starting until somebody completes
// it.
request::status endpoint_base::start(const std::shared_ptr<request>& request) { return request->complete_success(); }

request::status endpoint_base::stop(const std::shared_ptr<request>& request) { return request->complete_success(); }

void endpoint_base::wait_until_idle() {
  // Without the endpoint's lock: a dispatched handler that still has to run takes it.
  if (const std::shared_ptr<message_queue> own = queue()) own->wait_until_idle();
}

// Returns a shared copy, so the caller can use the queue after the lock is released, even if
// set_queue replaces it meanwhile.
std::shared_ptr<message_queue> endpoint_base::queue() const {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  return queue_;
}

void endpoint_base::set_queue(std::shared_ptr<message_queue> queue) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  queue_ = std::move(queue);
}

protocol::RegistrationTokens endpoint_base::tokens() const {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  return queue_ ? queue_->tokens() : protocol::RegistrationTokens();
}

std::string endpoint_base::state_name() const {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  return state_machine_.current_state_name();
}

// Both casts are needed because pushing is an operation of the module's own implementations, not
// of the public interfaces; another implementation of either is logged and not queued.
void endpoint_base::push_request(const std::shared_ptr<request>& request) {
  // The push may wait for flow control: not with the endpoint's lock held.
  const auto own = std::dynamic_pointer_cast<message_queue_impl>(queue());
  const auto routed = std::dynamic_pointer_cast<request_impl>(request);
  if (!own || !routed) {
    VEXO_ROUTER_ERROR("endpoint %s cannot queue %s\n", name_.c_str(), request->to_string().c_str());
    return;
  }
  own->push_request(routed);
}

// The mutex has to be recursive: an entry action that runs inside the trigger may lock it again,
// as the one of starting does.
bool endpoint_base::_trigger(const char* trigger) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  return state_machine_.trigger(trigger);
}

// Despite its name this is no mere query: it fires the transition, so a true result means the
// endpoint has left its previous state. The same holds for can_stop.
bool endpoint_base::can_start() { return _trigger("start"); }
bool endpoint_base::mark_started() { return _trigger("started"); }
bool endpoint_base::can_stop() { return _trigger("stop"); }
bool endpoint_base::mark_stopped() { return _trigger("stopped"); }

// For an endpoint named "a", start() moves init to starting, pushes a request with path "start:a",
// and its completion moves starting to started. When the first trigger is refused nothing is
// pushed, so a repeated call has no effect. The completion fires done_trigger without looking at
// the result code.
void endpoint_base::_send_life_cycle_request(const char* trigger, const char* prefix, const char* done_trigger,
                                             request::status (endpoint_base::*handler)(const std::shared_ptr<request>&)) {
  if (!_trigger(trigger)) return;
  // Both lambdas hold self, which keeps the endpoint alive until the request has been answered.
  // The endpoint must already be owned by a shared pointer here, so this cannot be called from a
  // constructor.
  const std::shared_ptr<endpoint_base> self = shared_from_this();
  // Being queued like any other request, a stop takes its turn behind the requests pushed earlier.
  push_request(make_request(
      prefix + name_, [self, handler](const std::shared_ptr<request>& life) { return ((*self).*handler)(life); },
      [self, done_trigger](const std::shared_ptr<request>&) { self->_trigger(done_trigger); }));
}

void endpoint_base::start() { _send_life_cycle_request("start", "start:", "started", &endpoint_base::start); }

void endpoint_base::stop() { _send_life_cycle_request("stop", "stop:", "stopped", &endpoint_base::stop); }

// Takes two handlers: handler_for_router is what the queue runs, handler is what _dispatch looks
// up. They are the same for plain routes and differ for dispatched ones. A refused registration
// (token 0) leaves the table untouched.
void endpoint_base::_register(verb verb, const std::string& path, request_handler handler,
                              request_handler handler_for_router, payload_prototype prototype) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  const std::uint32_t token = queue_->register_handler(verb, path, std::move(handler_for_router), std::move(prototype));
  if (token != 0) handlers_[verb][path] = handler_entry{std::move(handler), token};
}

void endpoint_base::add_handler(verb verb, const std::string& path, request_handler handler,
                                payload_prototype prototype) {
  // Copied before the move below, as both the table and the queue need one. The queue calls it
  // directly, so a plain handler runs without the endpoint's lock.
  request_handler for_router = handler;
  _register(verb, path, std::move(handler), std::move(for_router), std::move(prototype));
}

void endpoint_base::add_handler(const std::vector<verb>& verbs, const std::string& path, request_handler handler,
                                payload_prototype prototype) {
  // Each verb becomes a registration with its own token, so a refusal of one does not hinder the
  // others and each can be unregistered alone.
  for (const verb each : verbs) add_handler(each, path, handler, prototype);
}

void endpoint_base::register_get(const std::string& path, request_handler handler, payload_prototype prototype) {
  add_handler(Message::GET, path, std::move(handler), std::move(prototype));
}

void endpoint_base::register_set(const std::string& path, request_handler handler, payload_prototype prototype) {
  add_handler(Message::SET, path, std::move(handler), std::move(prototype));
}

void endpoint_base::register_remove(const std::string& path, request_handler handler, payload_prototype prototype) {
  add_handler(Message::REMOVE, path, std::move(handler), std::move(prototype));
}

void endpoint_base::register_get_set(const std::string& path, request_handler handler, payload_prototype prototype) {
  add_handler({Message::GET, Message::SET}, path, std::move(handler), std::move(prototype));
}

void endpoint_base::register_get_set_remove(const std::string& path, request_handler handler,
                                            payload_prototype prototype) {
  add_handler({Message::GET, Message::SET, Message::REMOVE}, path, std::move(handler), std::move(prototype));
}

void endpoint_base::register_set_remove(const std::string& path, request_handler handler,
                                        payload_prototype prototype) {
  add_handler({Message::SET, Message::REMOVE}, path, std::move(handler), std::move(prototype));
}

void endpoint_base::register_broadcast(const std::string& path, payload_prototype prototype) {
  // The empty handler marks the route as a declaration that the endpoint broadcasts there, not as
  // something to run.
  add_handler(Message::BROADCAST, path, request_handler(), std::move(prototype));
}

void endpoint_base::register_subscription(const std::string& path, request_handler handler) {
  add_handler(Message::SUBSCRIBE, path, std::move(handler), payload_prototype());
}

void endpoint_base::add_dispatched_handler(verb verb, const std::string& path, request_handler handler,
                                           payload_prototype prototype) {
  // The lambda holds a plain pointer, so the route must be gone before the endpoint is. The real
  // handler stays in the table and is looked up when the request runs.
  _register(verb, path, std::move(handler),
            [this](const std::shared_ptr<request>& routed) { return _dispatch(routed); }, std::move(prototype));
}

void endpoint_base::add_dispatched_handler(const std::vector<verb>& verbs, const std::string& path,
                                           request_handler handler, payload_prototype prototype) {
  for (const verb each : verbs) add_dispatched_handler(each, path, handler, prototype);
}

request::status endpoint_base::_dispatch(const std::shared_ptr<request>& routed) {
  // Held while the handler runs, so dispatched handlers of one endpoint exclude each other and the
  // methods that lock it; the handler itself may still call those on this thread.
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  // A copy, so that a handler may unregister its own route without destroying the function being
  // run.
  const handler_entry entry = find_handler(routed->message().verb(), routed->path());
  // The route can be unregistered between the routing of a request and its turn.
  if (entry.token == 0) return routed->complete(protocol::Result::UNREACHABLE, std::string());
  util::writer_lock_guard dispatching(dispatch_lock_);
  return entry.handler(routed);
}

// Takes no lock, so the caller holds mutex_. A missing route gives a default entry, which
// _dispatch recognises by token 0.
endpoint_base::handler_entry endpoint_base::find_handler(verb verb, const std::string& path) const {
  const auto by_verb = handlers_.find(verb);
  if (by_verb == handlers_.end()) return handler_entry();
  const auto by_path = by_verb->second.find(path);
  return by_path == by_verb->second.end() ? handler_entry() : by_path->second;
}

void endpoint_base::unregister_handler(verb verb, const std::string& path) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  const auto by_verb = handlers_.find(verb);
  if (by_verb == handlers_.end()) return;
  const auto by_path = by_verb->second.find(path);
  if (by_path == by_verb->second.end()) return;
  // The token is read from the entry, so the queue is told before the entry is erased. An unknown
  // verb or path has returned above without effect.
  queue_->unregister_endpoint(by_path->second.token);
  by_verb->second.erase(by_path);
  if (by_verb->second.empty()) handlers_.erase(by_verb);
}

void endpoint_base::unregister_handler(const std::vector<verb>& verbs, const std::string& path) {
  for (const verb each : verbs) unregister_handler(each, path);
}

void endpoint_base::unregister_all() {
  // Called before the lock is taken, so the hook may wait for other threads that need the
  // endpoint.
  on_unregistering();
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  // Acts on the whole queue, not just on the routes in handlers_, which matters when a supplied
  // queue is shared.
  if (queue_) queue_->unregister_all();
  handlers_.clear();
}

}  // namespace vexo::router
