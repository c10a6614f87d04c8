#include "vexo/api/subscriptions.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <exception>
#include <stdexcept>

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

subscriptions::subscriptions(std::shared_ptr<router::message_queue> queue) : queue_(std::move(queue)) {}

subscriptions::~subscriptions() {
  std::lock_guard<std::mutex> guard(mutex_);
  router::router::delete_message_queue(queue_);
}

subscriptions::table* subscriptions::_table(router::verb verb) {
  switch (verb) {
    case Message::GET:
      return &gets_;
    case Message::SET:
      return &sets_;
    case Message::BROADCAST:
    case Message::SUBSCRIBE:
    case Message::UNSUBSCRIBE:
      return &broadcasts_;
    default:
      return nullptr;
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

bool subscriptions::_add(router::verb verb, const std::string& path, const std::string& payload_type,
                         connection_handle connection, send_function send) {
  table* into = _table(verb);
  if (into == nullptr || !queue_) return false;
  if (verb == Message::BROADCAST || verb == Message::SUBSCRIBE) {
    const auto found = into->find(path);
    if (found != into->end()) {
      ++held_[connection];
      found->second.subscribers.push_back({std::move(connection), std::move(send)});
      return true;
    }
  }
  // The handler outlives nothing: the queue and its registrations go with this object, and a
  // delivery already running when it goes finds no owner.
  std::weak_ptr<subscriptions> weak = weak_from_this();
  router::request_handler handler = [weak](const std::shared_ptr<router::request>& request) {
    const std::shared_ptr<subscriptions> self = weak.lock();
    if (!self) return request->complete(Result::CANCELLED, "system is shutting down.");
    return self->on_request(request);
  };
  const std::uint32_t token = queue_->register_handler(verb, path, std::move(handler), prototype_of(payload_type));
  if (token == 0) return false;
  ++held_[connection];
  into->emplace(path, route_entry{token, {subscriber{std::move(connection), std::move(send)}}});
  return true;
}

bool subscriptions::unsubscribe(router::verb verb, const std::string& path, const connection_handle& connection) {
  std::lock_guard<std::mutex> guard(mutex_);
  table* from = _table(verb);
  return from != nullptr && _remove(*from, path, connection) != 0;
}

std::uint64_t subscriptions::remove_connection(const connection_handle& connection) {
  std::lock_guard<std::mutex> guard(mutex_);
  return _remove(broadcasts_, std::string(), connection) + _remove(gets_, std::string(), connection) +
         _remove(sets_, std::string(), connection);
}

std::uint64_t subscriptions::_remove(table& from, const std::string& path, const connection_handle& connection) {
  std::uint64_t removed = 0;
  for (auto entry = from.begin(); entry != from.end();) {
    if (!path.empty() && entry->first != path) {
      ++entry;
      continue;
    }
    std::list<subscriber>& list = entry->second.subscribers;
    for (auto each = list.begin(); each != list.end();) {
      if (same_connection(each->connection, connection)) {
        each = list.erase(each);
        ++removed;
        _forget_one(connection);
      } else {
        ++each;
      }
    }
    if (list.empty()) {
      if (queue_) queue_->unregister_endpoint(entry->second.token);
      entry = from.erase(entry);
    } else {
      ++entry;
    }
  }
  return removed;
}

std::size_t subscriptions::held_by(const connection_handle& connection) {
  std::lock_guard<std::mutex> guard(mutex_);
  const auto found = held_.find(connection);
  return found != held_.end() ? found->second : 0;
}

void subscriptions::_forget_one(const connection_handle& connection) {
  const auto found = held_.find(connection);
  if (found == held_.end()) return;
  if (--found->second == 0) held_.erase(found);
}

router::request::status subscriptions::on_request(const std::shared_ptr<router::request>& request) {
  std::lock_guard<std::mutex> guard(mutex_);
  const router::verb verb = request->message().verb();
  table* in = _table(verb);
  if (in == nullptr) return request->complete(Result::INVALID_VERB, std::string());
  const auto entry = in->find(request->path());
  if (entry == in->end()) return request->complete(Result::NOT_FOUND, std::string());

  // A subscriber whose connection has gone fails its send; the others still get the request.
  bool reached = false;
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
