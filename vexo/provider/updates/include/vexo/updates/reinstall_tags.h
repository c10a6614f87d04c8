#pragma once
// Which custom tags a reinstall request may hand to the installer, which installs with the
// service's rights: only tags that the depot's installer description names (the tag of one of
// its detection rules, or a tag in one of its file destinations), each with a value that is an
// absolute, canonical Windows path of an existing folder outside the system's folders (not the
// Windows folder or anything below it, not a drive root, not Program Files, ProgramData or
// Users themselves). Stateless: any thread; reads the machine root's file system.

#include <map>
#include <set>
#include <string>

#include "vexo/protocol/installer.pb.h"

namespace vexo::updates {

// The tag keys ("{plugin_path}") the description names.
std::set<std::string> declared_tags(const protocol::installer::Installer& description);

// Whether the path is a folder a caller-given tag may point at.
bool is_acceptable_tag_folder(const std::string& windows_path);

// True when every tag is declared and its value acceptable; otherwise `refused` names the first
// tag that is not.
bool check_reinstall_tags(const protocol::installer::Installer& description,
                          const std::map<std::string, std::string>& tags, std::string& refused);

}  // namespace vexo::updates
