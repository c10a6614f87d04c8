#pragma once
// The pipeline's road under test: a machine root, the settings store, an update host (the
// downloader tests' python3 http.server stand-in on a free loopback port) serving a channel that
// scripts/make_update_channel.py writes from a plan with openssl, xz and xdelta3, and a pipeline
// facade whose status and depot states are recorded. One test thread drives it; the recorders
// are filled on the pipeline's threads.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <nlohmann/json.hpp>

#include "FileTestUtil.h"
#include "update_host.h"
#include "vexo/configuration/paths.h"
#include "vexo/pipeline/pipeline.h"
#include "vexo/settings/settings.h"
#include "vexo/util/feature_flags/features.h"

namespace vexo::pipeline::test {

namespace fs = boost::filesystem;
using vexo::protocol::updates::Depot;
using vexo::protocol::updates::Status;

// A settings backend in memory.
class memory_settings : public settings::storage {
 public:
  std::string description() const override { return "memory"; }
  std::string read() override { return R"({"settings_transferred": true})"; }
  void write(const std::string&) override {}
};

inline std::string source_dir() {
  const char* source = std::getenv("NIMBRA_SOURCE_DIR");
  return source != nullptr ? source : ".";
}

// One RSA-4096 signing key for the whole test program: making one takes seconds.
inline const std::string& signing_key() {
  static ostrel::util::test::TempDir folder;
  static const std::string key = [] {
    const std::string path = folder.Path() + "/signing.pem";
    const std::string command =
        "openssl genpkey -quiet -algorithm RSA -pkeyopt rsa_keygen_bits:4096 -out '" + path + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return path;
  }();
  return key;
}

// A single-depot plan: build 200 offering the depot "app" with a text file and a binary one.
inline nlohmann::json app_plan(const nlohmann::json& depot_fields = nlohmann::json::object()) {
  nlohmann::json app = {{"name", "app"},
                         {"required", true},
                         {"files", {{"bin/app.txt", "app of 2.0.0\n"}, {"data/table.bin", {{"size", 40000}, {"seed", 3}}}}}};
  app.update(depot_fields);
  return {{"channel", "public"},
          {"offer", 200},
          {"builds", {{{"build_id", 200}, {"version", "2.0.0"}, {"branch", "main"}, {"depots", {app}}}}}};
}

class update_channel {
 public:
  explicit update_channel(const std::string& folder) : folder_(folder), host_(folder) {}

  // Writes the channel of the plan; depot URLs go through the host's route ("/files", "/drop",
  // "/slow"...).
  void generate(const nlohmann::json& plan, const std::string& depot_route = "/files") {
    const std::string plan_file = folder_ + "/plan.json";
    ostrel::util::test::WriteBytes(plan_file, plan.dump());
    const std::string command = "/usr/bin/python3 '" + source_dir() + "/scripts/make_update_channel.py' '" + folder_ +
                                "/files' --plan '" + plan_file + "' --base-url '" + host_url() +
                                "' --depot-base-url '" + host_.url(depot_route) + "' --key '" + signing_key() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    summary_ = nlohmann::json::parse(ostrel::util::test::ReadBytes(folder_ + "/files/channel.json"));
  }
  // Offers another build of the plan.
  void offer(const std::string& build_id) {
    for (const char* name : {"update.json", "details.json"}) {
      fs::copy_file(files() / "builds" / build_id / name, channel_folder() / name,
                    fs::copy_option::overwrite_if_exists);
    }
  }

  std::string host_url() const { return host_.url("/files"); }
  fs::path files() const { return fs::path(folder_) / "files"; }
  fs::path channel_folder() const { return files() / "pipeline/v1/update/kelda7/win/public"; }
  fs::path depot_file(const std::string& build_id, const std::string& name) const {
    return files() / "depots" / build_id / name;
  }
  const nlohmann::json& summary() const { return summary_; }
  std::string public_key() const { return summary_.at("public_key").get<std::string>(); }
  std::string mac(const std::string& build_id, const std::string& name) const {
    return summary_.at("builds").at(build_id).at(name).at("mac").get<std::string>();
  }
  // The paths asked for so far, with the route and the folders up to the file name cut off.
  std::vector<std::string> requested() const {
    std::vector<std::string> names;
    for (const auto& request : host_.requests()) {
      const std::string path = request.at("path").get<std::string>();
      names.push_back(path.substr(path.rfind('/') + 1));
    }
    return names;
  }
  std::vector<nlohmann::json> requests() const { return host_.requests(); }

