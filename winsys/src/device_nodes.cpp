/*
 * Keeps the device nodes as a "nodes" array in a JSON file in the drivers folder under the machine
 * root. Listing only reads that file, while registering and removing make their edit in a callback
 * of change_state_file, which holds the lock file from reading to replacing so that two writers
 * cannot lose each other's change. A callback that edits must also set changed, or its edit is
 * dropped.
 */
#include "winsys/device_nodes.h"

#include <cctype>
#include <cstdio>

#include "json_state_file.h"
#include "winsys/machine_root.h"
#include "winsys/registry_hive.h"

namespace winsys {
namespace {

std::string folder() { return machine_root() + "/drivers"; }

// A document without the member gets an empty array in memory, so a first listing finds no nodes
// instead of failing.
state_json& nodes_of(state_json& document) {
  if (!document.contains("nodes")) document["nodes"] = state_json::array();
  return document["nodes"];
}

device_node node_of(const state_json& value) {
  return {value.at("instance_id").get<std::string>(), value.at("class_guid").get<std::string>(),
          value.at("class_name").get<std::string>(), value.at("hardware_ids").get<std::vector<std::string>>()};
}

bool taken(const state_json& nodes, const std::string& id) {
  for (const state_json& node : nodes) {
    if (registry_names_equal(node.at("instance_id").get<std::string>(), id)) return true;
  }
  return false;
}

}  // namespace

std::string device_nodes_file() { return folder() + "/device_nodes.json"; }

std::uint32_t list_device_nodes(std::vector<device_node>& nodes) {
  nodes.clear();
  state_json document;
  if (const std::uint32_t code = read_state_file(device_nodes_file(), document); code != ERROR_SUCCESS) return code;
  try {
    // A node that lacks a member, or has one of another type, throws here; the partly filled list
    // is then emptied, so a failed call returns no nodes.
    for (const state_json& node : nodes_of(document)) nodes.push_back(node_of(node));
  } catch (const state_json::exception&) {
    nodes.clear();
    return ERROR_BADDB;
  }
  return ERROR_SUCCESS;
}

std::uint32_t register_device_node(const std::string& class_guid, const std::string& class_name,
                                   const std::vector<std::string>& hardware_ids, std::string& instance_id) {
  instance_id.clear();
  if (class_name.empty() || hardware_ids.empty()) return ERROR_INVALID_PARAMETER;
  std::string prefix = "ROOT\\";
  for (const char c : class_name) prefix += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return change_state_file(folder(), device_nodes_file(), [&](state_json& document, bool& changed) -> std::uint32_t {
    state_json& nodes = nodes_of(document);
    std::string id;
    // Takes the lowest free number: for class "Ports" with ROOT\PORTS\0000 already registered, the
    // second pass yields ROOT\PORTS\0001.
    for (unsigned n = 0; id.empty() || taken(nodes, id); ++n) {
      char number[8];
      std::snprintf(number, sizeof number, "%04u", n);
      id = prefix + "\\" + number;
    }
    nodes.push_back(state_json{{"instance_id", id}, {"class_guid", class_guid}, {"class_name", class_name},
                               {"hardware_ids", hardware_ids}});
    changed = true;
    // Filled before the file is written, so the id counts only when the whole call returns
    // ERROR_SUCCESS.
    instance_id = id;
    return ERROR_SUCCESS;
  });
}

std::uint32_t remove_device_node(const std::string& instance_id) {
  return change_state_file(folder(), device_nodes_file(), [&](state_json& document, bool& changed) -> std::uint32_t {
    state_json& nodes = nodes_of(document);
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      if (registry_names_equal(nodes[i].at("instance_id").get<std::string>(), instance_id)) {
        nodes.erase(i);
        changed = true;
        return ERROR_SUCCESS;
      }
    }
    return ERROR_NOT_FOUND;
  });
}

}  // namespace winsys
