#pragma once
// The process-wide settings: one JSON document of typed values kept by a storage backend, written
// whole about a second after the first unsaved change, with change events and write errors. Any
// thread may call any operation; callbacks run after the store's lock is released (on_change on
// the thread that changed, on_error on the flush thread) and may call the store again. The
// destructor writes a pending change and waits for an armed flush.

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "vexo/util/singleton.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

// The records of "vexo/protocol/settings.pb.h", which callbacks include themselves.
namespace vexo::protocol::settings {
class Event;
class Error;
class KeyValue;
}  // namespace vexo::protocol::settings

namespace vexo {

class settings : public util::singleton<settings> {
 public:
  // Where the document lives. Owned by whoever creates the store; used from any thread.
  class storage {
   public:
    virtual ~storage() = default;
    // A name for log lines.
    virtual std::string description() const = 0;
    // The whole stored text; empty when nothing was stored yet.
    virtual std::string read() = 0;
    // Replaces the whole stored text; throws a std::runtime_error on failure, whose text holds
    // "attempt to write a readonly database" when the medium refuses writes.
    virtual void write(const std::string& text) = 0;
    // Moves the stored text out of the way under a name of its own, so that a fresh document
    // can be written without losing it; that name, or empty when it stayed where it was (also on
    // a medium that cannot do this).
    virtual std::string set_aside() { return {}; }
  };
  class impl;

  using change_callback = std::function<void(const protocol::settings::Event&)>;  // many times
  using error_callback = std::function<void(const protocol::settings::Error&)>;   // many times

  // Loads the document (a null backend leaves it empty and unsaved) and takes over the legacy
  // settings files once. A stored document that was read but is not a JSON object is set aside
  // (storage::set_aside) and the store starts from an empty document, saved. One that cannot be
  // read, or set aside, is kept as it is: changes then live in memory only, and each flush that
  // would write them is reported through on_error.
  explicit settings(storage* backend);
  ~settings() override;

  // The installed store; throws std::logic_error "the settings store does not exist" without one.
  static settings& existing();

  // Reads: the member's value of the asked kind, else the default. An empty key throws
  // std::invalid_argument "key is empty".
  bool get_bool(const std::string& key, bool default_value);
  std::int64_t get_int(const std::string& key, std::int64_t default_value);
  double get_double(const std::string& key, double default_value);
  // A member holding an object gives its compact JSON text.
  std::string get_string(const std::string& key, const std::string& default_value);
  nlohmann::json get_json(const std::string& key);
  // Throw the JSON library's type_error when the member is not a list (map) of strings.
  std::list<std::string> get_list(const std::string& key, std::list<std::string> default_value);
  std::map<std::string, std::string> get_map(const std::string& key, std::map<std::string, std::string> default_value);
  // The message stored as a JSON object or as a string of JSON text, else the default.
  template <typename T>
  T get(const std::string& key, const T& default_value) {
    T message;
    return _get_message(key, message) ? message : default_value;
  }

  // Writes. A scalar equal to the stored one changes nothing; list, map and message writes always
  // send an event.
  void set_bool(const std::string& key, bool value);
  void set_int(const std::string& key, std::int64_t value);
  void set_double(const std::string& key, double value);
  void set_string(const std::string& key, const std::string& value);
  void set_string(const std::string& key, const char* value);
  void set_list(const std::string& key, const std::list<std::string>& value);
  void set_map(const std::string& key, const std::map<std::string, std::string>& value);
  void set_message(const std::string& key, const google::protobuf::Message& value);
  // Every member of an object of scalars, as one change; nothing is set when any member is not
  // a scalar (std::invalid_argument "invalid key value type").
  void set_all(const nlohmann::json& document);
  void remove(const std::string& key);
  void clear();

  void set_on_change(change_callback callback);
  void set_on_error(error_callback callback);
  bool get_status_flag_1();
  bool get_status_flag_2();
  void clear_status_flag_1();
  void clear_status_flag_2();

 private:
  bool _get_message(const std::string& key, google::protobuf::Message& message);

  std::unique_ptr<impl> impl_;
};

}  // namespace vexo
