#pragma once
// The store behind vexo::settings: the document, its flush timer and the legacy transfer. Reads
// take the reader lock, changes the writer lock; callbacks are called after the lock is
// released. Flushes run on the timer's thread; a failed one keeps the changes and is retried a
// flush delay later. A stored document read whole but not a JSON object is set aside once and
// the store starts afresh. One that could not be read (for want of rights, an I/O error), or set
// aside, is never written over, not even by the legacy transfer, and every flush it refuses is
// reported.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <nlohmann/json.hpp>

#include "vexo/protocol/settings.pb.h"
#include "vexo/settings/settings.h"
#include "vexo/util/reference_counter.h"
#include "vexo/util/rw_lock.h"
#include "vexo/util/rw_lock_guard.h"
#include "vexo/util/single_shot_timer.h"

namespace vexo {

class settings::impl : public util::rw_lockable {
 public:
  explicit impl(storage* backend);
  ~impl() override;

  // Callers hold a lock.
  protocol::settings::KeyValue get(const std::string& key, const protocol::settings::KeyValue& default_value);
  void set(const protocol::settings::KeyValue& kv);
  void remove(const std::string& key);
  void clear();
  void set_all(const nlohmann::json& document);
  bool get_bool(const std::string& key, bool default_value);
  void set_bool(const std::string& key, bool value);
  // Stores a JSON value whatever the member held; always an event.
  void set_json(const std::string& key, const nlohmann::json& value);
  // A copy of the member, null when absent. Callers hold a lock.
  nlohmann::json _json_value(const std::string& key);

  change_callback on_change;
  error_callback on_error;
  bool status_flag_1 = false;
  bool status_flag_2 = false;

 private:
  struct flush_result {
    bool written = false;
    bool retry = false;
    std::optional<protocol::settings::Error> error;  // for on_error
  };

  void _read_from_disk();
  // The stored document goes aside and an empty one is saved in its place; when it cannot go,
  // it is kept.
  void _set_aside();
  flush_result _flush_to_disk();
  void _transfer();
  std::string _read_legacy_file(const boost::filesystem::path& file);
  void _rename_with_suffix(const boost::filesystem::path& file, const std::string& extension);
  void _on_flush_timer();
  // Writer lock held.
  void _schedule_flush();
  // After a flush: the changes are done with once written or refused for good.
  void _settle(const flush_result& result);
  // Releases the guard's lock, then tells on_change.
  void _announce(util::writer_lock_guard& guard, const protocol::settings::Event& event);

  const std::int32_t flush_delay_ms = 1000;
  util::reference_counter in_flight;
  bool dirty = false;
  storage* const backend;
  nlohmann::json data;
  // Set when the medium holds a document that could not be read: it is kept, never written over.
  bool keep_stored = false;
  // Set while writes fail, so a failure streak is logged and reported once.
  bool failing = false;
  bool closing = false;
  const std::string transferred_key = "settings_transferred";
  const std::string transferred_extension = ".transferred";
  const std::string backup_extension = ".backup";
  const std::string bkp_extension = ".bkp";
  const std::string json_extension = ".json";
  // Last: its thread must stop before the members it uses go.
  util::single_shot_timer flush_timer;
};

}  // namespace vexo
