#include "vexo/pipeline/update_description.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "vexo/pipeline/names.h"

namespace vexo::pipeline {

namespace {

using json = nlohmann::json;

const json& required(const json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end()) throw std::invalid_argument(std::string("missing key '") + key + "'");
  return *found;
}

std::string text_or_empty(const json& object, const char* key) {
  const auto found = object.find(key);
  return found == object.end() ? std::string() : found->get<std::string>();
}

// A JSON number as the integer type, refusing what does not fit rather than wrapping.
template <typename Integer>
Integer number_as(const json& value, const char* key) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (!value.is_number()) throw std::invalid_argument(std::string("'") + key + "' is not a number");
  const double as_double = value.get<double>();
  if (value.is_number_float() &&
      !(std::trunc(as_double) >= static_cast<double>(std::numeric_limits<Integer>::min()) &&
        std::trunc(as_double) <= static_cast<double>(std::numeric_limits<Integer>::max()))) {
    throw std::invalid_argument(std::string("'") + key + "' is out of range");
  }
  if (value.is_number_float()) return static_cast<Integer>(as_double);
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<Integer>::max())) {
      throw std::invalid_argument(std::string("'") + key + "' is out of range");
    }
    return static_cast<Integer>(number);
  }
  const auto number = value.get<std::int64_t>();
  if (number < static_cast<std::int64_t>(std::numeric_limits<Integer>::min()) ||
      (number > 0 && static_cast<std::uint64_t>(number) > static_cast<std::uint64_t>(std::numeric_limits<Integer>::max()))) {
    throw std::invalid_argument(std::string("'") + key + "' is out of range");
  }
  return static_cast<Integer>(number);
}

std::string build_id_of(const json& object) {
  const std::string build_id = std::to_string(number_as<std::int32_t>(required(object, "buildId"), "buildId"));
  if (!is_build_id(build_id)) throw std::invalid_argument("'buildId' is not a build id: " + build_id);
  return build_id;
}

depot read_depot(const json& element) {
  // A null in place of a depot reads as an empty object, which has no name.
  const json object = element.is_null() ? json::object() : element;
  if (!object.is_object()) throw json::type_error::create(302, "a depot must be an object", &element);
  depot result;
  result.set_name(required(object, "name").get<std::string>());
  if (!is_depot_name(result.name())) throw std::invalid_argument("invalid depot name '" + result.name() + "'");
  result.set_state(vexo::protocol::updates::Depot::ABSENT);
  result.set_url(required(object, "url").get<std::string>());
  const json& size = required(object, "size");
  if (!size.is_number()) throw json::type_error::create(302, "'size' must be a number", &size);
  result.set_size(number_as<std::uint64_t>(size, "size"));
  result.set_cipher_suite(required(object, "cipherSuite").get<std::string>());
  result.set_iv(text_or_empty(object, "iv"));
  result.set_key(text_or_empty(object, "key"));
  result.set_mac(text_or_empty(object, "mac"));
  if (!result.mac().empty() && !is_mac(result.mac())) throw std::invalid_argument("invalid mac of depot " + result.name());
  const auto required_flag = object.find("required");
  result.set_required(required_flag != object.end() && required_flag->get<bool>());
  const auto depends_on = object.find("dependsOn");
  if (depends_on != object.end()) {
    if (!depends_on->is_array()) throw json::type_error::create(302, "'dependsOn' must be an array", &*depends_on);
    for (const json& name : *depends_on) result.add_depends_on(name.get<std::string>());
  }
  return result;
}

}  // namespace

json parse_description(const std::string& text) { return json::parse(text); }

bool has_description_key(const json& value, const char* key) { return value.is_object() && value.contains(key); }

std::string offered_build_id(const json& summary) {
  if (!summary.is_object()) throw std::invalid_argument("the summary is not an object");
  return build_id_of(summary);
}

depository read_update_details(const json& details) {
  if (!details.is_object()) throw std::invalid_argument("the details are not an object");
  depository result;
  result.set_build_id(build_id_of(details));
  result.set_version(required(details, "version").get<std::string>());
  result.set_branch(required(details, "branch").get<std::string>());
  const auto depots = details.find("depots");
  if (depots != details.end()) {
    if (!depots->is_array()) throw json::type_error::create(302, "'depots' must be an array", &*depots);
    for (const json& element : *depots) *result.add_depots() = read_depot(element);
  }
  return result;
}

}  // namespace vexo::pipeline
