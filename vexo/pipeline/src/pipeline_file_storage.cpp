/*
 * Keeps the current and the next depository in memory, each backed by a JSON file, and reads the
 * channel and periodic check settings from their files on request. The public operations on this
 * data take the object's reader or writer lock, while the underscore helpers expect it to be held
 * already. prepare() has to run before the getters can return what is on disk. A change to a
 * depository is made in memory first and then written, and memory is put back when the write
 * fails. Depot keys and the channel password are plain in memory, protected on disk and masked in
 * the log.
 */
#include "vexo/pipeline/pipeline_file_storage.h"

#include <nlohmann/json.hpp>

#include <utility>

#include "log.h"
#include "vexo/pipeline/pipeline_file_storage_exception.h"
#include "vexo/pipeline/protected_secret.h"
#include "vexo/util/platform/files.h"
#include "vexo/util/protobuf.h"
#include "vexo/util/rw_lock_guard.h"

namespace vexo::pipeline {

namespace fs = boost::filesystem;
using vexo::protocol::updates::Depot;

namespace {

// The mask has a fixed length, so the log does not give away how long the real secret is.
const char* const masked = "********";

const char next_name[] = "next.json";
const char current_name[] = "current.json";
const char pipeline_name[] = "pipeline.json";
const char periodic_check_name[] = "periodic_check.json";

// A depository as the Debug entries show it: keys masked.
std::string printable(depository copy) {
  // The argument is a copy, so masking it leaves the caller's keys usable. An empty key stays
  // empty, which lets the log show that a depot has none.
  for (depot& each : *copy.mutable_depots()) {
    if (!each.key().empty()) each.set_key(masked);
  }
  return util::protobuf::to_string(copy, true, true);
}

std::string printable(channel copy) {
  if (!copy.password().empty()) copy.set_password(masked);
  return util::protobuf::to_string(copy, true, true);
}

// The JSON document of a message with every field printed and its secrets protected.
nlohmann::json stored_form(const depository& value) {
  nlohmann::json document = util::protobuf::to_json(value, true);
  for (nlohmann::json& each : document["depots"]) {
    // A depot without a "key" field is treated as having an empty one, so the stored document
    // carries a protected key for it too.
    each["key"] = protect_secret(each.value("key", std::string()));
  }
  return document;
}

nlohmann::json stored_form(const channel& value) {
  nlohmann::json document = util::protobuf::to_json(value, true);
  document["password"] = protect_secret(value.password());
  return document;
}

// Builds the view of a depot that goes into info lists; the key is not among the copied fields.
// Without with_details the folder and file list keep their protobuf defaults, so an empty file
// list does not mean that the depot has no files.
Depot::Info info_of(const depot& stored, const std::string& build_id, bool with_details) {
  Depot::Info info;
  info.set_name(stored.name());
  info.set_state(stored.state());
  info.set_build_id(build_id);
  if (with_details) {
    info.set_local_folder(stored.local_folder());
    *info.mutable_files() = stored.files();
  }
  return info;
}

}  // namespace

// Winds back states that only make sense while a transfer is running, so the work is requested
// again: DOWNLOADED becomes REQUESTED, while ABSENT and PRESENT stay. INVALID becomes ABSENT, and
// a value outside the known ones is logged and kept. Only the message passed in changes; nothing
// is written to disk here.
void pipeline_storage::fixup_depository_depot_states(depository& target) {
  for (depot& each : *target.mutable_depots()) {
    switch (each.state()) {
      case Depot::INVALID:
        VEXO_PIPELINE_LOG_ERROR("Depot state is INVALID!!!\n");
        each.set_state(Depot::ABSENT);
        break;
      case Depot::ABSENT:
      case Depot::PRESENT:
        break;
      case Depot::REQUESTED:
      case Depot::DOWNLOADING:
      case Depot::DOWNLOADED:
      case Depot::VERIFYING:
      case Depot::VERIFIED:
        each.set_state(Depot::REQUESTED);
        break;
      default:
        VEXO_PIPELINE_LOG_ERROR("Unknown depot state!!!!\n");
        break;
    }
  }
}

const std::vector<std::string>& pipeline_file_storage::file_names() {
  // Built once, on the first call, so the returned reference stays valid for later callers.
  static const std::vector<std::string> names{next_name, current_name, pipeline_name, periodic_check_name};
  return names;
}

// Only works out the paths and keeps the default channel; no file is read. Both depositories stay
// empty until prepare() runs.
pipeline_file_storage::pipeline_file_storage(const fs::path& root, channel default_channel)
    : next_file_(root / next_name),
      current_file_(root / current_name),
      pipeline_file_(root / pipeline_name),
      periodic_check_file_(root / periodic_check_name),
      default_channel_(std::move(default_channel)) {}

pipeline_file_storage::~pipeline_file_storage() = default;

// Returns a reference to the member itself, so it may be used only while the caller holds the
// lock. A usage other than CURRENT or NEXT throws.
depository& pipeline_file_storage::_depository(depot_usage usage) {
  if (usage == Depot::CURRENT) return current_;
  if (usage == Depot::NEXT) return next_;
  throw pipeline_file_storage_exception("Unsupported depository usage");
}

// Looks at current_ first, so it wins if both depositories carry the same build id, as they can
// after an interrupted promotion. An unknown id throws, but an empty id matches a depository that
// has no build id.
depository& pipeline_file_storage::_depository(const std::string& build_id) {
  if (current_.build_id() == build_id) return current_;
  if (next_.build_id() == build_id) return next_;
  throw pipeline_file_storage_exception("Unknown depository : " + build_id);
}

// Returns the first depot of that name as a reference into the stored depository, which lets the
// setters edit it in place. An unknown build or depot throws, so callers need no null check.
depot& pipeline_file_storage::_depot(const std::string& build_id, const std::string& depot_name) {
  depository& which = _depository(build_id);
  for (depot& each : *which.mutable_depots()) {
    if (each.name() == depot_name) return each;
  }
  throw pipeline_file_storage_exception(depot_name + " : unknown depot in " + build_id);
}

const fs::path& pipeline_file_storage::_file_of(const depository& which) const {
  // The file is chosen by address, not by content. Callers must pass the member itself: a copy of
  // current_ would be mapped to the next file.
  return &which == &current_ ? current_file_ : next_file_;
}

bool pipeline_file_storage::_save_depository(const depository& which) {
  const fs::path& file = _file_of(which);
  VEXO_PIPELINE_LOG_DEVELOPMENT("writing configuration to '%s'\n", file.c_str());
  bool written = false;
  // Building the document can throw as well as writing it. Both end up as a false result, because
  // the callers undo their change in memory on false and an escaping exception would skip that
  // step.
  try {
    written = util::platform::replace_file(file, stored_form(which).dump(2));
  } catch (const std::exception& failure) {
    VEXO_PIPELINE_LOG_ERROR("%s\n", failure.what());
  }
  if (!written) VEXO_PIPELINE_LOG_ERROR("Failed to store pipeline configuration to '%s'!\n", file.c_str());
  return written;
}

depository pipeline_file_storage::_load_depository(const fs::path& file) {
  VEXO_PIPELINE_LOG_DEVELOPMENT("loading configuration from '%s'\n", file.c_str());
  depository loaded;
  // A failed read may leave the message partly filled, so it is cleared; the caller then gets an
  // empty depository instead of an error.
  if (!util::protobuf::proto_from_json_file(file, &loaded, true)) loaded.Clear();
  // Memory holds the plain keys from here on; stored_form protects them again at each save.
  for (depot& each : *loaded.mutable_depots()) each.set_key(unprotect_secret(each.key()));
  VEXO_PIPELINE_LOG_DEBUG("loaded depository:\n%s\n", printable(loaded).c_str());
  return loaded;
}

// Replaces both depositories with what the files hold, dropping anything in memory that was not
// saved. Loaded states can still be in mid-transfer, which is why pipeline_impl runs
// fixup_depot_states on both afterwards.
void pipeline_file_storage::prepare() {
  util::writer_lock_guard guard(*this);
  current_ = _load_depository(current_file_);
  next_ = _load_depository(next_file_);
  VEXO_PIPELINE_LOG_DEBUG("Loaded current installation configuration:\n%s\n", printable(current_).c_str());
  VEXO_PIPELINE_LOG_DEBUG("Loaded next installation configuration:\n%s\n", printable(next_).c_str());
}

bool pipeline_file_storage::clear_depository(depot_usage usage) {
  util::writer_lock_guard guard(*this);
  depository& which = usage == Depot::CURRENT ? current_ : next_;
  depository before;
  // Swapping with an empty message clears the depository and keeps its old content in one step; a
  // second swap brings it back if the save fails.
  before.Swap(&which);
  if (_save_depository(which)) return true;
  which.Swap(&before);
  return false;
}

// Moves the next build into current and leaves next empty: with A as current and B as next, the
// result is B and nothing. Full copies of both are kept because either of the two writes can fail.
bool pipeline_file_storage::promote_next() {
  util::writer_lock_guard guard(*this);
  const depository old_current = current_;
  const depository old_next = next_;
  current_ = next_;
  next_.Clear();
  // Written in this order: a crash between the two leaves the build in both, never in neither.
  if (_save_depository(current_) && _save_depository(next_)) return true;
  current_ = old_current;
  next_ = old_next;
  // The first file may already hold the new build when the second write fails, so both are written
  // again from the restored copies. The result is false however these writes go.
  _save_depository(current_);
  _save_depository(next_);
  return false;
}

// Replaces the next depository as a whole, including the depot states recorded for the previous
// one; nothing is merged.
bool pipeline_file_storage::set_next_depository(const depository& next) {
  util::writer_lock_guard guard(*this);
  const depository before = next_;
  next_ = next;
  if (_save_depository(next_)) return true;
  next_ = before;
  return false;
}

std::string pipeline_file_storage::get_build_id(depot_usage usage) {
  util::reader_lock_guard guard(*this);
  return _depository(usage).build_id();
}

// Unlike the lookups that go through _depository, an unknown build gives INVALID_USAGE here and
// does not throw. CURRENT wins when both hold the id.
depot_usage pipeline_file_storage::get_usage(const std::string& build_id) {
  util::reader_lock_guard guard(*this);
  if (current_.build_id() == build_id) return Depot::CURRENT;
  if (next_.build_id() == build_id) return Depot::NEXT;
  return Depot::INVALID_USAGE;
}

depository_info pipeline_file_storage::get_depository_info(depot_usage usage) {
  util::reader_lock_guard guard(*this);
  const depository& which = _depository(usage);
  depository_info info;
  info.set_version(which.version());
  info.set_build_id(which.build_id());
  info.set_branch(which.branch());
  return info;
}

// The copy is made under the lock, so the caller can read it afterwards without one. It includes
// the plain depot keys.
depository pipeline_file_storage::get_depository(depot_usage usage) {
  util::reader_lock_guard guard(*this);
  return _depository(usage);
}

depository pipeline_file_storage::get_depository_by_build_id(const std::string& build_id) {
  util::reader_lock_guard guard(*this);
  return _depository(build_id);
}

depot pipeline_file_storage::get_depot(const std::string& build_id, const std::string& depot_name) {
  util::reader_lock_guard guard(*this);
  return _depot(build_id, depot_name);
}

// An unknown build throws, whereas a known build with no depot in that state gives an empty list.
depot_list pipeline_file_storage::get_depot_infos_by_state(const std::string& build_id, depot_state state,
                                                           bool with_details) {
  util::reader_lock_guard guard(*this);
  depot_list list;
  for (const depot& each : _depository(build_id).depots()) {
    if (each.state() == state) *list.add_depot() = info_of(each, build_id, with_details);
  }
  return list;
}

depot_list pipeline_file_storage::get_depot_infos(const std::string& build_id, bool with_details) {
  util::reader_lock_guard guard(*this);
  depot_list list;
  for (const depot& each : _depository(build_id).depots()) *list.add_depot() = info_of(each, build_id, with_details);
  return list;
}

// Returns whole depots, keys included, where get_depot_infos_by_state returns only the reduced
// view.
std::vector<depot> pipeline_file_storage::get_depots_by_state(const std::string& build_id, depot_state state) {
  util::reader_lock_guard guard(*this);
  std::vector<depot> found;
  for (const depot& each : _depository(build_id).depots()) {
    if (each.state() == state) found.push_back(each);
  }
  return found;
}

std::vector<depot> pipeline_file_storage::get_depots(const std::string& build_id) {
  util::reader_lock_guard guard(*this);
  const auto& depots = _depository(build_id).depots();
  return std::vector<depot>(depots.begin(), depots.end());
}

depot_state pipeline_file_storage::get_depot_state(const std::string& build_id, const std::string& depot_name) {
  // The lock is taken inside get_depot; taking it here as well would lock twice on the same
  // thread.
  return get_depot(build_id, depot_name).state();
}

// Compare and set under the writer lock. If two callers both try REQUESTED to DOWNLOADING, the
// first gets true, and the second finds DOWNLOADING and gets false. A failed save also gives
// false, with the old state put back, so false means that the state was not changed by this call.
bool pipeline_file_storage::set_depot_state(const std::string& build_id, const std::string& depot_name,
                                            depot_state expected, depot_state state) {
  util::writer_lock_guard guard(*this);
  depot& found = _depot(build_id, depot_name);
  if (found.state() != expected) return false;
  found.set_state(state);
  // Resolves to the same depository that _depot searched, since both look the id up in the same
  // order. The whole file is rewritten for one state change.
  if (_save_depository(_depository(build_id))) return true;
  found.set_state(expected);
  return false;
}

Depot::Info pipeline_file_storage::get_depot_info(const std::string& build_id, const std::string& depot_name,
                                                  bool with_details) {
  util::reader_lock_guard guard(*this);
  return info_of(_depot(build_id, depot_name), build_id, with_details);
}

// Records where a depot's content lies and which files it has. The state is left alone; moving it
// on is the job of set_depot_state.
bool pipeline_file_storage::update_depot(const Depot::DownloadContext& context) {
  util::writer_lock_guard guard(*this);
  depot& found = _depot(context.build_id(), context.depot_name());
  const depot before = found;
  found.set_local_folder(context.local_folder());
  *found.mutable_files() = context.files();
  if (_save_depository(_depository(context.build_id()))) return true;
  found = before;
  return false;
}

channel pipeline_file_storage::get_channel_configuration() {
  util::reader_lock_guard guard(*this);
  // The default stands unless a stored channel is read completely, so each failure below falls
  // back to it.
  channel result = default_channel_;
  VEXO_PIPELINE_LOG_DEVELOPMENT("Reading configuration from '%s'\n", pipeline_file_.c_str());
  const std::string text = util::platform::bin_read(pipeline_file_);
  if (text.empty()) return result;
  try {
    const nlohmann::json document = nlohmann::json::parse(text);
    if (!document.is_object()) throw std::invalid_argument("the configuration is not a JSON object");
    const auto stored = document.find(channel_key_);
    channel loaded;
    // A document without the channel key is passed on as JSON null, so it takes the same path as a
    // stored value that cannot be converted.
    if (util::protobuf::proto_from_json_string(stored == document.end() ? "null" : stored->dump(), &loaded, true)) {
      loaded.set_password(unprotect_secret(loaded.password()));
      // Assigned only after the password was unprotected; if that throws, the default channel is
      // still in result.
      result = loaded;
      VEXO_PIPELINE_LOG_DEBUG("Loaded channel:\n%s\n", printable(result).c_str());
    }
  } catch (const std::exception& failure) {
    VEXO_PIPELINE_LOG_WARNING("Failed to load pipeline configuration from '%s': %s\n", pipeline_file_.c_str(),
                              failure.what());
  }
  return result;
}

bool pipeline_file_storage::set_channel_configuration(const channel& value) {
  util::writer_lock_guard guard(*this);
  VEXO_PIPELINE_LOG_DEVELOPMENT("writing configuration to '%s'\n", pipeline_file_.c_str());
  bool written = false;
  try {
    // Starts from an empty object, so after a save the file holds the channel key and nothing
    // else.
    nlohmann::json document = nlohmann::json::object();
    document[channel_key_] = stored_form(value);
    written = util::platform::replace_file(pipeline_file_, document.dump(2));
  } catch (const std::exception& failure) {
    VEXO_PIPELINE_LOG_ERROR("%s\n", failure.what());
  }
  if (!written) VEXO_PIPELINE_LOG_ERROR("Failed to store pipeline configuration to '%s'!\n", pipeline_file_.c_str());
  return written;
}

periodic_check pipeline_file_storage::get_periodic_check_configuration() {
  util::reader_lock_guard guard(*this);
  periodic_check result;
  result.set_check_periodically(true);
  result.set_download_automatically(true);
  // Read into a separate message, so a failed parse cannot disturb the defaults of checking and
  // downloading automatically. A good file replaces both defaults together and is not merged with
  // them.
  periodic_check loaded;
  if (util::protobuf::proto_from_json_file(periodic_check_file_, &loaded, true)) result = loaded;
  VEXO_PIPELINE_LOG_DEBUG("Loaded periodic pipeline client:\n%s\n", util::protobuf::to_string(result, true, true).c_str());
  return result;
}

bool pipeline_file_storage::set_periodic_check_configuration(const periodic_check& value) {
  util::writer_lock_guard guard(*this);
  if (util::platform::replace_file(periodic_check_file_, util::protobuf::to_string(value, true, true))) return true;
  VEXO_PIPELINE_LOG_ERROR("Failed to store pipeline periodic info to '%s'\n", periodic_check_file_.c_str());
  return false;
}

// Changes memory only; the new states reach the file with the next save of that depository.
void pipeline_file_storage::fixup_depot_states(depot_usage usage) {
  util::writer_lock_guard guard(*this);
  fixup_depository_depot_states(_depository(usage));
}

// A build that is neither current nor next is ignored, where the variant by usage throws for a
// usage it does not support.
void pipeline_file_storage::fixup_build_depot_states(const std::string& build_id) {
  util::writer_lock_guard guard(*this);
  if (current_.build_id() == build_id) {
    fixup_depository_depot_states(current_);
  } else if (next_.build_id() == build_id) {
    fixup_depository_depot_states(next_);
  }
}

}  // namespace vexo::pipeline
