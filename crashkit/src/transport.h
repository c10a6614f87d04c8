#pragma once
// Posts envelopes to the report service over HTTP(S) with libcurl: one request per envelope to
// the DSN's envelope endpoint, with the protocol's auth header and a time limit; no redirects,
// no protocols but HTTP and HTTPS, certificates checked. One thread sends at a time; abort may be
// called from any thread and makes a send in progress, and every later one, give up at once.

#include <atomic>
#include <chrono>
#include <string>

#include "crashkit/dsn.h"

typedef void CURL;
struct curl_slist;

namespace crashkit {

class transport {
 public:
  enum class result {
    sent = 0,
    retry = 1,     // no answer, a time-out or a server-side failure: try again later
    rejected = 2,  // the service refused the report for good
  };

  transport(const dsn& target, std::chrono::milliseconds timeout);
  ~transport();
  transport(const transport&) = delete;
  transport& operator=(const transport&) = delete;

  // Posts body; *detail (when given) tells what happened, for the log.
  result send(const std::string& body, std::string* detail);
  void abort();

 private:
  static int on_progress(void* self, long long, long long, long long, long long);

  std::string url_;
  std::chrono::milliseconds timeout_;
  CURL* curl_ = nullptr;
  curl_slist* headers_ = nullptr;
  std::atomic<bool> aborted_{false};
};

}  // namespace crashkit
