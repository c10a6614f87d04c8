#pragma once
// One route entry of the routing table: the registration of one handler for one verb and path,
// with the queue of the endpoint that registered it. The router makes it when it accepts a
// registration and marks it unregistered when the route goes; requests keep the entry they were
// routed to. Its lock guards the state: pushes share it, unregistering takes it alone, so an
// entry is never unregistered in the middle of a push. Any thread.

#include <cstdint>
#include <memory>
#include <string>

#include "vexo/router/request.h"
#include "vexo/util/rw_lock.h"
#include "vexo/util/rw_lock_guard.h"
#include "vexo/util/shared_object.h"

namespace vexo::router {

class message_queue_impl;
class request_impl;

class endpoint_context : public util::shared_object<endpoint_context> {
 public:
  // Stored nowhere; the numbers are those the entry reports.
  enum entry_state : std::int32_t {
    idle = 1,
    processing = 2,
    unregistered = 3,
  };

  endpoint_context(std::uint32_t token, std::int32_t verb, std::string path, payload_prototype prototype,
                   std::shared_ptr<message_queue_impl> queue, request_handler handler);
  ~endpoint_context() override;

  // Hands the request to the entry's queue, waiting for flow control after the locks are
  // released; true when the push asked for a processing job. On an unregistered entry the request
  // is completed with CANCELLED "endpoint was unregistered." instead, and the result is false.
  bool push(const std::shared_ptr<request_impl>& request);
  // The route is gone: its requests still queued are cancelled.
  void mark_unregistered();
  // The queue's finalize_request for the request.
  void finalize(const std::shared_ptr<request>& request);

  std::uint32_t token() const { return token_; }
  std::int32_t verb() const { return verb_; }
  const std::string& path() const { return path_; }
  // Read and changed under the routing table's lock.
  const payload_prototype& prototype() const { return prototype_; }
  void set_prototype(payload_prototype prototype) { prototype_ = std::move(prototype); }
  const std::shared_ptr<message_queue_impl>& queue() const { return queue_; }
  const request_handler& handler() const { return handler_; }
  std::int32_t state() const;

 private:
  mutable util::rw_lock lock_;
  const std::uint32_t token_;
  std::int32_t state_ = idle;
  const std::int32_t verb_;
  const std::string path_;
  payload_prototype prototype_;
  const std::shared_ptr<message_queue_impl> queue_;
  const request_handler handler_;
};

}  // namespace vexo::router
