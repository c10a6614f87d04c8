/*
 * Holds the requests handed to clients until each is answered, failed or late. Every entry gets
 * the same timeout and is appended under the mutex, so the list stays sorted by deadline and one
 * timer, set for the front, is enough. Whoever takes an entry out of the list under the mutex owns
 * its outcome, so racing answers, closes and deadlines cannot complete a request twice from here.
 */
#include "pending_answers.h"

#include <algorithm>
#include <iterator>

namespace vexo::api {

using protocol::Result;

pending_answers::pending_answers(std::chrono::milliseconds timeout) : timeout_(timeout) {}

// The clock is read with the mutex held: read before it, two threads could append their deadlines
// out of order, and arm and _expire rely on the order.
std::string pending_answers::add(const connection_handle& connection, std::shared_ptr<router::request> request) {
  std::lock_guard<std::mutex> guard(mutex_);
  std::string id = std::to_string(++handed_out_);
  entries_.push_back({connection, id, std::move(request), std::chrono::steady_clock::now() + timeout_});
  return id;
}

bool pending_answers::awaits(const connection_handle& connection) const {
  std::lock_guard<std::mutex> guard(mutex_);
  return std::any_of(entries_.begin(), entries_.end(),
                     [&connection](const entry& each) { return same_connection(each.connection, connection); });
}

// An id that is known but comes from another connection yields null and leaves the entry waiting.
std::shared_ptr<router::request> pending_answers::take(const connection_handle& connection,
                                                       const protocol::Message& answer) {
  if (answer.msg_id().empty()) return nullptr;
  std::lock_guard<std::mutex> guard(mutex_);
  for (auto each = entries_.begin(); each != entries_.end(); ++each) {
    if (same_connection(each->connection, connection) && each->id == answer.msg_id()) {
      std::shared_ptr<router::request> found = std::move(each->request);
      entries_.erase(each);
      return found;
    }
  }
  return nullptr;
}

// Matches by pointer, not by id. A request already taken or expired is no longer found and is left
// alone.
void pending_answers::fail(const std::shared_ptr<router::request>& request, Result::Code code,
                           const std::string& what) {
  if (!request) return;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    const auto found = std::find_if(entries_.begin(), entries_.end(),
                                    [&request](const entry& each) { return each.request == request; });
    if (found == entries_.end()) return;
    entries_.erase(found);
  }
  request->complete(code, what);
}

void pending_answers::fail_all(const connection_handle& connection) {
  std::list<entry> failed;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    for (auto each = entries_.begin(); each != entries_.end();) {
      // Taken before the splice, which moves the node into the other list: stepping on from it
      // afterwards would walk the failed entries.
      const auto next = std::next(each);
      if (same_connection(each->connection, connection)) failed.splice(failed.end(), entries_, each);
      each = next;
    }
  }
  for (const entry& each : failed) each.request->complete(Result::UNREACHABLE, "client connection closed.");
}

void pending_answers::start(boost::asio::io_context& loop, late_handler late) {
  timer_ = std::make_unique<boost::asio::steady_timer>(loop);
  // stop leaves this flag as it was; a wait that ended with the old run would otherwise keep arm
  // from ever setting the new timer.
  armed_ = false;
  late_ = std::move(late);
}

void pending_answers::stop() {
  timer_.reset();
  late_ = nullptr;
}

// A later add cannot have an earlier deadline than the front, so a wait under way never needs
// shortening. If the front is answered meanwhile, the timer wakes early, finds nothing due and is
// set again.
void pending_answers::arm() {
  if (armed_ || !timer_) return;
  std::chrono::steady_clock::time_point first;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (entries_.empty()) return;
    first = entries_.front().deadline;
  }
  armed_ = true;
  timer_->expires_at(first);
  std::weak_ptr<pending_answers> weak = weak_from_this();
  timer_->async_wait([weak](const boost::system::error_code& error) {
    const std::shared_ptr<pending_answers> self = weak.lock();
    if (!error && self) self->_expire();
  });
}

void pending_answers::_expire() {
  armed_ = false;
  std::list<entry> expired;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    const auto now = std::chrono::steady_clock::now();
    // With a timeout of 1000 ms and requests added at 0, 400 and 900, a wake at 1000 takes the
    // first (a deadline equal to now has passed) and arm then waits for 1400.
    const auto first_waiting =
        std::find_if(entries_.begin(), entries_.end(), [now](const entry& each) { return each.deadline > now; });
    expired.splice(expired.end(), entries_, entries_.begin(), first_waiting);
  }
  for (const entry& each : expired) {
    if (late_) late_(each.connection);
    each.request->complete(Result::UNREACHABLE, "the client did not answer in time.");
  }
  arm();
}

}  // namespace vexo::api
