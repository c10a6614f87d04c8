/*
 * Turns the JSON a host sends about a build into checked values. Text goes through
 * parse_description first; a summary then gives up its build id in offered_build_id, while
 * read_update_details fills a whole depository, one read_depot call per element. Dependencies are
 * checked last, on the finished build, because a depot may name one that comes later in the array.
 * A failure leaves as an exception, either std::invalid_argument or one of nlohmann's own, so a
 * caller gets a complete result or none.
 */
#include "vexo/pipeline/update_description.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

#include "vexo/pipeline/names.h"

namespace vexo::pipeline {

namespace {

using json = nlohmann::json;

// The reference points into object, so object must outlive it. A key holding null counts as
// present here; the caller's get or type check then refuses the null.
const json& required(const json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end()) throw std::invalid_argument(std::string("missing key '") + key + "'");
  return *found;
}

// Only an absent key reads as empty; a null or a number under the key throws the JSON type error.
std::string text_or_empty(const json& object, const char* key) {
  const auto found = object.find(key);
  return found == object.end() ? std::string() : found->get<std::string>();
}

// A JSON number as the integer type, refusing what does not fit rather than wrapping.
template <typename Integer>
Integer number_as(const json& value, const char* key) {
  // nlohmann does not count booleans as numbers, so they must be taken before the next check: true
  // becomes 1.
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (!value.is_number()) throw std::invalid_argument(std::string("'") + key + "' is not a number");
  const double as_double = value.get<double>();
  // The fraction is cut before comparing: for int32_t, 2147483647.9 passes as 2147483647 and
  // 2147483648.0 is refused. The negated form also refuses a NaN, for which both comparisons are
  // false.
  if (value.is_number_float() &&
      !(std::trunc(as_double) >= static_cast<double>(std::numeric_limits<Integer>::min()) &&
        std::trunc(as_double) <= static_cast<double>(std::numeric_limits<Integer>::max()))) {
    throw std::invalid_argument(std::string("'") + key + "' is out of range");
  }
  if (value.is_number_float()) return static_cast<Integer>(as_double);
  // The parser stores integers without a minus sign as unsigned, so 3000000000 for an int32_t
  // arrives here and is refused, not wrapped to a negative number.
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<Integer>::max())) {
      throw std::invalid_argument(std::string("'") + key + "' is out of range");
    }
    return static_cast<Integer>(number);
  }
  const auto number = value.get<std::int64_t>();
  // The number > 0 guard keeps negatives out of the unsigned comparison, where -1 would turn into
  // the largest uint64_t and look too big. For an unsigned Integer the minimum is 0, so -1 already
  // fails the first half.
  if (number < static_cast<std::int64_t>(std::numeric_limits<Integer>::min()) ||
      (number > 0 && static_cast<std::uint64_t>(number) > static_cast<std::uint64_t>(std::numeric_limits<Integer>::max()))) {
    throw std::invalid_argument(std::string("'") + key + "' is out of range");
  }
  return static_cast<Integer>(number);
}

// The id must be a JSON number, not a string, and fit an int32_t: 42 gives "42", and so does 42.7.
// is_build_id then has the last word on the decimal text.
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
  // The state is not taken from the JSON; a depot starts as ABSENT whatever the host sent.
  result.set_state(vexo::protocol::updates::Depot::ABSENT);
  result.set_url(required(object, "url").get<std::string>());
  const json& size = required(object, "size");
  // Stricter than number_as, which would accept true as a size of 1.
  if (!size.is_number()) throw json::type_error::create(302, "'size' must be a number", &size);
  result.set_size(number_as<std::uint64_t>(size, "size"));
  result.set_cipher_suite(required(object, "cipherSuite").get<std::string>());
  result.set_iv(text_or_empty(object, "iv"));
  result.set_key(text_or_empty(object, "key"));
  result.set_mac(text_or_empty(object, "mac"));
  // An absent mac and an empty one are both accepted; only a non-empty one has to pass is_mac.
  if (!result.mac().empty() && !is_mac(result.mac())) throw std::invalid_argument("invalid mac of depot " + result.name());
  const auto required_flag = object.find("required");
  result.set_required(required_flag != object.end() && required_flag->get<bool>());
  const auto depends_on = object.find("dependsOn");
  if (depends_on != object.end()) {
    if (!depends_on->is_array()) throw json::type_error::create(302, "'dependsOn' must be an array", &*depends_on);
    // Names are only copied here. Whether they exist in the build can't be known until all depots
    // are read, so check_dependencies decides that.
    for (const json& name : *depends_on) result.add_depends_on(name.get<std::string>());
  }
  return result;
}

