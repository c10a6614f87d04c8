/*
 * Routes messages to handlers and runs the router's life cycle. A send is checked, given an origin
 * and, while the router is active, matched against the routing table; the resulting requests are
 * pushed to the queues of their entries, which the worker threads serve. Before activation
 * messages are held back and replayed at the end of start; after shutdown they are cancelled.
 * Senders read the state from the atomic life_, which is written under held_back_lock_. That lock
 * and the table's are released before requests are completed or pushed, since both can lead back
 * into the router.
 */
#include "router_impl.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <vector>

#include "callback_queue.h"
#include "current_router.h"
#include "endpoint_context.h"
#include "future_result_impl.h"
#include "message_queue_impl.h"
#include "ostrel/util/SystemInfo.h"
#include "process_queue_job.h"
#include "request_impl.h"
#include "router_endpoint.h"
#include "router_watchdog.h"
#include "vexo/router/endpoint_base.h"
#include "vexo/router/endpoint_lifecycler.h"
#include "vexo/router/log.h"
#include "vexo/util/protobuf.h"

namespace vexo::router {

namespace {

using ostrel::util::JobQueue;
using ostrel::util::RefCounted;
using ostrel::util::RunLoop;
using protocol::Message;
using protocol::Result;

// Tokens are unique in the process, whatever router gives them, and never 0.
std::atomic<std::uint32_t> next_token{1};

std::uint32_t take_token() {
  // After 4294967295 the counter wraps and would hand out 0, which stands for no token; the loop
  // skips it and returns 1.
  std::uint32_t token = next_token.fetch_add(1);
  while (token == 0) token = next_token.fetch_add(1);
  return token;
}

// GET and SET have at most one entry per path; REMOVE and BROADCAST may have several.
bool single_receiver(std::int32_t verb) { return verb == Message::GET || verb == Message::SET; }

// How long a stop waits for the endpoints to reach "stopped".
constexpr std::int64_t stop_wait_ms = 5000;

}  // namespace

std::uint64_t router_worker_count(std::int32_t option, std::uint64_t processors) {
  // A positive option is taken as it is, even below 8. Otherwise the processor count decides, with
  // a floor of 8: 4 processors give 8 workers, 16 give 16.
  if (option > 0) return static_cast<std::uint64_t>(option);
  return std::max<std::uint64_t>(8, processors);
}

router_impl::router_impl(const std::string& name, const router::options& options)
    : name_(name),
      worker_count_(router_worker_count(options.worker_threads, ostrel::util::SystemInfo::Instance().GetCpuCount())),
      job_queue_(new JobQueue("router",
                              RefCounted::SharedPtr<RunLoop::JobExecutionPolicy>(
                                  new RunLoop::FIFOJobExecutionPolicy(std::numeric_limits<std::size_t>::max())),
                              worker_count_)),
      watchdog_(std::make_unique<router_watchdog>([this](const watchdog_report& report) { report_watchdog(report); })),
      reporter_(options.reporter),
      callbacks_(callback_queue::acquire(static_cast<std::int32_t>(worker_count_))) {
  util::state* idle = machine_.add_state("idle");
  util::state* active = machine_.add_state("active");
  util::state* down = machine_.add_state("down");
  machine_.set_initial_state(idle);
  machine_.add_transition(idle, active, std::string("activate"));
  machine_.add_transition(active, down, std::string("shutdown"));
  machine_.add_transition(down, idle, std::string("reset"));
  machine_.start();
}

router_impl::~router_impl() {
  // Goes first, because its reports call back into this object. The cancellations below may still
  // ask to unwatch a request, which is why unwatch_request tests the pointer.
  watchdog_.reset();
  // Nothing will serve what is still held back or queued: every sender gets its answer.
  std::list<std::shared_ptr<request_impl>> held;
  {
    // Swapped out under the lock and completed outside it: a completion can run the sender's code,
    // which may send again and need the same lock.
    util::writer_lock_guard guard(held_back_lock_);
    held.swap(held_back_);
  }
  for (const std::shared_ptr<request_impl>& cancelled : held) cancelled->complete(Result::CANCELLED, shutting_down_text);
  std::list<std::shared_ptr<message_queue_impl>> queues;
  {
    util::writer_lock_guard guard(queue_list_lock_);
    queues.swap(queues_);
  }
  for (const std::shared_ptr<message_queue_impl>& queue : queues) _cancel_left_in(queue);
  std::list<std::shared_ptr<endpoint_base>> endpoints;
  {
    util::writer_lock_guard guard(endpoint_lock_);
    endpoints.swap(endpoints_);
  }
  endpoints.clear();
  // The last router lets the callback queue run what it was given before it goes.
  callbacks_.reset();
}

void router_impl::_cancel_left_in(const std::shared_ptr<message_queue_impl>& queue) {
  if (queue) queue->cancel_all(shutting_down_text);
}

void router_impl::_trigger(const char* trigger) {
  // start, stop and reset call this with held_back_lock_ held, so a sender that rechecks life_
  // under that lock sees a state that cannot change until it lets go.
  machine_.trigger(trigger);
  const std::string now = machine_.current_state_name();
  life_.store(now == "active" ? life::active : now == "down" ? life::down : life::idle, std::memory_order_release);
}

std::string router_impl::state_name() const {
  switch (life_.load(std::memory_order_acquire)) {
    case life::active:
      return "active";
    case life::down:
      return "down";
    case life::idle:
      break;
  }
  return "idle";
}

void router_impl::start() {
  // Added behind the endpoints registered so far, so it comes last at the start and, as stop goes
  // in reverse, first at the stop. shared_from_this requires that a shared_ptr owns the router by
  // now.
  register_endpoint(std::make_shared<router_endpoint>(shared_from_this(), create_message_queue("router")));
  start_endpoints();
}

void router_impl::start_endpoints() {
  std::list<std::shared_ptr<endpoint_base>> endpoints;
  {
    util::writer_lock_guard guard(endpoint_lock_);
    // A copy, so that register_routes and the life-cycle calls run without endpoint_lock_, which
    // register_endpoint needs.
    endpoints = endpoints_;
  }
  for (const std::shared_ptr<endpoint_base>& endpoint : endpoints) {
    // Routes are registered before the router turns active, so the first message let through
    // cannot miss one of them.
    VEXO_ROUTER_INFO("calling register_routes() for %s\n", endpoint->name().c_str());
    endpoint->register_routes();
  }
  {
    // From here new messages go straight to the queues while endpoints are still starting; those
    // held back earlier wait until the last line of this function.
    util::writer_lock_guard guard(held_back_lock_);
    _trigger("activate");
  }
  const std::shared_ptr<endpoint_lifecycler> lifecycler = endpoint_lifecycler::create(nullptr);
  for (const std::shared_ptr<endpoint_base>& endpoint : endpoints) {
    VEXO_ROUTER_INFO("starting %s\n", endpoint->name().c_str());
    lifecycler->start(endpoint);
  }
  VEXO_ROUTER_INFO("waiting for endpoints to finish starting...\n");
  lifecycler->wait();
  VEXO_ROUTER_INFO("all endpoints have now started...\n");
  send_delayed_messages();
}

void router_impl::stop() {
  std::list<std::shared_ptr<endpoint_base>> endpoints;
  {
    util::writer_lock_guard guard(endpoint_lock_);
    endpoints = endpoints_;
  }
  // Endpoints registered later may rely on earlier ones, so they are stopped first. The router is
  // still active meanwhile, and messages sent during the stopping are routed.
  endpoints.reverse();
  const std::shared_ptr<endpoint_lifecycler> lifecycler = endpoint_lifecycler::create(nullptr);
  for (const std::shared_ptr<endpoint_base>& endpoint : endpoints) {
    VEXO_ROUTER_INFO("stopping %s\n", endpoint->name().c_str());
    lifecycler->stop(endpoint);
  }
  VEXO_ROUTER_INFO("waiting for endpoints to finish stopping...\n");
  // Waits up to 5000 ms; endpoints that are late are named in the log and the stop goes on without
  // them.
  const endpoint_lifecycler::endpoint_list late = lifecycler->wait_for(stop_wait_ms);
  VEXO_ROUTER_INFO("all endpoints have now stopped...\n");
  for (const std::shared_ptr<endpoint_base>& endpoint : late) {
    VEXO_ROUTER_WARNING("WARNING: %s did not transition to STOPPED in due time!\n", endpoint->name().c_str());
  }

  std::list<std::shared_ptr<request_impl>> held;
  {
    // The state change and the swap share one lock hold: a sender arriving later finds the router
    // down, so nothing can slip into the emptied list.
    util::writer_lock_guard guard(held_back_lock_);
    _trigger("shutdown");
    held.swap(held_back_);
  }
  for (const std::shared_ptr<request_impl>& cancelled : held) cancelled->complete(Result::CANCELLED, shutting_down_text);

  std::list<std::shared_ptr<message_queue_impl>> queues;
  {
    util::writer_lock_guard guard(queue_list_lock_);
    // Routes go before the queues are emptied, or a message routed in between could land in a
    // queue after its cancel.
    for (const std::shared_ptr<message_queue_impl>& queue : queues_) queue->unregister_all();
    queues.swap(queues_);
  }
  // What no route leads to any more (life-cycle requests left open, say) would keep the queues
  // busy for ever.
  for (const std::shared_ptr<message_queue_impl>& queue : queues) _cancel_left_in(queue);

  std::list<std::shared_ptr<endpoint_base>> released;
  {
    util::writer_lock_guard guard(endpoint_lock_);
    for (const std::shared_ptr<endpoint_base>& endpoint : endpoints_) endpoint->unregister_all();
    for (const std::shared_ptr<endpoint_base>& endpoint : endpoints_) {
      // An endpoint's queue need not be in the list above, so it is emptied here as well, before
      // the wait for the endpoint to become idle.
      _cancel_left_in(std::dynamic_pointer_cast<message_queue_impl>(endpoint->queue()));
      endpoint->wait_until_idle();
    }
    released.swap(endpoints_);
  }
  // The endpoints go here (when the router held the last reference), outside the lock.
}

void router_impl::reset() {
  util::writer_lock_guard guard(held_back_lock_);
  machine_.restart();
  // Restarting the machine leaves life_ at its old value; _trigger refreshes it. With life_ at
  // idle, messages are held back again until the next start.
  _trigger("reset");
}

bool router_impl::validate_message(const Message& message) {
  if (message.verb() == Message::SUBSCRIBE) {
    VEXO_ROUTER_ERROR(
        "ERROR: It is NOT valid to send a message with verb 'SUBSCRIBE'! Use the endpoint_base function "
        "'register_subscription' instead!\n");
    return false;
  }
  if (message.verb() == Message::UNSUBSCRIBE) {
    VEXO_ROUTER_ERROR(
        "ERROR: It is NOT valid to send a message with verb 'UNSUBSCRIBE'! Unsubscribing is usually done by deleting "
        "the message_queue!\n");
    return false;
  }
  // A result field that is present but still INVALID passes, since that is the code of an open
  // request.
  if (message.has_result() && message.result().code() != Result::INVALID) {
    VEXO_ROUTER_ERROR(
        "ERROR: It is NOT valid to send a message which has the RESULT already filled in! Make sure to use a CLEARED "
        "Message protocol buffer when sending messages\n");
    return false;
  }
  return true;
}

bool router_impl::prepare_message(Message& message, const send_options& options) const {
  if (!validate_message(message)) {
    VEXO_ROUTER_ERROR("Trying to send invalid message! - not sending it.\n");
    return false;
  }
  // An origin already present is kept, so a message passed on still names its first sender. With
  // origin_given, an empty origin stays empty.
  if (message.origin().empty() && !options.origin_given) message.set_origin(name_);
  return true;
}

bool router_impl::send(Message message, completion_callback completion, const send_options& options) {
  // True means accepted, not delivered: an unknown path, a missing handler or a router that is
  // down is reported through the completion. False means that the message was invalid, and the
  // completion is then not called.
  if (!prepare_message(message, options)) return false;
  if (ready_to_dispatch(message, completion, options)) _route(message, completion, nullptr, nullptr, options);
  return true;
}

std::shared_ptr<future_result> router_impl::send_future(Message message) {
  auto future = std::make_shared<future_result_impl>();
  if (!prepare_message(message, send_options())) {
    future->set_failure(message, Result::INVALID_ARG, "message invalid!");
    return future;
  }
  if (ready_to_dispatch(message, future)) _route(message, nullptr, future, nullptr, send_options());
  return future;
}

bool router_impl::ready_to_dispatch(const Message& message, const completion_callback& completion,
                                    const send_options& options) {
  // The usual case takes no lock. Otherwise the request is prepared before locking; should the
  // router turn active meanwhile, it is discarded and the caller routes the message itself.
  if (life_.load(std::memory_order_acquire) == life::active) return true;
  const std::shared_ptr<request_impl> held = make_request(nullptr, message, completion);
  held->set_options(options);
  return _hold_or_cancel(message, held, nullptr);
}

bool router_impl::ready_to_dispatch(const Message& message, const std::shared_ptr<future_result_impl>& future) {
  if (life_.load(std::memory_order_acquire) == life::active) return true;
  const std::shared_ptr<request_impl> held = make_request(nullptr, message, nullptr);
  held->set_future(future);
  return _hold_or_cancel(message, held, future);
}

bool router_impl::_hold_or_cancel(const Message& message, const std::shared_ptr<request_impl>& held,
                                  const std::shared_ptr<future_result_impl>& future) {
  {
    // The state is read again under the lock that start's activation takes, so that nothing is
    // held back after the held-back messages have been replayed.
    util::writer_lock_guard guard(held_back_lock_);
    switch (life_.load(std::memory_order_acquire)) {
      case life::active:
        return true;
      case life::idle:
        VEXO_ROUTER_INFO("Message to >%s< is being held back until we're done with startup...\n",
                         message.path().c_str());
        if (future) future->hold(held);
        held_back_.push_back(held);
        return false;
      case life::down:
        break;
    }
  }
  VEXO_ROUTER_INFO("Message to >%s< is being cancelled because we're shutting down...\n", message.path().c_str());
  held->complete(Result::CANCELLED, shutting_down_text);
  return false;
}

void router_impl::send_delayed_messages() {
  for (;;) {
    std::shared_ptr<request_impl> held;
    {
      // Takes one message per turn, oldest first, and frees the lock before dispatching it: a push
      // may block, and a completion may send again.
      util::writer_lock_guard guard(held_back_lock_);
      if (held_back_.empty()) return;
      held = std::move(held_back_.front());
      held_back_.pop_front();
    }
    VEXO_ROUTER_INFO("Sending delayed message to >%s<\n", held->path().c_str());
    // A request with a future is routed itself, so that the same object settles the future. The
    // others go through send again, which checks the state anew, so a stop in the meantime cancels
    // them.
    if (held->future()) {
      dispatch_request(held);
    } else {
      send(held->message(), held->completion(), held->options());
    }
  }
}

void router_impl::dispatch_request(const std::shared_ptr<request_impl>& held) {
  _route(held->message(), nullptr, held->future(), held, held->options());
}

void router_impl::_route(const Message& message, const completion_callback& completion,
                         const std::shared_ptr<future_result_impl>& future, const std::shared_ptr<request_impl>& first,
                         const send_options& options) {
  // Requests are collected under the table's lock and pushed afterwards. A broadcast with three
  // subscribers makes three requests, each with the completion; if a held request was passed in,
  // it takes the first entry and new ones take the other two.
  std::vector<std::shared_ptr<request_impl>> made;
  bool path_known = false;
  {
    util::reader_lock_guard guard(table_);
    const auto range = table_.entries.equal_range(message.path());
    // Kept apart from the matches: a GET to a path with just a SET entry fails with INVALID_ARG,
    // while a path without entries gives NO_SUCH_PATH.
    path_known = range.first != range.second;
    for (auto it = range.first; it != range.second; ++it) {
      const std::shared_ptr<endpoint_context>& entry = it->second;
      if (entry->verb() != message.verb()) continue;
      if (first && made.empty()) {
        first->set_context(entry);
        made.push_back(first);
      } else {
        made.push_back(make_request(entry, message, completion));
        made.back()->set_options(options);
        if (future) made.back()->set_future(future);
      }
      if (single_receiver(message.verb())) break;
    }
  }
  if (!path_known) {
    _fail(message, completion, future, first, Result::NO_SUCH_PATH,
          util::string_format("message path '%s' not found.", message.path().c_str()), false, options);
    return;
  }
  if (made.empty()) {
    _fail(message, completion, future, first, Result::INVALID_ARG,
          util::string_format("no handler for '%s %s'.", verb_name(message.verb()).c_str(), message.path().c_str()),
          true, options);
    return;
  }
  // Pushed without the routing table's lock: a push may wait for flow control.
  for (const std::shared_ptr<request_impl>& routed : made) push_routed(routed);
}

void router_impl::push_routed(const std::shared_ptr<request_impl>& routed) {
  const std::shared_ptr<endpoint_context>& entry = routed->context();
  // A false from push does not fail the request; it leads to a log of the queue's active requests,
  // which are gathered just when that level is on.
  if (entry->push(routed) || !log().enabled(util::logging::info)) return;
  VEXO_ROUTER_INFO("Queue %s busy processing other job\n", entry->queue()->name().c_str());
  for (const std::shared_ptr<request>& active : entry->queue()->active_requests()) {
    VEXO_ROUTER_INFO("  Pending: %s\n", active->to_string().c_str());
  }
}

void router_impl::_fail(const Message& message, const completion_callback& completion,
                        const std::shared_ptr<future_result_impl>& future, const std::shared_ptr<request_impl>& first,
                        std::int32_t code, const std::string& text, bool always, const send_options& options) {
  // The failure goes to the held request, else to the future, else to the callback. With none of
  // them, a request is made just to log the failure if always is set, as for a missing handler; an
  // unknown path then stays silent.
  if (first) {
    first->complete(code, text);
  } else if (future) {
    future->set_failure(message, code, text);
  } else if (completion || always) {
    const std::shared_ptr<request_impl> failed = make_request(nullptr, message, completion);
    failed->set_options(options);
    failed->complete(code, text);
  }
}

std::uint32_t router_impl::register_handler(const std::shared_ptr<message_queue_impl>& queue, verb verb,
                                            const std::string& path, request_handler handler,
                                            vexo::router::payload_prototype prototype) {
  // 0 means that no entry was made: for bad arguments, a second GET or SET handler on a path or a
  // conflicting payload type, but also for a declaration without a handler, where it is no
  // failure.
  if (!queue || verb == Message::INVALID || path.empty()) return 0;
  // Stored under the verb that messages carry, since _route compares verbs for equality and a
  // broadcast would not find an entry stored as SUBSCRIBE.
  const std::int32_t stored = verb == Message::SUBSCRIBE ? Message::BROADCAST : verb;
  util::writer_lock_guard guard(table_);
  // Tested ahead of _declare, so a refused duplicate does not raise the type's user count.
  if (single_receiver(stored)) {
    const auto range = table_.entries.equal_range(path);
    for (auto it = range.first; it != range.second; ++it) {
      if (it->second->verb() == stored) return 0;
    }
  }
  // A declaration without handler keeps the type for good; an entry keeps it while it lives.
  if (prototype && !_declare(stored, path, prototype)) return 0;
  if (!handler) {
    if (stored == Message::BROADCAST) table_.declared_broadcasts.insert(path);
    return 0;
  }
  const std::uint32_t token = take_token();
  const auto placed = table_.entries.emplace(
      path, std::make_shared<endpoint_context>(token, stored, path, std::move(prototype), queue, std::move(handler)));
  table_.by_token.emplace(token, placed);
  return token;
}

void router_impl::unregister_token(std::uint32_t token) {
  // register_handler returns 0 when it made no entry, so passing that on is a caller's error. An
  // unknown token, such as one already unregistered, is ignored.
  if (token == 0) throw std::invalid_argument("cannot unregister invalid tokens!");
  util::writer_lock_guard guard(table_);
  const auto found = table_.by_token.find(token);
  if (found == table_.by_token.end()) return;
  // A copy of the pointer, because the erase below destroys the table's own. The token's record is
  // erased after it, since it supplies the iterator.
  const std::shared_ptr<endpoint_context> entry = found->second->second;
  if (entry->prototype()) _undeclare(entry->verb(), entry->path());
  table_.entries.erase(found->second);
  table_.by_token.erase(found);
  entry->mark_unregistered();
}

bool router_impl::set_payload_type(std::uint32_t token, vexo::router::payload_prototype prototype) {
  util::writer_lock_guard guard(table_);
  const auto found = table_.by_token.find(token);
  if (found == table_.by_token.end()) return false;
  const std::shared_ptr<endpoint_context>& entry = found->second->second;
  // A type cannot be exchanged directly: naming the same one again succeeds without a change, and
  // a different one is refused. Passing null first gives up the old type.
  if (prototype && entry->prototype()) {
    return prototype->GetDescriptor() == entry->prototype()->GetDescriptor();
  }
  if (prototype) {
    if (!_declare(entry->verb(), entry->path(), prototype)) return false;
  } else if (entry->prototype()) {
    _undeclare(entry->verb(), entry->path());
  }
  entry->set_prototype(std::move(prototype));
  return true;
}

bool router_impl::_declare(std::int32_t verb, const std::string& path,
                           const vexo::router::payload_prototype& prototype) {
  // The lookup creates an empty record for a new key, and the first caller's type fills it. A
  // conflict needs an existing record, so a refusal leaves nothing behind.
  prototype_entry& declared = table_.prototypes[{verb, path}];
  if (!declared.prototype) {
    declared.prototype = prototype;
  } else if (declared.prototype->GetDescriptor() != prototype->GetDescriptor()) {
    return false;
  }
  ++declared.users;
  return true;
}

void router_impl::_undeclare(std::int32_t verb, const std::string& path) {
  const auto declared = table_.prototypes.find({verb, path});
  // Two subscribers with a type on one path count as 2: when the first goes, 1 is left and the
  // type stays; the second erases it. A declaration without a handler adds a user that is not
  // taken off again.
  if (declared != table_.prototypes.end() && --declared->second.users == 0) table_.prototypes.erase(declared);
}

bool router_impl::declares_broadcast(const std::string& path) const {
  util::reader_lock_guard guard(table_);
  return table_.declared_broadcasts.count(path) != 0;
}

std::unique_ptr<google::protobuf::Message> router_impl::payload_prototype(verb verb, const std::string& path) const {
  util::reader_lock_guard guard(table_);
  // Subscriptions are declared under BROADCAST, so that is the verb to ask with, not SUBSCRIBE.
  // The caller owns the empty message that New() makes.
  const auto declared = table_.prototypes.find({verb, path});
  if (declared == table_.prototypes.end()) return nullptr;
  return std::unique_ptr<google::protobuf::Message>(declared->second.prototype->New());
}

void router_impl::get_routes(protocol::Routes& routes) const {
  std::vector<protocol::Routes::Route> listed;
  {
    util::reader_lock_guard guard(table_);
    const auto describe = [&](protocol::Routes::Route& route, std::int32_t verb, const std::string& path) {
      route.set_verb(static_cast<Message::Verb>(verb));
      route.set_path(path);
      const auto declared = table_.prototypes.find({verb, path});
      if (declared == table_.prototypes.end()) return;
      const google::protobuf::Message& prototype = *declared->second.prototype;
      route.set_payload(prototype.GetDescriptor()->full_name());
      const std::unique_ptr<google::protobuf::Message> example(prototype.New());
      route.set_example_json(util::protobuf::to_string(*example, true, true));
    };
    // Remembers which verb and path pairs have an entry, so that the second loop adds just the
    // types declared without one; those are listed without an endpoint.
    std::set<std::pair<std::int32_t, std::string>> served;
    for (const auto& [path, entry] : table_.entries) {
      listed.emplace_back();
      describe(listed.back(), entry->verb(), path);
      listed.back().set_endpoint(entry->queue()->name());
      served.emplace(entry->verb(), path);
    }
    for (const auto& [key, declared] : table_.prototypes) {
      if (served.count(key) != 0) continue;
      listed.emplace_back();
      describe(listed.back(), key.first, key.second);
    }
  }
  // Sorted by verb number, then path, after the lock is released. Subscribers of one path compare
  // equal, and the stable sort leaves them in table order.
  std::stable_sort(listed.begin(), listed.end(), [](const protocol::Routes::Route& a, const protocol::Routes::Route& b) {
    return a.verb() != b.verb() ? a.verb() < b.verb() : a.path() < b.path();
  });
  for (protocol::Routes::Route& route : listed) *routes.add_route() = std::move(route);
}

void router_impl::register_endpoint(const std::shared_ptr<endpoint_base>& endpoint) {
  VEXO_ROUTER_INFO("registering new endpoint: %p: %s\n", static_cast<const void*>(endpoint.get()),
                   endpoint->name().c_str());
  util::writer_lock_guard guard(endpoint_lock_);
  // Stopped so that start_processing passes it over until the endpoint is started.
  if (const std::shared_ptr<message_queue> queue = endpoint->queue()) queue->stop();
  endpoints_.push_back(endpoint);
}

std::shared_ptr<message_queue> router_impl::create_message_queue(const std::string& name) {
  auto queue = std::make_shared<message_queue_impl>(weak_from_this(), name);
  util::writer_lock_guard guard(queue_list_lock_);
  queues_.push_back(queue);
  return queue;
}

void router_impl::delete_message_queue(std::shared_ptr<message_queue>& queue) {
  // A null pointer or a queue of another type gives null here, and then the caller's pointer is
  // cleared and nothing else happens.
  const auto owned = std::dynamic_pointer_cast<message_queue_impl>(queue);
  {
    util::writer_lock_guard guard(queue_list_lock_);
    queues_.remove(owned);
  }
  if (owned) {
    owned->unregister_all();
    owned->cancel_all(unregistered_text);
  }
  queue.reset();
}

void router_impl::start_processing(const std::shared_ptr<message_queue_impl>& queue) {
  if (!queue->is_started()) return;
  try {
    // The job gets the router weakly, so waiting jobs do not keep it alive. A failure to enqueue
    // is logged and not passed on to the caller.
    job_queue_->EnqJob(RefCounted::SharedPtr<RunLoop::Job>(new process_queue_job(weak_from_this(), queue)), false,
                       ostrel::util::TimeSpec::Zero);
  } catch (const std::exception& e) {
    VEXO_ROUTER_ERROR("cannot start processing queue %s: %s\n", queue->name().c_str(), e.what());
  }
}

void router_impl::watch_request(const std::shared_ptr<request>& request) {
  if (watchdog_) watchdog_->add(request);
}

void router_impl::unwatch_request(const std::shared_ptr<request>& request) {
  if (watchdog_) watchdog_->remove(request);
}

void router_impl::report_exception(const exception_report& report) const {
  if (const std::shared_ptr<vexo::router::reporter> target = reporter_.lock()) target->report_exception(report);
}

void router_impl::report_watchdog(const watchdog_report& report) const {
  if (const std::shared_ptr<vexo::router::reporter> target = reporter_.lock()) target->report_watchdog(report);
}

// This router has no peer, so it is never connected, and the handler below is dropped without
// being called.
bool router_impl::is_connected() const { return false; }

void router_impl::set_connection_handler(std::function<void(bool connected)>) {}

}  // namespace vexo::router
