#include "impl.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include <boost/filesystem/operations.hpp>
#include <google/protobuf/util/message_differencer.h>

#include "log.h"
#include "vexo/configuration/paths.h"
#include "vexo/sentry/sentry.h"

namespace vexo {

namespace {

namespace fs = boost::filesystem;
using protocol::settings::Error;
using protocol::settings::Event;
using protocol::settings::KeyValue;

constexpr int report_level_error = 2;

void check_key(const std::string& key) {
  if (key.empty()) throw std::invalid_argument("key is empty");
}

std::runtime_error no_storage() { return std::runtime_error("Settings storage is not initialized."); }

// The stored form of a record's value.
nlohmann::json stored_value(const KeyValue& kv) {
  switch (kv.value_case()) {
    case KeyValue::kBoolValue:
      return kv.bool_value();
    case KeyValue::kIntValue:
      return kv.int_value();
    case KeyValue::kDoubleValue:
      return kv.double_value();
    case KeyValue::kStringValue:
      return kv.string_value();
    default:
      throw std::invalid_argument("invalid key value type");
  }
}

// The record of a scalar member; false for a member of another kind.
bool scalar_record(const std::string& key, const nlohmann::json& value, KeyValue& kv) {
  kv.set_key(key);
  if (value.is_string()) {
    kv.set_string_value(value.get<std::string>());
  } else if (value.is_boolean()) {
    kv.set_bool_value(value.get<bool>());
  } else if (value.is_number_integer()) {
    kv.set_int_value(value.get<std::int64_t>());
  } else if (value.is_number_float()) {
    kv.set_double_value(value.get<double>());
  } else {
    return false;
  }
  return true;
}

}  // namespace

settings::impl::impl(storage* storage_backend)
    : backend(storage_backend), flush_timer(flush_delay_ms, [this] { _on_flush_timer(); }) {
  _read_from_disk();
  // What the legacy files hold must not replace a document that could not be read; the next
  // construction tries again.
  if (keep_stored) return;
  try {
    _transfer();
  } catch (const std::exception& error) {
    VEXO_SETTINGS_LOG_ERROR("Settings failed to transfer: %s\n", error.what());
    crash_reporting::sentry::report_error(report_level_error, "settings", "std::exception",
                                          "Settings failed to transfer: %s", error.what());
  }
}

settings::impl::~impl() {
  bool settled = false;
  {
    util::writer_lock_guard guard(*this);
    closing = true;
    if (dirty) _settle(_flush_to_disk());
    // Written, or refused for good: a pending flush has nothing left to do.
    settled = !dirty;
  }
  // Otherwise the pending flush makes its one last try.
  if (!settled) in_flight.wait_for_zero();
  flush_timer.stop();
}

void settings::impl::_read_from_disk() {
  bool read = false;
  try {
    if (backend == nullptr) throw no_storage();
    // What the medium holds stays as it is until it has been read whole: the store never writes
    // over a document it could not read, for want of rights or an I/O error. A medium that holds
    // nothing yet is free to be written.
    keep_stored = true;
    const std::string text = backend->read();
    read = true;
    keep_stored = !text.empty();
    // Nothing stored yet (a fresh machine's first start) is an empty document, not a fault.
    data = text.empty() ? nlohmann::json::object() : nlohmann::json::parse(text, nullptr, true, false);
    if (!data.is_object()) throw std::runtime_error("the stored settings are not a JSON object");
    keep_stored = false;
  } catch (const std::exception& error) {
    VEXO_SETTINGS_LOG_ERROR("Critical error while parsing the settings file from storage: %s\n", error.what());
    crash_reporting::sentry::report_error(report_level_error, "settings", "std::exception",
                                          "Critical error while parsing the settings from disk: %s", error.what());
    // Changes to a document that is no object would throw.
    data = nlohmann::json::object();
  }
  // Bad text would otherwise hold every later change in memory only, for good.
  if (read && keep_stored) _set_aside();
}

void settings::impl::_set_aside() {
  const std::string aside = backend->set_aside();
  if (aside.empty()) {
    VEXO_SETTINGS_LOG_ERROR("The stored settings of %s could not be set aside: they are kept, not written over\n",
                            backend->description().c_str());
    return;
  }
  VEXO_SETTINGS_LOG_WARNING("The stored settings were not valid and are kept as '%s'; starting afresh\n",
                            aside.c_str());
  util::writer_lock_guard guard(*this);
  keep_stored = false;
  _schedule_flush();
}

settings::impl::flush_result settings::impl::_flush_to_disk() {
  flush_result result;
  try {
    if (backend == nullptr) throw no_storage();
    if (keep_stored) {
      throw std::runtime_error("the stored settings could not be read; they are kept, not written over");
    }
    const std::string text = data.dump(2, ' ', false, nlohmann::json::error_handler_t::strict);
    // Only what reads back is written.
    const nlohmann::json check = nlohmann::json::parse(text);
    static_cast<void>(check);
    backend->write(text);
    result.written = true;
    failing = false;
  } catch (const std::exception& error) {
    // A failure of the medium is tried again and reported once per streak. A write refused for
    // good (no backend, or a stored document that could not be read) is reported for every flush,
    // so no change goes unannounced.
    result.retry = backend != nullptr && !keep_stored;
    const bool announce = !failing || !result.retry;
    failing = true;
    if (announce) {
      VEXO_SETTINGS_LOG_ERROR("Error while saving the settings: %s\n", error.what());
      crash_reporting::sentry::report_error(report_level_error, "settings", "std::exception",
                                            "Error validating the settings to be written to disk: %s", error.what());
      Error report;
      report.set_code(std::string(error.what()).find("attempt to write a readonly database") != std::string::npos
                          ? Error::PERMISSIONS
                          : Error::UNKNOWN);
      result.error = report;
    }
  }
  return result;
}

void settings::impl::_settle(const flush_result& result) {
  if (result.written || !result.retry) dirty = false;
}

void settings::impl::_schedule_flush() {
  if (dirty) return;
  dirty = true;
  in_flight.increment();
  flush_timer.start();
}

void settings::impl::_on_flush_timer() {
  util::writer_lock_guard guard(*this);
  flush_result result;
  if (dirty) {
    result = _flush_to_disk();
    _settle(result);
  }
  if (result.retry && !closing) {
    flush_timer.start();  // the count on in_flight stays with the next shot
  } else {
    in_flight.decrement();
  }
  const error_callback callback = on_error;
  guard.unlock();
  if (result.error && callback) callback(*result.error);
}

void settings::impl::_announce(util::writer_lock_guard& guard, const Event& event) {
  const change_callback callback = on_change;
  guard.unlock();
  if (callback) callback(event);
}

nlohmann::json settings::impl::_json_value(const std::string& key) {
  check_key(key);
  try {
    if (!data.is_object()) return nullptr;
    const auto found = data.find(key);
    return found != data.end() ? *found : nlohmann::json();
  } catch (const std::exception& error) {
    VEXO_SETTINGS_LOG_WARNING("Failed to find value for the key %s: %s", key.c_str(), error.what());
    return nullptr;
  }
}

KeyValue settings::impl::get(const std::string& key, const KeyValue& default_value) {
  const nlohmann::json value = _json_value(key);
  if (value.is_null()) return default_value;
  KeyValue kv;
  if (!scalar_record(key, value, kv) && value.is_object()) kv.set_string_value(value.dump());
  return kv;
}

void settings::impl::set(const KeyValue& kv) {
  check_key(kv.key());
  const nlohmann::json value = stored_value(kv);
  util::writer_lock_guard guard(*this);
  Event event;
  *event.mutable_old_setting() = get(kv.key(), KeyValue());
  if (google::protobuf::util::MessageDifferencer::Equals(kv, event.old_setting())) return;
  event.set_action(data.is_object() && data.contains(kv.key()) ? Event::UPDATED : Event::ADDED);
  *event.mutable_new_setting() = kv;
  data[kv.key()] = value;
  _schedule_flush();
  _announce(guard, event);
}

void settings::impl::remove(const std::string& key) {
  check_key(key);
  util::writer_lock_guard guard(*this);
  if (!data.is_object() || !data.contains(key)) return;
  Event event;
  event.set_action(Event::DELETED);
  *event.mutable_old_setting() = get(key, KeyValue());
  data.erase(key);
  _schedule_flush();
  _announce(guard, event);
}

void settings::impl::clear() {
  util::writer_lock_guard guard(*this);
  data.clear();
  Event event;
  event.set_action(Event::DELETED);
  _schedule_flush();
  _announce(guard, event);
}

void settings::impl::set_all(const nlohmann::json& document) {
  // Every member is checked before anything changes, then all change under one lock.
  std::vector<KeyValue> records;
  for (auto member = document.begin(); member != document.end(); ++member) {
    KeyValue kv;
    // key () throws the JSON library's invalid_iterator for a document that is no object.
    if (!scalar_record(member.key(), member.value(), kv)) throw std::invalid_argument("invalid key value type");
    check_key(kv.key());
    records.push_back(std::move(kv));
  }
  util::writer_lock_guard guard(*this);
  std::vector<Event> events;
  for (const KeyValue& kv : records) {
    Event event;
    *event.mutable_old_setting() = get(kv.key(), KeyValue());
    if (google::protobuf::util::MessageDifferencer::Equals(kv, event.old_setting())) continue;
    event.set_action(data.is_object() && data.contains(kv.key()) ? Event::UPDATED : Event::ADDED);
    *event.mutable_new_setting() = kv;
    data[kv.key()] = stored_value(kv);
    events.push_back(std::move(event));
  }
  if (events.empty()) return;
  _schedule_flush();
  const change_callback callback = on_change;
  guard.unlock();
  if (callback) {
    for (const Event& event : events) callback(event);
  }
}

bool settings::impl::get_bool(const std::string& key, bool default_value) {
  util::reader_lock_guard guard(*this);
  KeyValue fallback;
  fallback.set_bool_value(default_value);
  const KeyValue kv = get(key, fallback);
  return kv.value_case() == KeyValue::kBoolValue ? kv.bool_value() : default_value;
}

void settings::impl::set_bool(const std::string& key, bool value) {
  KeyValue kv;
  kv.set_key(key);
  kv.set_bool_value(value);
  set(kv);
}

void settings::impl::set_json(const std::string& key, const nlohmann::json& value) {
  check_key(key);
  util::writer_lock_guard guard(*this);
  Event event;
  event.mutable_new_setting()->set_string_value(value.dump());
  const nlohmann::json old = _json_value(key);
  if (data.is_object() && data.contains(key)) {
    event.set_action(Event::UPDATED);
    event.mutable_old_setting()->set_string_value(old.dump());
  } else {
    event.set_action(Event::ADDED);
  }
  data[key] = value;
  _schedule_flush();
  _announce(guard, event);
}

void settings::impl::_transfer() {
  if (get_bool(transferred_key, false)) return;
  const fs::path settings_file = configuration::paths::settings_file();
  if (settings_file.empty()) return;
  const fs::path json_file = fs::path(settings_file).replace_extension(json_extension);
  const fs::path backup_file = fs::path(settings_file).replace_extension(backup_extension);
  const std::string json_text = _read_legacy_file(json_file);
  const std::string backup_text = _read_legacy_file(backup_file);
  const auto import = [this](const std::string& text) {
    if (backend == nullptr) throw no_storage();
    backend->write(text);
    _read_from_disk();
  };
  if (!json_text.empty()) {
    import(json_text);
    _rename_with_suffix(json_file, transferred_extension);
  } else if (!backup_text.empty()) {
    import(backup_text);
    _rename_with_suffix(backup_file, bkp_extension);
  } else {
    set_bool(transferred_key, true);
    _rename_with_suffix(json_file, transferred_extension);
    _rename_with_suffix(backup_file, bkp_extension);
  }
}

std::string settings::impl::_read_legacy_file(const fs::path& file) {
  if (!fs::exists(file)) return {};
  std::ifstream in(file.string(), std::ios::binary);
  if (!in) return {};
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  try {
    nlohmann::json document = nlohmann::json::parse(text);
    document[transferred_key] = true;
    return document.dump(2);
  } catch (const std::exception&) {
    return {};
  }
}

void settings::impl::_rename_with_suffix(const fs::path& file, const std::string& extension) {
  if (!fs::exists(file)) return;
  fs::rename(file, fs::path(file).replace_extension(extension));
}

}  // namespace vexo
