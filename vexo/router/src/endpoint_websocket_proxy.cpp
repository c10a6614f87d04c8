#include "vexo/router/endpoint_websocket_proxy.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "current_router.h"
#include "harvesting_queue.h"
#include "request_impl.h"
#include "vexo/protocol/message.pb.h"
#include "vexo/router/log.h"
#include "vexo/router/message_queue.h"
#include "vexo/router/router.h"
#include "vexo/util/dp_queue.h"
#include "vexo/util/protobuf.h"
#include "vexo/util/reference_holder.h"
#include "vexo/util/rw_lock_guard.h"

namespace vexo::router {

namespace {

using protocol::Message;
using protocol::Result;
using util::logging::info;

// The envelope for the log: payloads may hold secrets, so only their type is shown.
std::string envelope_text(const Message& message) {
  Message envelope = message;
  envelope.clear_payload();
  std::string text = util::protobuf::to_string(envelope, true, true);
  if (message.has_payload()) text += "payload type: " + message.payload().type_url() + "\n";
  return text;
}

// The reply's msg_id as a sequence number; false for anything but an unsigned decimal number.
bool sequence_of(const std::string& msg_id, std::uint64_t& sequence) {
  const char* const end = msg_id.data() + msg_id.size();
  const std::from_chars_result read = std::from_chars(msg_id.data(), end, sequence);
  return read.ec == std::errc() && read.ptr == end;
}

}  // namespace

endpoint_websocket_proxy::endpoint_websocket_proxy(std::uint16_t first_port, std::uint16_t last_port,
                                                   clock_function now)
    : now_(std::move(now)),
      timer_(std::make_unique<ostrel::util::Timer>(*this, std::string(), false)),
      client_([this] { on_open(); }, [this](const std::string& payload) { on_message(payload); },
              [this] { on_close(); }, [this] { on_fail(); }) {
  client_.set_port_range(first_port, last_port);
  client_.set_format(util::websocket_client::format_protobuf, util::websocket_client::opcode_binary);
}

endpoint_websocket_proxy::~endpoint_websocket_proxy() {
  client_.stop();
  dispatches_.wait_for_zero();
  std::unique_ptr<ostrel::util::Timer> timer;
  {
    util::writer_lock_guard guard(state_lock_);
    timer.swap(timer_);
  }
  // A re-arming job that found the timer still waits on it.
  dispatches_.wait_for_zero();
  // Waits for a running alarm, which may still hand a re-arming job to the background queue.
  timer.reset();
  dispatches_.wait_for_zero();
  // What still waits is cancelled with the endpoint's queue, which holds it too.
}

std::unique_ptr<endpoint_websocket_proxy> make_websocket_proxy(std::uint16_t first_port, std::uint16_t last_port) {
  return std::make_unique<endpoint_websocket_proxy>(first_port, last_port);
}

void endpoint_websocket_proxy::harvest_routes(std::unique_ptr<endpoint_base> endpoint) {
  if (!endpoint) return;
  std::shared_ptr<message_queue> original = endpoint->queue();
  endpoint->set_queue(std::make_shared<harvesting_queue>(*this));
  // The endpoint's own queue would serve nothing: it goes now, not with the router.
  router::delete_message_queue(original);
  endpoint->register_routes();
  endpoint.reset();
}

void endpoint_websocket_proxy::add_route(verb verb, const std::string& path, payload_prototype prototype) {
  harvested_routes_.emplace(std::make_pair(static_cast<std::int32_t>(verb), path), std::move(prototype));
}

void endpoint_websocket_proxy::register_routes() {
  std::weak_ptr<endpoint_base> weak = weak_from_this();
  const request_handler handler = [weak](const std::shared_ptr<request>& routed) {
    const std::shared_ptr<endpoint_base> self = weak.lock();
    if (!self) return routed->complete(Result::UNREACHABLE, std::string());
    return static_cast<endpoint_websocket_proxy&>(*self).on_request(routed);
  };
  for (const auto& [key, prototype] : harvested_routes_) {
    const auto route_verb = static_cast<verb>(key.first);
    add_handler(route_verb, key.second, key.first == Message::BROADCAST ? request_handler() : handler, prototype);
  }
}

request::status endpoint_websocket_proxy::start(const std::shared_ptr<request>& request) {
  client_.start();
  return request->complete_success();
}

request::status endpoint_websocket_proxy::stop(const std::shared_ptr<request>& request) {
  client_.stop();
  on_close();
  return request->complete_success();
}

request::status endpoint_websocket_proxy::on_request(const std::shared_ptr<request>& routed) {
  {
    util::writer_lock_guard guard(state_lock_);
    if (routed->is_broadcast() && routed->message().origin() == remote_origin_) {
      VEXO_ROUTER_INFO("Stopping broadcast for %s\n", routed->to_string().c_str());
      return routed->complete_success();
    }
    if (!try_send(routed)) {
      // Queued (its deadline taken) before the line is written: whoever reads the line may
      // take the request's time as come.
      queue_message(routed);
      VEXO_ROUTER_INFO("Queueing up message (proxy not connected yet): %s\n", routed->to_string().c_str());
    }
  }
  return routed->pending_detached();
}

bool endpoint_websocket_proxy::try_send(const std::shared_ptr<request>& routed) {
  if (!connected_) return false;
  ++sequence_;
  Message copy = routed->message_copy();
  copy.set_msg_id(std::to_string(sequence_));
  if (!client_.send(copy)) return false;
  if (log().enabled(info)) {
    VEXO_ROUTER_INFO("Forwarded via proxy: %s %s\n%s\n", verb_name(copy.verb()).c_str(), copy.path().c_str(),
                     envelope_text(copy).c_str());
  }
  // A broadcast gets no reply: waiting for one would keep it open for ever.
  if (copy.verb() == Message::BROADCAST) {
    routed->complete_success();
  } else {
    in_flight_[sequence_] = routed;
  }
  return true;
}

void endpoint_websocket_proxy::queue_message(const std::shared_ptr<request>& routed) {
  queued_.push_back({now_() + queue_limit, routed});
  arm_timer();
}

void endpoint_websocket_proxy::arm_timer() {
  if (!timer_) return;
  timer_->Stop();
  if (queued_.empty()) return;
  // A deadline that has passed already fires at once.
  const auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(queued_.front().deadline - now_());
  timer_->Start(ostrel::util::TimeSpec::FromMilliseconds(std::max<std::int64_t>(1, delay.count())), false);
}

void endpoint_websocket_proxy::Alarm(ostrel::util::Timer&) {
  VEXO_ROUTER_INFO("ProxyTimer: returning unsent messages as UNREACHABLE...\n");
  {
    util::writer_lock_guard guard(state_lock_);
    const clock::time_point now = now_();
    while (!queued_.empty() && queued_.front().deadline < now) {
      const std::shared_ptr<request> expired = std::move(queued_.front().waiter);
      queued_.pop_front();
      VEXO_ROUTER_ERROR("UNREACHABLE: %s\n", expired->to_string().c_str());
      expired->complete(Result::UNREACHABLE, std::string());
    }
  }
  // Re-armed from the background queue, not from inside the timer's own alarm. The holder keeps
  // the count raised until the job has run or was dropped.
  const std::shared_ptr<util::reference_holder> holder = dispatches_.make_holder();
  util::dp_queue::enqueue_background([this, holder] {
    ostrel::util::Timer* timer = nullptr;
    {
      util::reader_lock_guard guard(state_lock_);
      timer = timer_.get();
    }
    if (timer == nullptr) return;
    // The timer drops a shot that falls due while its last alarm is still queued or running, and
    // then nothing would arm it again: the alarm that queued this job must be over first. No lock
    // is held meanwhile, as alarms take it; the destructor waits for this job before the timer
    // goes.
    timer->WaitForCallbacks(ostrel::util::TimeSpec::Infinite, false);
    util::writer_lock_guard guard(state_lock_);
    arm_timer();
  });
}

void endpoint_websocket_proxy::on_open() {
  VEXO_ROUTER_INFO("endpoint_websocket_proxy::on_open()\n");
  util::writer_lock_guard guard(state_lock_);
  for (const auto& [key, prototype] : harvested_routes_) {
    if (key.first != Message::BROADCAST) continue;
    Message subscribe;
    subscribe.set_verb(Message::SUBSCRIBE);
    subscribe.set_path(key.second);
    if (client_.send(subscribe)) VEXO_ROUTER_INFO("Subscribed to broadcasts for %s\n", key.second.c_str());
  }
}

void endpoint_websocket_proxy::on_message(const std::string& payload) {
  if (payload.empty()) {
    VEXO_ROUTER_ERROR("The response is empty!\n");
    return;
  }
  Message message;
  if (!message.ParseFromString(payload)) {
    // Not the frame itself: its bytes are the remote site's and could forge log lines.
    VEXO_ROUTER_ERROR("Failed to deserialize a frame of %zu bytes!\n", payload.size());
    return;
  }
  if (log().enabled(info)) {
    VEXO_ROUTER_INFO("proxy received %s %s\n", verb_name(message.verb()).c_str(), message.path().c_str());
    VEXO_ROUTER_INFO("  Full Message: %s\n", envelope_text(message).c_str());
  }
  if (message.verb() == Message::BROADCAST) {
    // The origin stays the remote site's, so on_request stops it should it come back here.
    send_through_current(message, nullptr);
    return;
  }
  util::writer_lock_guard guard(state_lock_);
  if (message.verb() == Message::OPTIONS && message.path() == "/") {
    on_greeting(message);
  } else {
    on_reply(message);
  }
}

void endpoint_websocket_proxy::on_greeting(const Message& greeting) {
  VEXO_ROUTER_INFO("Received OOB message from remote site. Remote Origin: %s\n", greeting.origin().c_str());
  remote_origin_ = greeting.origin();
  VEXO_ROUTER_INFO("We are now clear to send messages...\n");
  connected_ = true;
  if (timer_) timer_->Stop();
  std::deque<waiting> taken;
  taken.swap(queued_);
  for (const waiting& each : taken) {
    VEXO_ROUTER_INFO(" Sending queued up message: %s\n", each.waiter->to_string().c_str());
    if (!try_send(each.waiter)) {
      VEXO_ROUTER_ERROR(" Could not send messages %s, holding it back...\n", each.waiter->to_string().c_str());
      queue_message(each.waiter);
    }
  }
  VEXO_ROUTER_INFO("Done with remote initialization.\n");
}

void endpoint_websocket_proxy::on_reply(const Message& reply) {
  if (reply.msg_id().empty()) {
    VEXO_ROUTER_ERROR("The message has no msg_id field!\n");
    return;
  }
  std::uint64_t sequence = 0;
  if (!sequence_of(reply.msg_id(), sequence)) {
    VEXO_ROUTER_ERROR("Received a reply whose msg_id is not a sequence number; dropped.\n");
    return;
  }
  const auto found = in_flight_.find(sequence);
  if (found == in_flight_.end()) {
    VEXO_ROUTER_ERROR("Received message with id %llu, but there's no request pending for it!\n",
                      static_cast<unsigned long long>(sequence));
    return;
  }
  const std::shared_ptr<request> answered = std::move(found->second);
  in_flight_.erase(found);
  complete_from_answer(*answered, reply);
}

void endpoint_websocket_proxy::on_close() {
  VEXO_ROUTER_INFO("endpoint_websocket_proxy::on_close()\n");
  util::writer_lock_guard guard(state_lock_);
  VEXO_ROUTER_INFO("No more messages are allowed to be sent over...\n");
  connected_ = false;
  for (const auto& [sequence, written] : in_flight_) {
    VEXO_ROUTER_INFO("UNREACHABLE: %s\n", written->to_string().c_str());
    written->complete(Result::UNREACHABLE, std::string());
  }
  in_flight_.clear();
}

void endpoint_websocket_proxy::on_fail() {
  VEXO_ROUTER_ERROR("endpoint_websocket_proxy::on_fail(): It seems we failed to connect to remote...\n");
}

}  // namespace vexo::router
