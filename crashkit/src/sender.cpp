/*
 * Drains the outbox on one worker thread, driven by two counters under mutex_. wake and flush
 * raise requested_; run makes a pass while completed_ is behind, then publishes the outcome and
 * wakes the waiters. In a pass, each claimed report is parsed as a check, but its stored bytes are
 * what the transport sends. The outbox is held by reference and must outlive the sender.
 */
#include "sender.h"

#include "crashkit/envelope.h"

namespace crashkit {

sender::sender(outbox& box, std::unique_ptr<transport> link, std::function<bool()> may_send,
               std::function<void(level, const std::string&)> log)
    : box_(box), link_(std::move(link)), may_send_(std::move(may_send)), log_(std::move(log)) {
  // Started in the body, when the members that run uses are already built.
  thread_ = std::thread([this] { run(); });
}

sender::~sender() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  // stopping_ is set before the abort, so a pass coming back from send sees it before taking
  // another report.
  link_->abort();
  changed_.notify_all();
  thread_.join();
}

void sender::wake() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++requested_;
  }
  changed_.notify_all();
}

bool sender::flush(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // A pass already running may have listed the reports too early. If it serves request 3, this
  // call gets 4 and waits for the next pass.
  const std::uint64_t mine = ++requested_;
  changed_.notify_all();
  if (!changed_.wait_for(lock, timeout, [&] { return completed_ >= mine || stopping_; })) {
    return false;
  }
  return completed_ >= mine && last_pass_clean_;
}

void sender::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || requested_ > completed_; });
    if (stopping_) return;
    // Requests made during the pass stay above serving and cause another one; several share it, so
    // going from 3 to 5 takes one pass.
    const std::uint64_t serving = requested_;
    // pass locks mutex_ itself, and wake must not wait for a send.
    lock.unlock();
    const bool clean = pass();
    lock.lock();
    completed_ = serving;
    last_pass_clean_ = clean;
    changed_.notify_all();
  }
}

bool sender::pass() {
  bool clean = true;
  for (const std::string& name : box_.list()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return false;
    }
    if (!may_send_()) return false;
    bool busy = false;
    std::string problem;
    std::optional<outbox::claim> report = box_.take(name, &busy, &problem);
    if (!report) {
      if (!problem.empty()) log_(level::warning, "dropped a stored report: " + problem);
      if (busy) clean = false;  // else gone: another sender sent it
      continue;
    }
    std::string reason;
    const std::optional<envelope> parsed = envelope::parse(report->bytes(), &reason);
    if (!parsed) {
      log_(level::warning, "dropped a stored report that is not an envelope: " + reason);
      report->remove();
      continue;
    }
    std::string detail;
    switch (link_->send(report->bytes(), &detail)) {
      case transport::result::sent:
        log_(level::debug, "sent report " + parsed->event_id() + " (" + detail + ")");
        report->remove();
        break;
      case transport::result::rejected:
        log_(level::warning, "report " + parsed->event_id() + " refused, dropped (" + detail + ")");
        report->remove();
        break;
      case transport::result::retry:
        // The service is unreachable or busy: the rest waits for the next pass.
        log_(level::info, "report " + parsed->event_id() + " not sent, kept (" + detail + ")");
        // Returning destroys the claim, which releases the lock and leaves the file in place.
        return false;
    }
  }
  return clean;
}

}  // namespace crashkit
