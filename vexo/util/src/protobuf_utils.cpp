/*
 * Converts protobuf messages to JSON text or JSON objects, and fills messages from JSON text or
 * files. All of it rests on protobuf's own JSON mapping, and the functions differ only in options,
 * source and result type. A conversion that protobuf reports as failed is logged and shows as an
 * empty string when writing or as false when reading.
 */
#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>

#include <exception>
#include <nlohmann/json.hpp>

#include "log.h"
#include "vexo/util/platform/files.h"
#include "vexo/util/protobuf.h"

namespace vexo::util::protobuf {

// Field names come out in lowerCamelCase, so host_name becomes hostName, and enums are written by
// name. always_print_primitive_fields also writes fields that hold their default, such as 0, which
// are otherwise left out.
std::string to_string(const google::protobuf::Message& message, bool always_print_primitive_fields,
                      bool add_whitespace) {
  google::protobuf::util::JsonPrintOptions options;
  options.add_whitespace = add_whitespace;
  options.always_print_primitive_fields = always_print_primitive_fields;
  options.always_print_enums_as_ints = false;
  options.preserve_proto_field_names = false;
  std::string json;
  try {
    const auto status = google::protobuf::util::MessageToJsonString(message, &json, options);
    if (!status.ok()) {
      // The message is copied into a std::string because %s needs a terminated string, which a
      // string view does not promise.
      VEXO_UTIL_LOG_WARNING("Couldn't parse proto to json string: Error code: %d Error message: %s\n",
                            static_cast<int>(status.code()), std::string(status.message()).c_str());
      // Drops any partial text, so that callers can take an empty string as failure; an ordinary
      // message without set fields still prints {}.
      json.clear();
    }
  } catch (const std::exception&) {
    json.clear();
  }
  return json;
}

nlohmann::json to_json(const google::protobuf::Message& message, bool always_print_primitive_fields) {
  // A failed conversion arrives as an empty string, on which parse throws
  // nlohmann::json::parse_error, so callers must be ready for that exception.
  return nlohmann::json::parse(to_string(message, always_print_primitive_fields, false));
}

bool proto_from_json_string(const std::string& json, google::protobuf::Message* target, bool ignore_unknown_fields,
                            bool case_insensitive_enum_parsing) {
  google::protobuf::util::JsonParseOptions options;
  options.ignore_unknown_fields = ignore_unknown_fields;
  options.case_insensitive_enum_parsing = case_insensitive_enum_parsing;
  const auto status = google::protobuf::util::JsonStringToMessage(json, target, options);
  if (!status.ok()) {
    VEXO_UTIL_LOG_WARNING("Couldn't parse json string to proto: Error code: %d Error message: %s\n",
                          static_cast<int>(status.code()), std::string(status.message()).c_str());
    return false;
  }
  return true;
}

bool proto_from_json_string(const std::string& json, google::protobuf::Message* target, bool ignore_unknown_fields) {
  // Enum names must match in case here; the four-argument version can relax that.
  return proto_from_json_string(json, target, ignore_unknown_fields, false);
}

bool proto_from_json_file(const boost::filesystem::path& path, google::protobuf::Message* target,
                          bool ignore_unknown_fields, bool case_insensitive_enum_parsing) {
  const std::string json = platform::bin_read(path);
  // Empty content is refused here, before the parser and its warning are reached.
  if (json.empty()) return false;
  return proto_from_json_string(json, target, ignore_unknown_fields, case_insensitive_enum_parsing);
}

}  // namespace vexo::util::protobuf
