/*
 * Carries one message from its sender to a handler and brings the outcome back. A request is open
 * while its result code is INVALID; the completion functions all lead to _complete, which stores
 * the first result under the lock and then, with the lock released, tells the watchdog, the queue,
 * the sender's callback and the future. A handler that answers later declares the request pending,
 * which has it watched until it completes. Forwarding sends a new request through the current
 * router and completes this one with the reply.
 */
#include "request_impl.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>
#include <utility>

#include "callback_queue.h"
#include "current_router.h"
#include "endpoint_context.h"
#include "future_result_impl.h"
#include "message_queue_impl.h"
#include "vexo/router/log.h"
#include "vexo/util/uuid.h"

namespace vexo::router {

namespace {

using protocol::Result;

protocol::Message message_to(const std::string& path) {
  protocol::Message message;
  message.set_verb(protocol::Message::SET);
  message.set_path(path);
  return message;
}

// Runs the sender's callback with the completed request; a payload it cannot read is noted.
void run_completion(const completion_callback& callback, const std::shared_ptr<request>& completed) {
  try {
    callback(completed);
  } catch (const request_unpack_exception& e) {
    VEXO_ROUTER_WARNING("Callback failed to unpack payload: %s. Continuing processing...\n", e.what());
  }
}

}  // namespace

const std::string& verb_name(std::int32_t verb) { return protocol::Message_Verb_Name(verb); }

std::string exception_type_name(const std::exception& exception) {
  const char* mangled = typeid(exception).name();
  int status = 0;
  // The demangler returns a malloc'ed buffer, so its text is copied before free releases it.
  // St13runtime_error, for example, becomes std::runtime_error; if demangling fails, the mangled
  // name is returned.
  char* readable = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && readable != nullptr ? readable : mangled;
  std::free(readable);
  return name;
}

request_impl::request_impl(const std::string& path, request_handler handler, completion_callback completion)
    : request_impl(message_to(path), std::move(handler), std::move(completion)) {}

request_impl::request_impl(const protocol::Message& message, request_handler handler, completion_callback completion)
    : message_(message), handler_(std::move(handler)), completion_(std::move(completion)) {
  // An id that came with the message is kept, so a held-back message that is replayed as a new
  // request still has the same id.
  if (message_.msg_id().empty()) message_.set_msg_id(util::random_uuid());
}

request_impl::request_impl(std::shared_ptr<endpoint_context> context, const protocol::Message& message,
                           completion_callback completion)
    : request_impl(message, context ? context->handler() : request_handler(), std::move(completion)) {
  context_ = std::move(context);
}

request_impl::~request_impl() = default;

std::string request_impl::msg_id() const { return message_.msg_id(); }

request_handler request_impl::handler() const {
  util::reader_lock_guard guard(lock_);
  return handler_;
}

std::uint32_t request_impl::token() const {
  util::reader_lock_guard guard(lock_);
  return context_ ? context_->token() : 0;
}

bool request_impl::unpack(google::protobuf::Message& target) const {
  // A completion without a payload leaves the one that was sent in place, so with a negative code
  // it must not pass for a reply.
  if (result_code() < 0) return false;
  return message_.payload().UnpackTo(&target);
}

bool request_impl::unpack_or_throw(google::protobuf::Message& target) const {
  // Checked ahead of unpack, which returns false in both cases, so that the exception text tells a
  // failed result from a payload of another type.
  if (result_code() < 0) throw request_unpack_exception("Request status is not OK!");
  if (!unpack(target)) throw request_unpack_exception("Wrong payload format!");
  return true;
}

std::string request_impl::to_string() const {
  return util::string_format("[%s %s]", verb_name(message_.verb()).c_str(), message_.path().c_str());
}

protocol::Message request_impl::message_copy() const {
  util::reader_lock_guard guard(lock_);
  return message_;
}

request::status request_impl::complete(const google::protobuf::Message& reply) {
  google::protobuf::Any packed;
  packed.PackFrom(reply);
  return _complete(Result::SUCCESS, std::string(), &packed);
}

request::status request_impl::complete_success() { return _complete(Result::SUCCESS, std::string(), nullptr); }

request::status request_impl::complete(std::int32_t code, const std::string& text) {
  return _complete(code, text, nullptr);
}

request::status request_impl::complete_from(const std::shared_ptr<request>& other) {
  // If the other request is still open, its code is INVALID; _complete refuses that, and this
  // request stays open too.
  return _complete(other->result_code(), other->result_what(), &other->payload());
}

request::status request_impl::complete_from(const protocol::Message& reply) {
  return _complete(reply.result().code(), reply.result().what(), &reply.payload());
}

request::status request_impl::_complete(std::int32_t code, const std::string& text,
                                        const google::protobuf::Any* payload) {
  completion_callback callback;
  std::weak_ptr<message_queue_impl> queue;
  std::weak_ptr<future_result_impl> future;
  bool watched = false;
  {
    // Check and write happen under one lock hold, so of two threads completing at the same time
    // one wins and the other finds the request completed.
    util::writer_lock_guard guard(lock_);
    const std::int32_t current = message_.result().code();
    // A handler may answer without knowing of the cancel; its late answer is dropped without the
    // warning given below.
    if (current == Result::CANCELLED) {
      watched = watched_;
      guard.unlock();
      VEXO_ROUTER_INFO("Router::completing cancelled request: %s\n", to_string().c_str());
      if (watched) unwatch_with_current(shared_from_this());
      return status::done;
    }
    if (current != Result::INVALID) {
      guard.unlock();
      if (!is_broadcast() && code != Result::CANCELLED) {
        VEXO_ROUTER_WARNING("Request (%s) has completed already (code 0x%08x). Do NOT call complete_* on it again!\n",
                            to_string().c_str(), static_cast<unsigned>(current));
      }
      return status::done;
    }
    // INVALID marks an open request, so storing it would notify the sender of a request that still
    // counts as uncompleted.
    if (code == Result::INVALID) {
      guard.unlock();
      VEXO_ROUTER_ERROR("Request (%s): Cannot complete with code INVALID!\n", to_string().c_str());
      return status::done;
    }
    Result* result = message_.mutable_result();
    result->set_code(static_cast<Result::Code>(code));
    result->set_what(text);
    if (payload != nullptr) {
      // A payload with neither type nor bytes is removed rather than stored. The address check
      // after it skips the copy when a request is completed with its own payload.
      if (payload->type_url().empty() && payload->value().empty()) {
        message_.clear_payload();
      } else if (payload != &message_.payload()) {
        *message_.mutable_payload() = *payload;
      }
    }
    // Taken out so that a later completion finds no callback. The explicit null is needed because
    // a moved-from std::function has unspecified content.
    callback = std::move(completion_);
    completion_ = nullptr;
    queue = queue_;
    future = future_;
    watched = watched_;
  }
  const std::shared_ptr<request> self = shared_from_this();
  if (watched) unwatch_with_current(self);
  if (code != Result::SUCCESS) {
    VEXO_ROUTER_WARNING("Request (%s) failed with %08x: %s\n", to_string().c_str(), static_cast<unsigned>(code),
                        text.c_str());
  }
  if (const std::shared_ptr<message_queue_impl> owner = queue.lock()) owner->finalize_request(self);
  if (callback) {
    // The job holds the request by shared_ptr, so the request lives until the callback has run.
    auto job = [self, callback = std::move(callback)] { run_completion(callback, self); };
    if (options_.complete_inline) {
      run_here(job);
    } else if (!callback_queue::post(job)) {
      VEXO_ROUTER_WARNING("no callback queue for %s: its completion runs on the completing thread\n",
                          to_string().c_str());
      run_here(job);
    }
  }
  if (const std::shared_ptr<future_result_impl> waiting = future.lock()) waiting->set_result(self);
  return status::done;
}

void request_impl::run_here(const std::function<void()>& job) const {
  // Exceptions derived from std::exception stop here, so _complete still goes on to settle the
  // future after a callback threw.
  try {
    job();
  } catch (const std::exception& e) {
    VEXO_ROUTER_ERROR("completion of %s threw: %s\n", to_string().c_str(), e.what());
  }
}

request::status request_impl::_declare_pending(status value) {
  util::writer_lock_guard guard(lock_);
  // Work started by a handler may finish before the handler returns pending. Such a request has
  // its result already and is not watched, since no completion would follow to remove it.
  if (message_.result().code() == Result::INVALID) {
    // Under the request's lock, so that a completion can never miss the watch.
    watched_ = true;
    watch_with_current(shared_from_this());
  }
  return value;
}

request::status request_impl::pending() { return _declare_pending(status::pending); }

request::status request_impl::pending_detached() { return _declare_pending(status::pending_detached); }

void request_impl::forward(const std::string& path, const google::protobuf::Any* payload) {
  // The new message takes verb, path and payload but not the id, so it gets its own. A payload
  // passed in wins over the one this request carries.
  protocol::Message forwarded;
  forwarded.set_verb(message_.verb());
  forwarded.set_path(path);
  if (payload != nullptr) {
    *forwarded.mutable_payload() = *payload;
  } else if (message_.has_payload()) {
    *forwarded.mutable_payload() = message_.payload();
  }
  std::shared_ptr<request> self = shared_from_this();
  // The callback keeps this request alive until the reply comes. Without a current router the
  // reply is a CANCELLED completion, which is passed on in the same way.
  send_through_current(std::move(forwarded), [self](const std::shared_ptr<request>& reply) {
    VEXO_ROUTER_INFO("forwarding completing self:%s with %s\n", self->to_string().c_str(), reply->to_string().c_str());
    self->complete_from(reply);
  });
}

request::status request_impl::forward_detached(const std::string& path, const google::protobuf::Any* payload) {
  // Should the reply arrive before the next line runs, _declare_pending finds the request
  // completed and leaves the watchdog out.
  forward(path, payload);
  return pending_detached();
}

bool request_impl::succeeded() const { return result_code() == Result::SUCCESS; }

bool request_impl::is_completed() const { return result_code() != Result::INVALID; }

std::int32_t request_impl::result_code() const {
  util::reader_lock_guard guard(lock_);
  return message_.result().code();
}

std::string request_impl::result_what() const {
  util::reader_lock_guard guard(lock_);
  return message_.result().what();
}

void request_impl::set_context(std::shared_ptr<endpoint_context> context) {
  util::writer_lock_guard guard(lock_);
  handler_ = context ? context->handler() : request_handler();
  context_ = std::move(context);
}

void request_impl::set_queue(const std::shared_ptr<message_queue_impl>& queue) {
  util::writer_lock_guard guard(lock_);
  queue_ = queue;
}

void request_impl::set_future(const std::shared_ptr<future_result_impl>& future) {
  util::writer_lock_guard guard(lock_);
  future_ = future;
}

std::shared_ptr<future_result_impl> request_impl::future() const {
  util::reader_lock_guard guard(lock_);
  return future_.lock();
}

completion_callback request_impl::completion() const {
  util::reader_lock_guard guard(lock_);
  return completion_;
}

request::status complete_from_answer(request& answered, const protocol::Message& answer) {
  // _complete would refuse INVALID and leave the sender waiting, so such an answer is turned into
  // an INVALID_ARG failure.
  if (answer.result().code() == Result::INVALID) {
    return answered.complete(Result::INVALID_ARG, "answer without a result code.");
  }
  return answered.complete_from(answer);
}

std::shared_ptr<request> make_request(const std::string& path, request_handler handler,
                                      completion_callback completion) {
  // Requests call shared_from_this when they complete, go pending or are forwarded, so they have
  // to be owned by a shared_ptr, as these factories ensure.
  return std::make_shared<request_impl>(path, std::move(handler), std::move(completion));
}

std::shared_ptr<request> make_request(const protocol::Message& message, completion_callback completion) {
  return std::make_shared<request_impl>(message, request_handler(), std::move(completion));
}

std::shared_ptr<request> make_request(const protocol::Message& message, request_handler handler,
                                      completion_callback completion) {
  return std::make_shared<request_impl>(message, std::move(handler), std::move(completion));
}

std::shared_ptr<request_impl> make_request(std::shared_ptr<endpoint_context> context,
                                           const protocol::Message& message, completion_callback completion) {
  return std::make_shared<request_impl>(std::move(context), message, std::move(completion));
}

}  // namespace vexo::router
