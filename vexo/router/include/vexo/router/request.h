#pragma once
// One routed message on its way to one endpoint handler, with everything needed to answer it. A
// handler reads the message and completes the request, now or later, from any thread; the first
// completion wins and later ones are refused. Completion hands the request back to its endpoint
// queue, resolves a waiting future on the completing thread and runs the sender's completion
// callback once on the "router callback" queue. Requests are owned through shared pointers.
// Threading: any thread may call any operation; the request's own lock guards its result.

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "vexo/router/types.h"
#include "vexo/util/shared_object.h"

namespace vexo::router {

// Thrown by unpack_or_throw; a handler that lets it escape answers INVALID_ARG with its text.
class request_unpack_exception : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class request : public util::shared_object<request> {
 public:
  // What a handler returns (and every completion gives). Any other value counts as pending.
  enum class status : std::int32_t {
    done = 42,                  // completed; the queue goes on
    pending = 0x1E60,           // not completed; the queue waits for it
    pending_detached = 0x2ACE,  // not completed; the queue goes on meanwhile
  };

  using handler_function = std::function<status(const std::shared_ptr<request>& request)>;  // many times
  using completion_function = std::function<void(const std::shared_ptr<request>& request)>;  // once

  ~request() override = default;

  virtual std::string msg_id() const = 0;
  // The request's own copy; after completion it carries the result and the reply payload.
  virtual const protocol::Message& message() const = 0;
  // A copy of message() taken under the request's lock: for a handler that copies the whole
  // message while another thread may complete the request (a cancel at stop, a peer's reply).
  virtual protocol::Message message_copy() const = 0;
  virtual handler_function handler() const = 0;
  // The registration token of the route the request was routed to; 0 without one.
  virtual std::uint32_t token() const = 0;
  virtual bool is_get() const = 0;
  virtual bool is_set() const = 0;
  virtual bool is_remove() const = 0;
  virtual bool is_subscribe() const = 0;
  virtual bool is_broadcast() const = 0;
  virtual std::string path() const = 0;

  // Fills target from the payload; false for a failed request or a payload of another type.
  virtual bool unpack(google::protobuf::Message& target) const = 0;
  // unpack, or request_unpack_exception "Request status is not OK!" / "Wrong payload format!".
  virtual bool unpack_or_throw(google::protobuf::Message& target) const = 0;
  // The payload, or an empty Any when the message has none.
  virtual const google::protobuf::Any& payload() const = 0;
  // "[<verb name> <path>]", for example "[GET /routes]".
  virtual std::string to_string() const = 0;
  // Who sent the message (send_options::sender); empty for the process's own messages.
  virtual const std::shared_ptr<const void>& sender() const = 0;

  // Completes with SUCCESS and the reply packed as the payload.
  virtual status complete(const google::protobuf::Message& reply) = 0;
  virtual status complete_success() = 0;
  // The core completion (code: a protocol Result::Code). INVALID is refused.
  virtual status complete(std::int32_t code, const std::string& text) = 0;
  // Completes with the other request's result and payload.
  virtual status complete_from(const std::shared_ptr<request>& other) = 0;
  // Completes with the reply's result and payload.
  virtual status complete_from(const protocol::Message& reply) = 0;
  // Declares the request pending (the watchdog reports it if it stays open too long).
  virtual status pending() = 0;
  virtual status pending_detached() = 0;
  // Sends the request's verb to another path with the given payload (or this request's own) and
  // completes this request with the answer; then pending_detached.
  virtual status forward_detached(const std::string& path, const google::protobuf::Any* payload) = 0;
  virtual void forward(const std::string& path, const google::protobuf::Any* payload) = 0;

  virtual bool succeeded() const = 0;
  virtual bool is_completed() const = 0;
  virtual std::int32_t result_code() const = 0;
  virtual std::string result_what() const = 0;
};

using request_handler = request::handler_function;
using completion_callback = request::completion_function;

// Completes the request with an answer a peer wrote back; an answer without a result code, which
// a completion refuses, completes it with INVALID_ARG "answer without a result code." instead.
request::status complete_from_answer(request& answered, const protocol::Message& answer);

// A SET request to path with no payload, for life-cycle requests and failed futures.
std::shared_ptr<request> make_request(const std::string& path, request_handler handler,
                                      completion_callback completion);
// A copy of the message without handler.
std::shared_ptr<request> make_request(const protocol::Message& message, completion_callback completion);
// A copy of the message with the handler that serves it.
std::shared_ptr<request> make_request(const protocol::Message& message, request_handler handler,
                                      completion_callback completion);

}  // namespace vexo::router
