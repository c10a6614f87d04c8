#pragma once
// What the driver stand-ins need from a driver package's setup information (INF) file: the
// device class of its [Version] section and whether installing it asks for a restart. The text
// comes from depots, so anything is accepted and judged; nothing is thrown. Stateless.

#include <cstdint>
#include <string>
#include <string_view>

namespace winsys {

struct inf_summary {
  std::string class_name;  // "Class" of [Version]
  std::string class_guid;  // "ClassGuid" of [Version], as written ("{...}")
  bool reboot = false;     // a "Reboot" or "Restart" directive in any section
};

// Reads INF text: sections "[name]", "key = value" lines, ';' comments outside double quotes,
// names without regard to ASCII case, a UTF-8 byte-order mark skipped. ERROR_SUCCESS when
// [Version] names both the class and a class GUID of the form {8-4-4-4-12 hex digits};
// ERROR_INVALID_DATA otherwise.
std::uint32_t parse_inf(std::string_view text, inf_summary& summary);

// parse_inf on a file named by a Windows or Linux path; the file's error when it cannot be
// read.
std::uint32_t read_inf_file(const std::string& path, inf_summary& summary);

}  // namespace winsys
