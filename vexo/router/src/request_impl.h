#pragma once
// The one implementation of request. Its lock guards the result, the completion callback, the
// queue, the future and the watched flag; it is never held while the queue's lock, the future's
// mutex or the callback queue is taken (only the watchdog's, by pending).

#include <functional>
#include <memory>
#include <string>

#include "vexo/protocol/message.pb.h"
#include "vexo/router/request.h"
#include "vexo/util/rw_lock.h"
#include "vexo/util/rw_lock_guard.h"

namespace vexo::router {

class endpoint_context;
class future_result_impl;
class message_queue_impl;

class request_impl final : public request {
 public:
  request_impl(const std::string& path, request_handler handler, completion_callback completion);
  request_impl(const protocol::Message& message, request_handler handler, completion_callback completion);
  // The handler is the entry's (none without an entry).
  request_impl(std::shared_ptr<endpoint_context> context, const protocol::Message& message,
               completion_callback completion);
  ~request_impl() override;

  std::string msg_id() const override;
  const protocol::Message& message() const override { return message_; }
  protocol::Message message_copy() const override;
  request_handler handler() const override;
  std::uint32_t token() const override;
  bool is_get() const override { return message_.verb() == protocol::Message::GET; }
  bool is_set() const override { return message_.verb() == protocol::Message::SET; }
  bool is_remove() const override { return message_.verb() == protocol::Message::REMOVE; }
  bool is_subscribe() const override { return message_.verb() == protocol::Message::SUBSCRIBE; }
  bool is_broadcast() const override { return message_.verb() == protocol::Message::BROADCAST; }
  std::string path() const override { return message_.path(); }
  bool unpack(google::protobuf::Message& target) const override;
  bool unpack_or_throw(google::protobuf::Message& target) const override;
  const google::protobuf::Any& payload() const override { return message_.payload(); }
  std::string to_string() const override;
  const std::shared_ptr<const void>& sender() const override { return options_.sender; }

  status complete(const google::protobuf::Message& reply) override;
  status complete_success() override;
  status complete(std::int32_t code, const std::string& text) override;
  status complete_from(const std::shared_ptr<request>& other) override;
  status complete_from(const protocol::Message& reply) override;
  status pending() override;
  status pending_detached() override;
  status forward_detached(const std::string& path, const google::protobuf::Any* payload) override;
  void forward(const std::string& path, const google::protobuf::Any* payload) override;
  bool succeeded() const override;
  bool is_completed() const override;
  std::int32_t result_code() const override;
  std::string result_what() const override;

  // The route entry (and its handler) the request goes to; set before it is pushed.
  void set_context(std::shared_ptr<endpoint_context> context);
  const std::shared_ptr<endpoint_context>& context() const { return context_; }
  void set_queue(const std::shared_ptr<message_queue_impl>& queue);
  void set_future(const std::shared_ptr<future_result_impl>& future);
  // The future, while it lives.
  std::shared_ptr<future_result_impl> future() const;
  completion_callback completion() const;
  // How the sender wants the request carried; set before the request is pushed or held back.
  void set_options(const send_options& options) { options_ = options; }
  const send_options& options() const { return options_; }

 private:
  // Every completion ends here; payload (may be null) replaces the payload when the completion is
  // taken, and an empty one clears it.
  status _complete(std::int32_t code, const std::string& text, const google::protobuf::Any* payload);
  status _declare_pending(status value);
  // Runs a completion on this thread; what it throws is logged.
  void run_here(const std::function<void()>& job) const;

  mutable util::rw_lock lock_;
  protocol::Message message_;
  request_handler handler_;
  std::shared_ptr<endpoint_context> context_;
  // Weak: a queue that its owners dropped goes (and cancels what it still holds).
  std::weak_ptr<message_queue_impl> queue_;
  completion_callback completion_;
  std::weak_ptr<future_result_impl> future_;
  // Handed to the watchdog by pending; completion then asks to remove it.
  bool watched_ = false;
  send_options options_;
};

std::shared_ptr<request_impl> make_request(std::shared_ptr<endpoint_context> context,
                                           const protocol::Message& message, completion_callback completion);

// The verb's name as the schema spells it; empty for a number without one.
const std::string& verb_name(std::int32_t verb);

// The run-time type name of the exception, readable ("std::runtime_error").
std::string exception_type_name(const std::exception& exception);

}  // namespace vexo::router
