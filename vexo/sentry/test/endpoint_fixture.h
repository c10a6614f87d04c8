#pragma once
// The crash-reporting endpoints' fixture: the settings as JSON documents in memory, a router with
// the chosen endpoints and the front, messages with payload and origin, and the background
// queue the report sessions use. One test thread builds it.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "router_fixture.h"
#include "sentry_fixture.h"
#include "vexo/protocol/crash_reporting.pb.h"
#include "vexo/protocol/message.pb.h"
#include "vexo/router/future_result.h"
#include "vexo/sentry/crash_reporting_endpoint.h"
#include "vexo/util/dp_queue.h"
#include "vexo/util/protobuf.h"

namespace vexo::crash_reporting::test {

using protocol::Message;
using protocol::Result;
using protocol::crash_reporting::ManualEvent;
using protocol::crash_reporting::Status;
using protocol::crash_reporting::UserInfo;
using router::test::eventually;

// The settings store as the backend sees it: JSON documents by key.
class memory_settings : public consent_settings {
 public:
  void read_status(const std::string& key, Status& status) override {
    std::lock_guard<std::mutex> guard(mutex_);
    const auto found = stored_.find(key);
    if (found == stored_.end()) return;
    const nlohmann::json& stored = found->second;
    Status parsed;
    const std::string text = stored.is_string() ? stored.get<std::string>() : stored.dump();
    if ((stored.is_object() || stored.is_string()) &&
        util::protobuf::proto_from_json_string(text, &parsed, true)) {
      status = parsed;
    }
  }
  void write_status(const std::string& key, const Status& status) override {
    std::lock_guard<std::mutex> guard(mutex_);
    stored_[key] = nlohmann::json::parse(util::protobuf::to_string(status, true, false));
    ++writes_;
  }
  void put(const std::string& key, nlohmann::json document) {
    std::lock_guard<std::mutex> guard(mutex_);
    stored_[key] = std::move(document);
  }
  nlohmann::json get(const std::string& key) {
    std::lock_guard<std::mutex> guard(mutex_);
    return stored_[key];
  }
  int writes() {
    std::lock_guard<std::mutex> guard(mutex_);
    return writes_;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, nlohmann::json> stored_;
  int writes_ = 0;
};

inline Status status_of(bool enabled, const std::string& version = "2020.03") {
  Status status;
  status.set_enabled(enabled);
  status.set_user_prompted(true);
  status.set_version_number(version);
  return status;
}

inline Message message(Message::Verb verb, const std::string& path,
                       const google::protobuf::Message* payload = nullptr,
                       const std::string& origin = std::string()) {
  Message made;
  made.set_verb(verb);
  made.set_path(path);
  made.set_origin(origin);
  if (payload != nullptr) made.mutable_payload()->PackFrom(*payload);
  return made;
}

class EndpointTest : public sentry_test {
 protected:
  EndpointTest() { util::dp_queue::create_background(); }
  ~EndpointTest() override { util::dp_queue::destroy_background(); }

  // The router with the chosen endpoints, started.
  void start(bool with_backend) {
    make_front();
    router_ = std::make_unique<router::test::router_scope>();
    router::router::register_endpoint(updater::create_endpoint(nullptr, services()));
    if (with_backend) router::router::register_endpoint(backend::create_endpoint(settings_, services()));
    (*router_)->start();
  }

  // Sends and waits for the answer; a broadcast has none and is given a moment to arrive.
  std::shared_ptr<router::request> send(const Message& sent) {
    if (sent.verb() == Message::BROADCAST) {
      (*router_)->send(sent, nullptr);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      return nullptr;
    }
    return (*router_)->send_future(sent)->get();
  }

  Status get_status() {
    Status status;
    EXPECT_TRUE(send(message(Message::GET, "/crash_reporting/status"))->unpack(status));
    return status;
  }

  bool running() { return sentry::current()->is_running(); }

  std::shared_ptr<memory_settings> settings_ = std::make_shared<memory_settings>();
  std::unique_ptr<router::test::router_scope> router_;
};

}  // namespace vexo::crash_reporting::test
