#pragma once
// The device nodes of this machine that no hardware announces (root-enumerated nodes, made by
// driver installers): each with its instance id, device class and hardware ids, kept in
// <root>/drivers/device_nodes.json and written whole under a lock, so threads and processes
// share them. Results are Windows codes. Thread-safe.

#include <cstdint>
#include <string>
#include <vector>

namespace winsys {

struct device_node {
  std::string instance_id;  // "ROOT\<CLASS>\<4 digits>"
  std::string class_guid;
  std::string class_name;
  std::vector<std::string> hardware_ids;
};

// Every node, in the order they were made.
std::uint32_t list_device_nodes(std::vector<device_node>& nodes);

// Makes and registers a node of the class with the hardware ids; its instance id is generated
// (the class name upper-cased and the first free number). ERROR_INVALID_PARAMETER for an empty
// class name or hardware-id list.
std::uint32_t register_device_node(const std::string& class_guid, const std::string& class_name,
                                   const std::vector<std::string>& hardware_ids, std::string& instance_id);

// Removes the node; ERROR_NOT_FOUND when there is none of that id (compared without regard to
// ASCII case).
std::uint32_t remove_device_node(const std::string& instance_id);

// <root>/drivers/device_nodes.json
std::string device_nodes_file();

}  // namespace winsys
