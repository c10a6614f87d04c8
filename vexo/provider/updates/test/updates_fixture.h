#pragma once
// What the updates endpoint's tests share: a case with its own machine root, background queue
// and router, a pipeline storage with the CURRENT and NEXT builds the case writes, the endpoint
// over it with a recording installer, and a subscriber that records the broadcasts it receives in
// arrival order. One test thread drives a case; the recorders are fed from any thread.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "FileTestUtil.h"
#include "router_fixture.h"
#include "util_log.h"
#include "vexo/pipeline/pipeline_file_storage.h"
#include "vexo/protocol/message.pb.h"
#include "vexo/updates/installer_access.h"
#include "vexo/updates/updates_endpoint_impl.h"
#include "vexo/util/dp_queue.h"

namespace vexo::updates::test {

using namespace std::chrono_literals;
using protocol::Message;
using protocol::Result;
using protocol::updates::Channel;
using protocol::updates::Depository;
using protocol::updates::Depot;
using protocol::updates::Status;

// Records what the endpoint asks of the installer and answers as the case sets it.
class recording_installer : public installer_access {
 public:
  struct install_call {
    std::string depot;
    std::string build_id;
    tag_map tags;
    std::vector<std::string> groups;
  };

  bool install_depot(const Depot& depot, const std::string& build_id, const tag_map& custom_tags,
                     const std::vector<std::string>& file_groups) override {
    std::lock_guard<std::mutex> guard(mutex_);
    installs_.push_back({depot.name(), build_id, custom_tags, file_groups});
    return install_result;
  }
  bool is_reboot_needed() override { return reboot_needed; }
  bool launch_updater_install() override {
    std::lock_guard<std::mutex> guard(mutex_);
    ++launches_;
    if (launch_throws) throw std::runtime_error(launch_error);
    return launch_result;
  }
  void repair_permissions() override {
    std::lock_guard<std::mutex> guard(mutex_);
    ++repairs_;
  }
  protocol::manifest::Manifest load_depot_manifest(const Depot&) override { return manifest; }

  std::vector<install_call> installs() {
    std::lock_guard<std::mutex> guard(mutex_);
    return installs_;
  }
  int launches() {
    std::lock_guard<std::mutex> guard(mutex_);
    return launches_;
  }
  int repairs() {
    std::lock_guard<std::mutex> guard(mutex_);
    return repairs_;
  }

  // Set before the endpoint starts.
  bool install_result = true;
  bool reboot_needed = false;
  bool launch_result = true;
  bool launch_throws = false;
  std::string launch_error;
  protocol::manifest::Manifest manifest;

 private:
  std::mutex mutex_;
  std::vector<install_call> installs_;
  int launches_ = 0;
  int repairs_ = 0;
};

// One received broadcast, or a note the test adds to the same sequence.
struct received {
  std::string path;
  google::protobuf::Any payload;
};

// An endpoint that subscribes to paths and records every broadcast in arrival order.
class subscriber {
 public:
  explicit subscriber(const std::vector<std::string>& paths)
      : endpoint_(std::make_shared<router::test::test_endpoint>("subscriber", [this, paths](auto& e) {
          for (const std::string& path : paths) {
            e.register_subscription(path, [this](const std::shared_ptr<router::request>& r) {
              add({r->path(), r->payload()});
              return r->complete_success();
            });
          }
        })) {
    router::router::register_endpoint(endpoint_);
  }

  void add(received entry) {
    std::lock_guard<std::mutex> guard(mutex_);
    entries_.push_back(std::move(entry));
    changed_.notify_all();
  }
  // Waits until the entries satisfy the test (which must not call back in); false after the limit.
  bool wait_for(const std::function<bool(const std::vector<received>&)>& done, std::chrono::milliseconds limit = 10s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return done(entries_); });
  }
  std::vector<received> entries() {
    std::lock_guard<std::mutex> guard(mutex_);
    return entries_;
  }
  void clear() {
    std::lock_guard<std::mutex> guard(mutex_);
    entries_.clear();
  }
  std::vector<std::string> paths() { return paths_of(entries()); }
  std::vector<int> states() { return states_of(entries()); }

  static std::vector<std::string> paths_of(const std::vector<received>& entries) {
    std::vector<std::string> out;
    for (const received& each : entries) out.push_back(each.path);
    return out;
  }
  // The states of the "/updates/status" broadcasts.
  static std::vector<int> states_of(const std::vector<received>& entries) {
    std::vector<int> out;
    for (const received& each : entries) {
      Status status;
      if (each.path == "/updates/status" && each.payload.UnpackTo(&status)) out.push_back(status.state());
    }
    return out;
  }

 private:
  std::shared_ptr<router::test::test_endpoint> endpoint_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<received> entries_;
};

