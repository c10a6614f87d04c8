#include "transport.h"

#include <curl/curl.h>

#include <mutex>

#include "client.h"

namespace crashkit {
namespace {

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

void initialise_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

transport::transport(const dsn& target, std::chrono::milliseconds timeout)
    : url_(target.envelope_url()), timeout_(timeout) {
  initialise_curl();
  curl_ = curl_easy_init();
  headers_ = curl_slist_append(headers_, "Content-Type: application/x-sentry-envelope");
  headers_ =
      curl_slist_append(headers_, ("X-Sentry-Auth: " + target.auth_header(client_name)).c_str());
  // No "Expect: 100-continue" round trip before larger bodies.
  headers_ = curl_slist_append(headers_, "Expect:");
}

transport::~transport() {
  if (curl_ != nullptr) curl_easy_cleanup(curl_);
  curl_slist_free_all(headers_);
}

void transport::abort() { aborted_.store(true); }

int transport::on_progress(void* self, long long, long long, long long, long long) {
  return static_cast<transport*>(self)->aborted_.load() ? 1 : 0;
}

transport::result transport::send(const std::string& body, std::string* detail) {
  const auto note = [detail](const std::string& text) {
    if (detail != nullptr) *detail = text;
  };
  if (aborted_.load()) {
    note("sending stopped");
    return result::retry;
  }
  if (curl_ == nullptr || headers_ == nullptr) {
    note("no HTTP client");
    return result::retry;
  }
  curl_easy_reset(curl_);
  curl_easy_setopt(curl_, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl_, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl_, CURLOPT_USERAGENT, client_name);
  curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
  curl_easy_setopt(curl_, CURLOPT_POST, 1L);
  curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(curl_, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl_, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl_, CURLOPT_XFERINFODATA, this);

  const CURLcode code = curl_easy_perform(curl_);
  if (code != CURLE_OK) {
    note(curl_easy_strerror(code));
    return result::retry;
  }
  long status = 0;
  curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
  note("HTTP status " + std::to_string(status));
  if (status >= 200 && status < 300) return result::sent;
  if (status == 408 || status == 429 || status >= 500) return result::retry;
  return result::rejected;
}

}  // namespace crashkit