 private:
  std::string folder_;
  downloader::test::update_host host_;
  nlohmann::json summary_;
};

// What the pipeline told its callbacks: status states (each change once) and every depot state
// per depot.
class road_recorder {
 public:
  void attach(pipeline& facade) {
    facade.set_status_callback([this](const status& now) {
      std::lock_guard<std::mutex> guard(mutex_);
      if (states_.empty() || states_.back() != now.state()) states_.push_back(now.state());
    });
    facade.set_depot_info_callback([this](const depot_info& info) {
      std::lock_guard<std::mutex> guard(mutex_);
      depots_[info.name()].push_back(info.state());
      if (info.state() == Depot::PRESENT) arrivals_.push_back(info.name());
    });
  }
  std::vector<Status::State> states() {
    std::lock_guard<std::mutex> guard(mutex_);
    return states_;
  }
  std::vector<Depot::State> depot_states(const std::string& name) {
    std::lock_guard<std::mutex> guard(mutex_);
    return depots_[name];
  }
  // The depots in the order they became PRESENT.
  std::vector<std::string> arrivals() {
    std::lock_guard<std::mutex> guard(mutex_);
    return arrivals_;
  }
  void clear() {
    std::lock_guard<std::mutex> guard(mutex_);
    states_.clear();
    depots_.clear();
    arrivals_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<Status::State> states_;
  std::map<std::string, std::vector<Depot::State>> depots_;
  std::vector<std::string> arrivals_;
};

// Everything one road case needs, made fresh for each case.
class road {
 public:
  road() : channel_(machine_.Path() + "/host") {
    settings::create(&settings_backend_);
    util::feature_flags::features::create();
  }
  ~road() {
    facade_.reset();
    util::feature_flags::features::destroy();
    settings::destroy();
  }

  update_channel& channel() { return channel_; }
  road_recorder& recorder() { return recorder_; }
  pipeline& facade() { return *facade_; }
  fs::path storage_root() const { return configuration::paths::updater_storage_directory(); }
  std::string machine() const { return machine_.Path(); }

  // Configures the channel and its keys, makes and starts the pipeline; downloads follow the
  // check at once unless told otherwise.
  void open(bool download_automatically = true) {
    settings::current()->set_string("depotPublicKey1", channel_.public_key());
    settings::current()->set_string("depotPublicKey2", channel_.public_key());
    make(download_automatically);
  }
  void make(bool download_automatically = true) {
    facade_.reset();
    pipeline_options options;
    options.transfer.temp_folder = machine_.Path() + "/tmp";
    fs::create_directories(options.transfer.temp_folder);
    facade_ = std::make_unique<pipeline>(options);
    recorder_.attach(*facade_);
    vexo::pipeline::channel configured;
    configured.set_pipeline_host(channel_.host_url());
    configured.set_name("public");
    facade_->set_channel(configured);
    periodic_check check = facade_->get_periodic_check();
    check.set_download_automatically(download_automatically);
    facade_->set_periodic_check(check);
    facade_->start();
  }
  void close() { facade_.reset(); }

  // Waits (at most 60 s) until the status is in one of the states.
  bool wait_for(std::initializer_list<Status::State> states) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      const Status::State now = facade_->get_status().state();
      for (Status::State wanted : states) {
        if (now == wanted) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  bool wait_until(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  ostrel::util::test::TempFolder machine_;
  memory_settings settings_backend_;
  update_channel channel_;
  road_recorder recorder_;
  std::unique_ptr<pipeline> facade_;
};

}  // namespace vexo::pipeline::test