// Every name in a depot's "dependsOn" is a depot of the same build, and no depot depends on itself
// through any chain: a request for a missing depot would stall the build, and depots waiting for
// each other would never arrive. Names are unique, so a name picks one depot.
void check_dependencies(const depository& build) {
  std::map<std::string, int> index;
  for (int i = 0; i < build.depots_size(); ++i) {
    if (!index.emplace(build.depots(i).name(), i).second) {
      throw std::invalid_argument("the build names depot '" + build.depots(i).name() + "' twice");
    }
  }
  // edges[i] lists the positions of the depots that depot i depends on. A name repeated in
  // "dependsOn" repeats the edge, which the walk below tolerates.
  std::vector<std::vector<int>> edges(static_cast<std::size_t>(build.depots_size()));
  for (int i = 0; i < build.depots_size(); ++i) {
    for (const std::string& name : build.depots(i).depends_on()) {
      const auto found = index.find(name);
      if (found == index.end()) {
        throw std::invalid_argument("depot '" + build.depots(i).name() + "' depends on '" + name +
                                    "', which the build does not have");
      }
      edges[static_cast<std::size_t>(i)].push_back(found->second);
    }
  }
  // Depth-first without recursion (the build's size comes from the host): a depot met again
  // while it is still on the path closes a cycle.
  enum class mark { unseen, on_path, done };
  std::vector<mark> marks(edges.size(), mark::unseen);
  for (std::size_t start = 0; start < edges.size(); ++start) {
    if (marks[start] != mark::unseen) continue;
    // Each element is a depot and the index of its next edge to follow. The depots on this stack
    // are exactly those marked on_path.
    std::vector<std::pair<std::size_t, std::size_t>> path{{start, 0}};
    marks[start] = mark::on_path;
    while (!path.empty()) {
      // These are references into the vector, so they must not be used after the pop_back or
      // emplace_back below; next_edge is therefore advanced before a new element is pushed.
      auto& [depot_index, next_edge] = path.back();
      if (next_edge == edges[depot_index].size()) {
        // Everything reachable from this depot is now known to be free of cycles, so later paths
        // skip it. With a needing b and c, and both needing d, c finds d done and the build is
        // accepted.
        marks[depot_index] = mark::done;
        path.pop_back();
        continue;
      }
      const auto target = static_cast<std::size_t>(edges[depot_index][next_edge++]);
      // If a needs b and b needs a, the path is a, b when b's edge leads back to a, still on_path,
      // and the error names a. A depot listing itself is caught on its first edge.
      if (marks[target] == mark::on_path) {
        throw std::invalid_argument("depot '" + build.depots(static_cast<int>(target)).name() +
                                    "' depends on itself");
      }
      if (marks[target] == mark::unseen) {
        marks[target] = mark::on_path;
        path.emplace_back(target, 0);
      }
    }
  }
}

}  // namespace

json parse_description(const std::string& text) { return json::parse(text); }

// True for a key whose value is null as well; false, without an exception, when value is no
// object.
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
  // Without "depots" the build is valid and has none, but a null there is refused as not being an
  // array.
  if (depots != details.end()) {
    if (!depots->is_array()) throw json::type_error::create(302, "'depots' must be an array", &*depots);
    for (const json& element : *depots) *result.add_depots() = read_depot(element);
  }
  check_dependencies(result);
  return result;
}

}  // namespace vexo::pipeline