inline Depot make_depot(const std::string& name, Depot::State state, const std::string& folder = std::string(),
                        const std::vector<std::string>& files = {}) {
  Depot depot;
  depot.set_name(name);
  depot.set_state(state);
  depot.set_url("https://127.0.0.1:1/" + name);
  depot.set_cipher_suite("id-aes128-GCM");
  depot.set_key("00112233445566778899aabbccddeeff");
  depot.set_iv("0123456789abcdef01234567");
  depot.set_mac(std::string(64, 'a'));
  depot.set_size(1);
  depot.set_local_folder(folder);
  for (const std::string& file : files) depot.add_files(file);
  return depot;
}

inline Depository make_depository(const std::string& build_id, std::vector<Depot> depots) {
  Depository depository;
  depository.set_version("1.0." + build_id);
  depository.set_build_id(build_id);
  depository.set_branch("main");
  for (Depot& depot : depots) *depository.add_depots() = std::move(depot);
  return depository;
}

// One case: machine root, background queue, router, storage, endpoint and subscriber. The
// storage is written by the case before start ().
class updates_case {
 public:
  updates_case() {
    util::dp_queue::create_background();
    Channel channel;
    // Nothing beyond loopback: a port where nothing listens.
    channel.set_pipeline_host("http://127.0.0.1:9");
    channel.set_name("public");
    channel.set_password("secret");
    storage = std::make_shared<pipeline::pipeline_file_storage>(folder / "storage", channel);
    storage->prepare();
    protocol::updates::PeriodicCheck check;
    check.set_check_periodically(false);
    check.set_interval_in_seconds(86400);
    check.set_next_check_due_date("2099-01-01T00:00:00");
    storage->set_periodic_check_configuration(check);
  }
  ~updates_case() {
    if (router) (*router)->stop();
    util::dp_queue::destroy_background();
  }
  updates_case(const updates_case&) = delete;
  updates_case& operator=(const updates_case&) = delete;

  void set_current(const Depository& current) {
    ASSERT_TRUE(storage->set_next_depository(current));
    ASSERT_TRUE(storage->promote_next());
  }
  void set_next(const Depository& next) { ASSERT_TRUE(storage->set_next_depository(next)); }

  // Makes the router, the endpoint and the subscriber, and starts them.
  void start(const std::vector<std::string>& subscriptions = {}) {
    router = std::make_unique<router::test::router_scope>();
    pipeline::pipeline_options options;
    options.root = folder / "storage";
    options.storage = storage;
    endpoint = std::make_shared<updates_endpoint_impl>(
        nullptr, access ? access : std::static_pointer_cast<installer_access>(installer), options);
    router::router::register_endpoint(endpoint);
    if (!subscriptions.empty()) broadcasts = std::make_unique<subscriber>(subscriptions);
    router::router::current()->start();
  }

  // Sends a request and waits for its answer.
  std::shared_ptr<router::request> ask(Message::Verb verb, const std::string& path,
                                       const google::protobuf::Message* payload = nullptr) {
    Message message;
    message.set_verb(verb);
    message.set_path(path);
    if (payload != nullptr) message.mutable_payload()->PackFrom(*payload);
    return router::router::current()->send_future(message)->get();
  }

  pipeline::pipeline& pipe() { return endpoint->get_pipeline(); }
  int state() { return pipe().get_status().state(); }

  ostrel::util::test::TempFolder folder;
  util::test::util_log log{ostrel::util::LoggerMgr::Debug, "provider_updates"};
  std::shared_ptr<recording_installer> installer = std::make_shared<recording_installer>();
  // Set before start () to use another installer than the recording one.
  std::shared_ptr<installer_access> access;
  std::shared_ptr<pipeline::pipeline_file_storage> storage;
  std::unique_ptr<router::test::router_scope> router;
  std::shared_ptr<updates_endpoint_impl> endpoint;
  std::unique_ptr<subscriber> broadcasts;
};

}  // namespace vexo::updates::test
