/*
 * Reads the JSON file that describes the machine's audio endpoints and writes changed property
 * values back to it. Parsing is strict: helpers throw invalid_device_file with the path of the
 * faulty member, and parse_audio_device_file turns that into false and a message. Loading builds a
 * constant snapshot for the enumerator. A commit takes a lock, reads and checks the file again,
 * edits its JSON and replaces the file, so changes made since the snapshot survive.
 */
#include "winsys/core_audio_device_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>

#include "core_audio_machine.h"
#include "machine_files.h"
#include "winsys/errors.h"
#include "winsys/machine_root.h"
#include "winsys/unicode.h"

namespace winsys {
namespace {

// Insertion order is kept, so a committed file lists what a person wrote where they wrote it.
using json = nlohmann::ordered_json;

// A fault in a device file; what() names the member at fault.
class invalid_device_file : public std::runtime_error {
 public:
  // The message joins both parts, as in "devices[2].flow: not the direction the id names".
  invalid_device_file(const std::string& where, const std::string& what)
      : std::runtime_error(where + ": " + what) {}
};

constexpr std::pair<const char*, std::uint32_t> state_names[] = {
    {"active", DEVICE_STATE_ACTIVE},
    {"disabled", DEVICE_STATE_DISABLED},
    {"not_present", DEVICE_STATE_NOTPRESENT},
    {"unplugged", DEVICE_STATE_UNPLUGGED},
};

// "{0.0.F.00000000}." before the endpoint GUID.
constexpr std::size_t endpoint_guid_offset = 17;

// Refuses unknown members, so a misspelt optional one such as "stat" is reported, not silently
// ignored.
void require_only(const json& object, std::initializer_list<const char*> names,
                  const std::string& where) {
  for (const auto& member : object.items()) {
    bool known = false;
    for (const char* name : names) known = known || member.key() == name;
    if (!known) throw invalid_device_file(where, "unknown member \"" + member.key() + "\"");
  }
}

// The result refers into object, which has to outlive it.
const json& require_string(const json& object, const char* name, const std::string& where) {
  const auto found = object.find(name);
  if (found == object.end()) throw invalid_device_file(where, std::string("no \"") + name + "\"");
  if (!found->is_string()) {
    throw invalid_device_file(where + "." + name, "not a string");
  }
  return *found;
}

std::u16string wide(const std::string& text, const std::string& where) {
  std::optional<std::u16string> converted = utf8_to_utf16(text);
  if (!converted) throw invalid_device_file(where, "not UTF-8");
  return std::move(*converted);
}

std::optional<std::int64_t> as_int64(const json& value) {
  // The parser stores non-negative integers as unsigned, and is_number_integer is true for those
  // as well, so they are handled first. 2^63 and above do not fit and give nothing, as does a
  // fraction such as 1.5.
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

// Reads a value whose single member names its type, such as {"ui4": 5}. Its counterpart for
// writing is value_json, and the two have to know the same types.
prop_variant parse_value(const json& value, const std::string& where) {
  if (!value.is_object() || value.size() != 1) {
    throw invalid_device_file(where, "not an object with one typed member");
  }
  const auto member = value.begin();
  const std::string& type = member.key();
  const json& content = member.value();
  if (type == "i4" || type == "ui4") {
    const std::optional<std::int64_t> number = as_int64(content);
    const bool is_i4 = type == "i4";
    // Both ranges fit in 64 signed bits, so one comparison serves both types: for ui4, -1 and
    // 4294967296 are refused and 4294967295 passes.
    const std::int64_t low = is_i4 ? std::numeric_limits<std::int32_t>::min() : 0;
    const std::int64_t high = is_i4 ? std::numeric_limits<std::int32_t>::max()
                                    : std::numeric_limits<std::uint32_t>::max();
    if (!number || *number < low || *number > high) {
      throw invalid_device_file(where + "." + type, "not a number in the type's range");
    }
    // The cast picks the variant's alternative, and with it the type name value_json writes later.
    if (is_i4) return static_cast<std::int32_t>(*number);
    return static_cast<std::uint32_t>(*number);
  }
  if (type == "r4") {
    // JSON has no number for these three values, so they are spelled as strings; other strings
    // fall through to the error below.
    if (content.is_string()) {
      const auto& text = content.get_ref<const std::string&>();
      if (text == "NaN") return std::numeric_limits<float>::quiet_NaN();
      if (text == "Infinity") return std::numeric_limits<float>::infinity();
      if (text == "-Infinity") return -std::numeric_limits<float>::infinity();
    } else if (content.is_number()) {
      const double number = content.get<double>();
      if (std::fabs(number) <= FLT_MAX) return static_cast<float>(number);
      // Numbers a little above the largest float round to it ("3.4028235e+38" is its shortest
      // form); from half a step above it they round to infinity.
      if (std::fabs(number) < std::ldexp(2.0 - std::ldexp(1.0, -24), 127)) {
        // The bound is (2 - 2^-24) * 2^127, halfway between FLT_MAX and 2^128. So 3.4028235e+38,
        // just above FLT_MAX, becomes FLT_MAX, while 3.5e+38 is refused.
        return number > 0 ? FLT_MAX : -FLT_MAX;
      }
    }
    throw invalid_device_file(where + ".r4",
                              "not a float (a number, \"NaN\", \"Infinity\" or \"-Infinity\")");
  }
  if (type == "lpwstr") {
    if (!content.is_string()) throw invalid_device_file(where + ".lpwstr", "not a string");
    return wide(content.get<std::string>(), where + ".lpwstr");
  }
  throw invalid_device_file(where, "unknown type \"" + type + "\" (i4, ui4, r4 or lpwstr)");
}

json float_json(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  // The float's shortest decimal form, when its double reads back as the same float, keeps the
  // file readable ("0.1", not "0.10000000149011612"); otherwise the exact double.
  char digits[32];
  // to_chars writes no terminating zero, so the string is built from the range it reports.
  const auto written = std::to_chars(digits, digits + sizeof digits, value);
  const double shortest = std::strtod(std::string(digits, written.ptr).c_str(), nullptr);
  // Reading as a double and then narrowing rounds twice, which could miss the original float; the
  // comparison catches that.
  return static_cast<float>(shortest) == value ? shortest : static_cast<double>(value);
}

// An empty value has no JSON form and would make std::get throw; commit_core_audio_values removes
// the member instead of coming here.
json value_json(const prop_variant& value) {
  if (const auto* i4 = std::get_if<std::int32_t>(&value)) return json{{"i4", *i4}};
  if (const auto* ui4 = std::get_if<std::uint32_t>(&value)) return json{{"ui4", *ui4}};
  if (const auto* r4 = std::get_if<float>(&value)) return json{{"r4", float_json(*r4)}};
  return json{{"lpwstr", utf16_to_utf8(std::get<std::u16string>(value))}};
}

audio_device_description parse_device(const json& device, const std::string& where) {
  if (!device.is_object()) throw invalid_device_file(where, "not an object");
  require_only(device, {"id", "flow", "state", "properties"}, where);

  audio_device_description description;
  description.id = wide(require_string(device, "id", where).get<std::string>(), where + ".id");
  const std::optional<data_flow> id_flow = endpoint_flow(description.id);
  if (!id_flow) {
    throw invalid_device_file(where + ".id",
                              "not an endpoint id ({0.0.0.00000000}.{GUID} or "
                              "{0.0.1.00000000}.{GUID})");
  }
  const std::string& flow = require_string(device, "flow", where).get_ref<const std::string&>();
  if (flow == "render") {
    description.flow = data_flow::render;
  } else if (flow == "capture") {
    description.flow = data_flow::capture;
  } else {
    throw invalid_device_file(where + ".flow", "not \"render\" or \"capture\"");
  }
  // The direction is stated twice, in the id and in "flow", and the two have to agree.
  if (description.flow != *id_flow) {
    throw invalid_device_file(where + ".flow", "not the direction the id names");
  }

  // The state is optional; without it the description keeps its default.
  if (device.contains("state")) {
    const std::string& state = require_string(device, "state", where).get_ref<const std::string&>();
    bool known = false;
    for (const auto& [name, value] : state_names) {
      if (state == name) {
        description.state = value;
        known = true;
      }
    }
    if (!known) {
      throw invalid_device_file(where + ".state",
                                "not \"active\", \"disabled\", \"not_present\" or \"unplugged\"");
    }
  }

  if (const auto properties = device.find("properties"); properties != device.end()) {
    if (!properties->is_object()) throw invalid_device_file(where + ".properties", "not an object");
    for (const auto& property : properties->items()) {
      const std::string at = where + ".properties[\"" + property.key() + "\"]";
      const std::optional<property_key> key = parse_property_key(property.key());
      if (!key) throw invalid_device_file(at, "not a property key ({GUID},pid)");
      // Two member names can parse to the same key; emplace reports the second, which would
      // otherwise be lost without notice.
      if (!description.properties.emplace(*key, parse_value(property.value(), at)).second) {
        throw invalid_device_file(at, "the same key as another member");
      }
    }
  }
  // Gives each device its GUID property from the id: "{0.0.1.00000000}." is 17 characters long,
  // and the rest is the GUID with its braces. emplace does not overwrite, so a value given in the
  // file wins.
  description.properties.emplace(PKEY_AudioEndpoint_GUID,
                                 description.id.substr(endpoint_guid_offset));
  return description;
}

// Relies on errno still holding the failed call's value.
hresult errno_result() { return hresult_from_win32(error_from_errno(errno)); }

}  // namespace

std::string core_audio_device_file() { return machine_root() + "/core_audio/devices.json"; }

// All or nothing: on false the list is empty and error says why; on true error is left untouched.
bool parse_audio_device_file(std::string_view text, std::vector<audio_device_description>& devices,
                             std::string& error) {
  devices.clear();
  try {
    const json document = json::parse(text);
    if (!document.is_object()) throw invalid_device_file("file", "not a JSON object");
    require_only(document, {"devices"}, "file");
    const auto list = document.find("devices");
    if (list == document.end() || !list->is_array()) {
      throw invalid_device_file("file", "no list \"devices\"");
    }
    for (std::size_t i = 0; i < list->size(); ++i) {
      const std::string where = "devices[" + std::to_string(i) + "]";
      audio_device_description device = parse_device((*list)[i], where);
      // Ids are compared without regard to ASCII case, as get_device does; otherwise the later of
      // two such devices could never be found by id.
      for (const audio_device_description& earlier : devices) {
        if (same_endpoint_id(earlier.id, device.id)) {
          throw invalid_device_file(where + ".id", "the id of an earlier device");
        }
      }
      devices.push_back(std::move(device));
    }
    return true;
  } catch (const std::exception& e) {
    // Both the file's own faults and the JSON parser's.
    devices.clear();
    error = e.what();
    return false;
  }
}

// The output is set only on success. A missing file counts as a machine without devices and gives
// an empty list.
hresult load_core_audio_devices(const std::string& file,
                                std::shared_ptr<const core_audio_devices>& devices,
                                std::string& reason) {
  auto loaded = std::make_shared<core_audio_devices>();
  loaded->file = file;
  std::string text;
  if (!read_file(file, text)) {
    if (errno != ENOENT) {
      reason = file + ": " + std::strerror(errno);
      return errno_result();
    }
  } else if (!parse_audio_device_file(text, loaded->devices, reason)) {
    // Puts the file's path before the member's, so the message tells where to look.
    reason = file + ": " + reason;
    return hresult_from_win32(ERROR_INVALID_DATA);
  }
  devices = std::move(loaded);
  return S_OK;
}

// Changes one device's values in the file; an empty value removes the property. Returns E_NOTFOUND
// when the file or the device is gone.
hresult commit_core_audio_values(const std::string& file, std::u16string_view device_id,
                                 const std::map<property_key, prop_variant>& changes) {
  // Its own lock file: commits replace the device file (and with it any lock on its inode).
  const exclusive_file_lock lock(file + ".lock", 0600);
  // The lock is held until return, so that of two commits the second reads what the first wrote.
  if (!lock.held()) return errno_result();
  std::string text;
  if (!read_file(file, text)) return errno == ENOENT ? E_NOTFOUND : errno_result();
  // A file a person has broken since it was read is left for them to mend, not overwritten.
  std::vector<audio_device_description> devices;
  std::string reason;
  if (!parse_audio_device_file(text, devices, reason)) {
    return hresult_from_win32(ERROR_INVALID_DATA);
  }
  std::size_t index = 0;
  while (index < devices.size() && !same_endpoint_id(devices[index].id, device_id)) ++index;
  if (index == devices.size()) return E_NOTFOUND;

  // The edit works on the JSON, not on the parsed descriptions: that keeps the member order and
  // leaves out the GUID property parsing adds. The index fits both, because parsing keeps one
  // description per list entry, in order.
  json document = json::parse(text);
  json& device = document["devices"][index];
  if (!device.contains("properties")) device["properties"] = json::object();
  json& properties = device["properties"];
  for (const auto& [key, value] : changes) {
    // The member as the file spells its key, else a new one in the usual spelling.
    std::string name = format_property_key(key);
    for (const auto& member : properties.items()) {
      // Without this, a key spelled differently in the file would gain a second member, and the
      // next parse would refuse the file for a repeated key.
      if (parse_property_key(member.key()) == key) name = member.key();
    }
    if (std::holds_alternative<std::monostate>(value)) {
      // Erasing a name that is not there does nothing.
      properties.erase(name);
    } else {
      // An existing member keeps its place; a new one goes to the end.
      properties[name] = value_json(value);
    }
  }

  struct stat info {};
  // The replacement takes over the old permission bits: a mode of 0100640 masked with 0777 gives
  // 0640. If stat fails, 0644 is used.
  const mode_t mode = ::stat(file.c_str(), &info) == 0 ? (info.st_mode & 0777) : 0644;
  if (!replace_file(file, document.dump(2) + "\n", mode)) return errno_result();
  return S_OK;
}

}  // namespace winsys
