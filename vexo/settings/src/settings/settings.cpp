/*
 * Gives typed access to a store of named settings whose document, lock and delayed writes live in
 * impl. The scalar getters read a protobuf record and hand back the caller's default when its kind
 * differs; the list, map and message getters convert a JSON copy after the lock is released.
 * Scalar setters build a record and go through impl's set, which drops a change that alters
 * nothing, while lists, maps and messages go through set_json, which does not compare. Those
 * setters leave the locking to impl.
 */
#include "vexo/settings/settings.h"

#include "impl.h"
#include "vexo/util/protobuf.h"

namespace vexo {

namespace {

using protocol::settings::KeyValue;

KeyValue record(const std::string& key) {
  KeyValue kv;
  kv.set_key(key);
  return kv;
}

}  // namespace

// The backend is used but not owned. It must outlive the store, because impl's destructor may
// still write a pending change through it.
settings::settings(storage* backend) : impl_(std::make_unique<impl>(backend)) {}

settings::~settings() = default;

settings& settings::existing() {
  settings* store = current();
  if (store == nullptr) throw std::logic_error("the settings store does not exist");
  return *store;
}

// impl's get_bool takes the reader lock itself; its get does not, so the getters below lock first.
bool settings::get_bool(const std::string& key, bool default_value) { return impl_->get_bool(key, default_value); }

// An absent key returns the fallback record. A stored 1.5 has the double kind, so it yields
// default_value, not 1.
std::int64_t settings::get_int(const std::string& key, std::int64_t default_value) {
  util::reader_lock_guard guard(*impl_);
  KeyValue fallback;
  fallback.set_int_value(default_value);
  const KeyValue kv = impl_->get(key, fallback);
  return kv.value_case() == KeyValue::kIntValue ? kv.int_value() : default_value;
}

double settings::get_double(const std::string& key, double default_value) {
  util::reader_lock_guard guard(*impl_);
  KeyValue fallback;
  fallback.set_double_value(default_value);
  const KeyValue kv = impl_->get(key, fallback);
  return kv.value_case() == KeyValue::kDoubleValue ? kv.double_value() : default_value;
}

// A member holding a JSON object comes back as its compact text; one holding a list has no record
// form and yields the default.
std::string settings::get_string(const std::string& key, const std::string& default_value) {
  util::reader_lock_guard guard(*impl_);
  KeyValue fallback;
  fallback.set_string_value(default_value);
  const KeyValue kv = impl_->get(key, fallback);
  return kv.value_case() == KeyValue::kStringValue ? kv.string_value() : default_value;
}

nlohmann::json settings::get_json(const std::string& key) {
  util::reader_lock_guard guard(*impl_);
  return impl_->_json_value(key);
}

// Only an absent or null member gives the default. A value of another kind makes the JSON
// conversion throw type_error.
std::list<std::string> settings::get_list(const std::string& key, std::list<std::string> default_value) {
  const nlohmann::json value = get_json(key);
  return value.is_null() ? default_value : value.get<std::list<std::string>>();
}

std::map<std::string, std::string> settings::get_map(const std::string& key,
                                                     std::map<std::string, std::string> default_value) {
  const nlohmann::json value = get_json(key);
  return value.is_null() ? default_value : value.get<std::map<std::string, std::string>>();
}

// Accepts a message stored as a JSON object or as a string of JSON text. Another kind, or an
// absent key, returns false.
bool settings::_get_message(const std::string& key, google::protobuf::Message& message) {
  const nlohmann::json value = get_json(key);
  if (value.is_object()) return util::protobuf::proto_from_json_string(value.dump(), &message, true);
  if (value.is_string()) return util::protobuf::proto_from_json_string(value.get<std::string>(), &message, true);
  return false;
}

void settings::set_bool(const std::string& key, bool value) { impl_->set_bool(key, value); }

void settings::set_int(const std::string& key, std::int64_t value) {
  KeyValue kv = record(key);
  kv.set_int_value(value);
  impl_->set(kv);
}

void settings::set_double(const std::string& key, double value) {
  KeyValue kv = record(key);
  kv.set_double_value(value);
  impl_->set(kv);
}

void settings::set_string(const std::string& key, const std::string& value) {
  KeyValue kv = record(key);
  kv.set_string_value(value);
  impl_->set(kv);
}

void settings::set_string(const std::string& key, const char* value) { set_string(key, std::string(value)); }

void settings::set_list(const std::string& key, const std::list<std::string>& value) {
  if (key.empty()) throw std::invalid_argument("key is empty");
  impl_->set_json(key, nlohmann::json(value));
}

void settings::set_map(const std::string& key, const std::map<std::string, std::string>& value) {
  if (key.empty()) throw std::invalid_argument("key is empty");
  impl_->set_json(key, nlohmann::json(value));
}

void settings::set_message(const std::string& key, const google::protobuf::Message& value) {
  if (key.empty()) throw std::invalid_argument("key is empty");
  impl_->set_json(key, util::protobuf::to_json(value, false));
}

void settings::set_all(const nlohmann::json& document) { impl_->set_all(document); }
void settings::remove(const std::string& key) { impl_->remove(key); }
void settings::clear() { impl_->clear(); }

// impl copies the callback under its lock and calls it after unlocking, so a change already being
// announced may still reach the old callback after this returns.
void settings::set_on_change(change_callback callback) {
  util::writer_lock_guard guard(*impl_);
  impl_->on_change = std::move(callback);
}

void settings::set_on_error(error_callback callback) {
  util::writer_lock_guard guard(*impl_);
  impl_->on_error = std::move(callback);
}

bool settings::get_status_flag_1() {
  util::writer_lock_guard guard(*impl_);
  return impl_->status_flag_1;
}

bool settings::get_status_flag_2() {
  util::writer_lock_guard guard(*impl_);
  return impl_->status_flag_2;
}

void settings::clear_status_flag_1() {
  util::writer_lock_guard guard(*impl_);
  impl_->status_flag_1 = false;
}

void settings::clear_status_flag_2() {
  util::writer_lock_guard guard(*impl_);
  impl_->status_flag_2 = false;
}

}  // namespace vexo
