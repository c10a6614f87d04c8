/*
 * Shares one router registration per table and path among the connections that asked for it, and
 * passes a delivered request on to them. The first _add for a path registers a handler, later ones
 * join its entry, and the _remove that empties the entry unregisters it. tables_ finds a path's
 * subscribers and held_ a connection's routes; the two must change together. mutex_ guards both
 * and stays locked while on_request sends, so a send function must not call back into this object.
 */
#include "vexo/api/subscriptions.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <exception>
#include <stdexcept>
#include <vector>

#include "vexo/protocol/message.pb.h"
#include "vexo/router/message_queue.h"
#include "vexo/router/router.h"

namespace vexo::api {

using protocol::Message;
using protocol::Result;

namespace {

std::shared_ptr<router::message_queue> make_queue() {
  if (router::router::current() == nullptr) throw std::logic_error("subscriptions need the router");
  return router::router::create_message_queue("api_subscriptions");
}

// Null stands for an empty name and for a type the generated pool does not know, so _add treats an
// unknown type as none. The factory owns the prototype it returns; New() makes an instance the
// result can own.
router::payload_prototype prototype_of(const std::string& type_name) {
  if (type_name.empty()) return nullptr;
  const google::protobuf::Descriptor* type =
      google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(type_name);
  if (type == nullptr) return nullptr;
  const google::protobuf::Message* prototype = google::protobuf::MessageFactory::generated_factory()->GetPrototype(type);
  return prototype != nullptr ? router::payload_prototype(prototype->New()) : nullptr;
}

}  // namespace

subscriptions::subscriptions() : queue_(make_queue()) {}

// Takes over the given queue: the destructor deletes it from the router like one made here. With a
// null queue _add refuses every route.
subscriptions::subscriptions(std::shared_ptr<router::message_queue> queue) : queue_(std::move(queue)) {}

subscriptions::~subscriptions() {
  std::lock_guard<std::mutex> guard(mutex_);
  router::router::delete_message_queue(queue_);
}

// SUBSCRIBE and BROADCAST share a table with UNSUBSCRIBE, so a route added under either is found
// when unsubscribing with any of the three.
int subscriptions::_table_of(router::verb verb) {
  switch (verb) {
    case Message::GET:
      return gets;
    case Message::SET:
      return sets;
    case Message::BROADCAST:
    case Message::SUBSCRIBE:
    case Message::UNSUBSCRIBE:
      return broadcasts;
    default:
      return no_table;
  }
}

bool subscriptions::subscribe(router::verb verb, const std::string& path, connection_handle connection,
                              send_function send) {
  std::lock_guard<std::mutex> guard(mutex_);
  return _add(verb, path, std::string(), std::move(connection), std::move(send));
}

bool subscriptions::register_remote_route(router::verb verb, const std::string& path, const std::string& payload_type,
                                          connection_handle connection, send_function send) {
  std::lock_guard<std::mutex> guard(mutex_);
  return _add(verb, path, payload_type, std::move(connection), std::move(send));
}

// The caller holds mutex_. A connection that already has the route gets true, but its first send
// function stays and the new one is dropped.
bool subscriptions::_add(router::verb verb, const std::string& path, const std::string& payload_type,
                         connection_handle connection, send_function send) {
  const int which = _table_of(verb);
  // The router delivers no UNSUBSCRIBE: such a route would only hold a registration, and take the
  // path's place from the subscriptions that come after it.
  if (which == no_table || verb == Message::UNSUBSCRIBE || !queue_) return false;
  table& into = tables_[which];
  const router::payload_prototype prototype = prototype_of(payload_type);
  auto found = into.find(path);
  if (found != into.end()) {
    route_entry& entry = found->second;
    const auto place = entry.places.find(connection);
    // A GET or SET path has one receiver.
    if (place == entry.places.end() && which != broadcasts) return false;
    // The router keeps the path's type, or refuses another.
    if (prototype && !queue_->set_payload_type(entry.token, prototype)) return false;
    if (place != entry.places.end()) {
      // Counted once per subscriber, because _remove lowers the count once for each typed one.
      if (prototype && !place->second->typed) {
        place->second->typed = true;
        ++entry.typed;
      }
      return true;
    }
  } else {
    // The handler outlives nothing: the queue and its registrations go with this object, and a
    // delivery already running when it goes finds no owner.
    std::weak_ptr<subscriptions> weak = weak_from_this();
    // This object must be held by a shared pointer, or weak stays empty and deliveries end
    // CANCELLED. self keeps it alive until on_request returns.
    router::request_handler handler = [weak](const std::shared_ptr<router::request>& request) {
      const std::shared_ptr<subscriptions> self = weak.lock();
      if (!self) return request->complete(Result::CANCELLED, "system is shutting down.");
      return self->on_request(request);
    };
    const std::uint32_t token = queue_->register_handler(verb, path, std::move(handler), prototype);
    if (token == 0) return false;
    found = into.emplace(path, route_entry()).first;
    found->second.token = token;
  }
  route_entry& entry = found->second;
  held_[connection].emplace(which, path);
  entry.typed += prototype ? 1 : 0;
  // The stored position lets _remove erase the subscriber without a search.
  entry.places.emplace(connection, entry.subscribers.insert(entry.subscribers.end(),
                                                            {connection, std::move(send), prototype != nullptr}));
  return true;
}

// An empty path gives up the connection's routes in the verb's table: holding GET a, GET b and SET
// c, a GET without a path removes a and b and leaves c. False means nothing was removed.
bool subscriptions::unsubscribe(router::verb verb, const std::string& path, const connection_handle& connection) {
  std::lock_guard<std::mutex> guard(mutex_);
  const int which = _table_of(verb);
  if (which == no_table) return false;
  if (!path.empty()) return _remove(which, path, connection);
  const auto holder = held_.find(connection);
  if (holder == held_.end()) return false;
  // Gathered first, because _remove erases from the set being walked and drops the whole record
  // with its last route.
  std::vector<std::string> paths;
  for (const auto& [table_index, held_path] : holder->second) {
    if (table_index == which) paths.push_back(held_path);
  }
  for (const std::string& each : paths) _remove(which, each, connection);
  return !paths.empty();
}

std::uint64_t subscriptions::remove_connection(const connection_handle& connection) {
  std::lock_guard<std::mutex> guard(mutex_);
  const auto holder = held_.find(connection);
  if (holder == held_.end()) return 0;
  // A copy: the last removal erases the connection's record.
  const held_routes held = holder->second;
  for (const auto& [which, path] : held) _remove(which, path, connection);
  return held.size();
}

bool subscriptions::_remove(int which, const std::string& path, const connection_handle& connection) {
  table& from = tables_[which];
  const auto entry = from.find(path);
  if (entry == from.end()) return false;
  const auto place = entry->second.places.find(connection);
  if (place == entry->second.places.end()) return false;
  // Read before the subscriber it belongs to is erased.
  const bool typed = place->second->typed;
  entry->second.subscribers.erase(place->second);
  entry->second.places.erase(place);
  const auto holder = held_.find(connection);
  if (holder != held_.end()) {
    holder->second.erase({which, path});
    if (holder->second.empty()) held_.erase(holder);
  }
  // The last subscriber takes the registration with it, which frees a GET or SET path for another
  // connection. Otherwise, with one typed and one untyped subscriber the count is 1: removing the
  // typed one brings it to 0 and clears the type, removing the untyped one leaves it.
  if (entry->second.subscribers.empty()) {
    if (queue_) queue_->unregister_endpoint(entry->second.token);
    from.erase(entry);
  } else if (typed && --entry->second.typed == 0 && queue_) {
    // The type goes with the last registration that declared it.
    queue_->set_payload_type(entry->second.token, nullptr);
  }
  return true;
}

// Counts pairs of table and path: GET and SET on one path make two, BROADCAST and SUBSCRIBE on one
// path make one.
std::size_t subscriptions::held_by(const connection_handle& connection) {
  std::lock_guard<std::mutex> guard(mutex_);
  const auto found = held_.find(connection);
  return found != held_.end() ? found->second.size() : 0;
}

bool subscriptions::holds(router::verb verb, const std::string& path, const connection_handle& connection) {
  std::lock_guard<std::mutex> guard(mutex_);
  const int which = _table_of(verb);
  const auto found = held_.find(connection);
  return which != no_table && found != held_.end() && found->second.count({which, path}) != 0;
}

router::request::status subscriptions::on_request(const std::shared_ptr<router::request>& request) {
  std::lock_guard<std::mutex> guard(mutex_);
  const router::verb verb = request->message().verb();
  const int which = _table_of(verb);
  if (which == no_table) return request->complete(Result::INVALID_VERB, std::string());
  const table& in = tables_[which];
  // Looked up under the lock, so a route removed while its delivery was on the way ends NOT_FOUND.
  const auto entry = in.find(request->path());
  if (entry == in.end()) return request->complete(Result::NOT_FOUND, std::string());

  // A subscriber whose connection has gone fails its send; the others still get the request.
  bool reached = false;
  // GET and SET entries have a single subscriber. If one of three broadcast subscribers throws,
  // the request still succeeds; EXCEPTION is for when no send went through.
  for (const subscriber& each : entry->second.subscribers) {
    try {
      each.send(request);
      reached = true;
    } catch (const std::exception&) {
    }
  }
  if (!reached) return request->complete(Result::EXCEPTION, std::string());
  if (verb == Message::BROADCAST) return request->complete_success();
  // The client answers with the request's msg_id; the API server completes it then.
  return request->pending_detached();
}

}  // namespace vexo::api
