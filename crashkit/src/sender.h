#pragma once
// Sends the outbox's reports on a thread of its own. Each pass tries the stored reports oldest
// first; the first one that must be retried ends the pass, and it and the rest wait for the next
// pass. Passes run when asked (a new report, a flush, the start), one at a time. Any thread may
// call; the destructor stops the thread, aborting a send in progress.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "crashkit/options.h"
#include "outbox.h"
#include "transport.h"

namespace crashkit {

class sender {
 public:
  // may_send is asked before each report (on the sending thread); false ends the pass with the
  // reports kept. log hears what happened to each report.
  sender(outbox& box, std::unique_ptr<transport> link, std::function<bool()> may_send,
         std::function<void(level, const std::string&)> log);
  ~sender();
  sender(const sender&) = delete;
  sender& operator=(const sender&) = delete;

  // Asks for a pass without waiting.
  void wake();
  // Asks for a pass and waits for it: true when it ended within timeout with no report left.
  bool flush(std::chrono::milliseconds timeout);

 private:
  void run();
  // One pass; true when no report is left.
  bool pass();

  outbox& box_;
  std::unique_ptr<transport> link_;
  std::function<bool()> may_send_;
  std::function<void(level, const std::string&)> log_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t requested_ = 0;  // passes asked for
  std::uint64_t completed_ = 0;  // the request number the last finished pass served
  bool last_pass_clean_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace crashkit
