/*
 * Emulates the Windows registry with one JSON hive file for each root, and one for each user under
 * HKEY_CURRENT_USER. A call first turns its key path into a list of names, redirected for the
 * 32-bit view, then loads the whole hive into a tree and works on that. Readers take no lock,
 * while writers hold a lock file from before the load until the new hive has replaced the old one.
 * No state stays in memory between calls, so each call sees what the last writer stored. Failures
 * come back as Windows error codes.
 */
#include "winsys/registry.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>

#include "machine_files.h"
#include "winsys/errors.h"
#include "winsys/machine_root.h"
#include "winsys/registry_hive.h"
#include "winsys/unicode.h"

namespace winsys {
namespace {

using names = std::vector<std::string>;

// Keys below HKEY_LOCAL_MACHINE\SOFTWARE that 32-bit and 64-bit programs share (Windows 7 and
// later); everything else below SOFTWARE has a 32-bit copy under WOW6432Node.
constexpr std::array<std::string_view, 47> shared_software_keys = {
    "Clients",
    "Microsoft\\COM3",
    "Microsoft\\Cryptography\\Calais\\Current",
    "Microsoft\\Cryptography\\Calais\\Readers",
    "Microsoft\\Cryptography\\Services",
    "Microsoft\\CTF\\SystemShared",
    "Microsoft\\CTF\\TIP",
    "Microsoft\\DFS",
    "Microsoft\\Driver Signing",
    "Microsoft\\EnterpriseCertificates",
    "Microsoft\\EventSystem",
    "Microsoft\\MSMQ",
    "Microsoft\\Non-Driver Signing",
    "Microsoft\\Notepad\\DefaultFonts",
    "Microsoft\\OLE",
    "Microsoft\\RAS",
    "Microsoft\\RPC",
    "Microsoft\\SOFTWARE\\Microsoft\\Shared Tools\\MSInfo",
    "Microsoft\\SystemCertificates",
    "Microsoft\\TermServLicensing",
    "Microsoft\\Transaction Server",
    "Microsoft\\Windows\\CurrentVersion\\App Paths",
    "Microsoft\\Windows\\CurrentVersion\\Control Panel\\Cursors\\Schemes",
    "Microsoft\\Windows\\CurrentVersion\\Explorer\\AutoplayHandlers",
    "Microsoft\\Windows\\CurrentVersion\\Explorer\\DriveIcons",
    "Microsoft\\Windows\\CurrentVersion\\Explorer\\KindMap",
    "Microsoft\\Windows\\CurrentVersion\\Group Policy",
    "Microsoft\\Windows\\CurrentVersion\\Policies",
    "Microsoft\\Windows\\CurrentVersion\\PreviewHandlers",
    "Microsoft\\Windows\\CurrentVersion\\Setup",
    "Microsoft\\Windows\\CurrentVersion\\Telephony",
    "Microsoft\\Windows NT\\CurrentVersion\\FontDpi",
    "Microsoft\\Windows NT\\CurrentVersion\\FontLink",
    "Microsoft\\Windows NT\\CurrentVersion\\FontMapper",
    "Microsoft\\Windows NT\\CurrentVersion\\Fonts",
    "Microsoft\\Windows NT\\CurrentVersion\\FontSubstitutes",
    "Microsoft\\Windows NT\\CurrentVersion\\Gre_Initialize",
    "Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options",
    "Microsoft\\Windows NT\\CurrentVersion\\LanguagePack",
    "Microsoft\\Windows NT\\CurrentVersion\\NetworkCards",
    "Microsoft\\Windows NT\\CurrentVersion\\Perflib",
    "Microsoft\\Windows NT\\CurrentVersion\\Ports",
    "Microsoft\\Windows NT\\CurrentVersion\\Print",
    "Microsoft\\Windows NT\\CurrentVersion\\ProfileList",
    "Microsoft\\Windows NT\\CurrentVersion\\Time Zones",
    "Policies",
    "RegisteredApplications",
};

constexpr std::string_view wow64_node = "WOW6432Node";

// Guards the switch in registry_hive_file, which has no file for other roots.
bool is_root(registry_root root) {
  return root == HKEY_CLASSES_ROOT || root == HKEY_CURRENT_USER || root == HKEY_LOCAL_MACHINE ||
         root == HKEY_USERS;
}

// Decodes one character at a time and stops at the first invalid sequence; empty text passes.
bool is_utf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t at = 0; at < text.size();) {
    const decoded_utf8 step = decode_utf8(bytes + at, text.size() - at);
    if (!step.valid) return false;
    at += step.length;
  }
  return true;
}

// The names of a key path; false when the path is not UTF-8.
bool split_path(std::string_view path, names& parts) {
  if (!is_utf8(path)) return false;
  while (!path.empty()) {
    // Without a further backslash find() gives npos, which min() turns into the rest of the path.
    // Empty names are dropped, so "\\A\\\\B\\" gives just A and B, and an empty path gives no
    // names, which means the root itself.
    const std::size_t end = std::min(path.size(), path.find('\\'));
    if (end > 0) parts.emplace_back(path.substr(0, end));
    path.remove_prefix(std::min(path.size(), end + 1));
  }
  return true;
}

// True when `parts` from `from` on starts with the names of `prefix`.
bool starts_with(const names& parts, std::size_t from, std::string_view prefix) {
  names wanted;
  split_path(prefix, wanted);
  // The subtraction is unsigned, so `from` must not exceed the number of parts. apply_view ensures
  // this by checking for two parts before it passes 1.
  if (parts.size() - from < wanted.size()) return false;
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    if (!registry_names_equal(parts[from + i], wanted[i])) return false;
  }
  return true;
}

// The path that a program of the view reaches.
void apply_view(registry_root root, std::uint32_t view, names& parts) {
  // Only paths below SOFTWARE are redirected: SOFTWARE itself stays, and so does a path that
  // already names WOW6432Node, which would otherwise get the node twice.
  if (view != KEY_WOW64_32KEY || root != HKEY_LOCAL_MACHINE || parts.size() < 2 ||
      !registry_names_equal(parts[0], "SOFTWARE") || registry_names_equal(parts[1], wow64_node)) {
    return;
  }
  // Whole names are compared, starting after SOFTWARE. In the 32-bit view
  // SOFTWARE\Policies\Example stays as it is, but SOFTWARE\Example\App becomes
  // SOFTWARE\WOW6432Node\Example\App. SOFTWARE\PoliciesX is redirected as well, because
  // "PoliciesX" is not the name "Policies".
  for (std::string_view shared : shared_software_keys) {
    if (starts_with(parts, 1, shared)) return;
  }
  parts.insert(parts.begin() + 1, std::string(wow64_node));
}

// The key path, in its view; ERROR_SUCCESS or the code for the faulty argument.
std::uint32_t resolve(registry_root root, std::string_view sub_key, std::uint32_t view,
                      names& parts) {
  if (!is_root(root)) return ERROR_INVALID_HANDLE;
  // The view may be 0 or one of the two flags; other bits, or both flags together, are refused.
  // Only the 32-bit flag changes a path, so 0 and the 64-bit flag reach the same key.
  if ((view & ~(KEY_WOW64_32KEY | KEY_WOW64_64KEY)) != 0 ||
      view == (KEY_WOW64_32KEY | KEY_WOW64_64KEY)) {
    return ERROR_INVALID_PARAMETER;
  }
  // The names are appended to `parts`, so callers pass an empty list.
  if (!split_path(sub_key, parts)) return ERROR_INVALID_PARAMETER;
  apply_view(root, view, parts);
  return ERROR_SUCCESS;
}

std::string registry_folder() { return machine_root() + "/registry"; }
std::string user_folder() { return registry_folder() + "/HKEY_CURRENT_USER"; }

// The effective user decides whose hive is used. The name found points into the local buffer and
// is copied into the returned string before the buffer goes away. A user without a usable passwd
// entry gets the number as name, such as "1000".
std::string user_name() {
  const uid_t uid = ::geteuid();
  std::array<char, 4096> buffer{};
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_name[0] != '\0') {
    return found->pw_name;
  }
  return std::to_string(uid);
}

// The current user's hive is theirs alone; the machine's may be read by everybody.
mode_t hive_mode(registry_root root) { return root == HKEY_CURRENT_USER ? 0600 : 0644; }

// ERROR_SUCCESS with an empty hive when the file does not exist.
std::uint32_t load(const std::string& file, registry_key_node& hive) {
  std::string text;
  if (!read_file(file, text)) {
    // Only an absent file counts as an empty hive. If other read errors did too, a writer would go
    // on to replace a hive it could not read with a nearly empty one.
    if (errno == ENOENT) {
      hive = {};
      return ERROR_SUCCESS;
    }
    return last_error();
  }
  std::string error;
  // A hive that does not parse gives ERROR_BADDB, which stops change_hive before it writes, so the
  // damaged file stays as it was. The parser's message is dropped.
  return parse_registry_hive(text, hive, error) ? ERROR_SUCCESS : ERROR_BADDB;
}

// The pointer leads into `key.keys`; adding or erasing a child there can make it invalid.
registry_key_node* find_child(registry_key_node& key, const std::string& name) {
  for (registry_key_node& child : key.keys) {
    if (registry_names_equal(child.name, name)) return &child;
  }
  return nullptr;
}

// With no names this gives the hive's root, which is therefore found even when no file exists yet.
registry_key_node* find_key(registry_key_node& hive, const names& parts) {
  registry_key_node* key = &hive;
  for (const std::string& name : parts) {
    key = find_child(*key, name);
    if (key == nullptr) return nullptr;
  }
  return key;
}

using value_list = std::vector<std::pair<std::string, registry_value>>;

// Gives key.values.end() when no name matches; upper and lower case ASCII letters count as the
// same.
value_list::iterator find_value(registry_key_node& key, std::string_view name) {
  return std::find_if(key.values.begin(), key.values.end(),
                      [&](const auto& value) { return registry_names_equal(value.first, name); });
}

// Makes the folders that hold the root's hive.
bool make_hive_folder(registry_root root) {
  if (!make_folders(registry_folder(), 0755)) return false;
  // The other roots keep their file directly in the registry folder.
  if (root != HKEY_CURRENT_USER) return true;
  // Every user keeps their own hive here: writable by all, but (sticky) nobody may remove or
  // replace another's file.
  return make_folder(user_folder(), 01777) || errno == EEXIST;
}

// Reads the hive and hands the key to `read`; ERROR_FILE_NOT_FOUND for a missing key.
template <typename Read>
std::uint32_t read_key(registry_root root, std::string_view sub_key, std::uint32_t view,
                       Read read) {
  names parts;
  std::uint32_t code = resolve(root, sub_key, view, parts);
  if (code != ERROR_SUCCESS) return code;
  registry_key_node hive;
  // A writer renames a whole new hive into place, so a reader needs no lock.
  code = load(registry_hive_file(root), hive);
  if (code != ERROR_SUCCESS) return code;
  registry_key_node* key = find_key(hive, parts);
  return key == nullptr ? static_cast<std::uint32_t>(ERROR_FILE_NOT_FOUND) : read(*key);
}

// Reads the hive under the lock, lets `change` change it (it tells whether it did) and writes
// it back when it changed.
template <typename Change>
std::uint32_t change_hive(registry_root root, std::string_view sub_key, std::uint32_t view,
                          Change change) {
  names parts;
  std::uint32_t code = resolve(root, sub_key, view, parts);
  if (code != ERROR_SUCCESS) return code;
  if (!make_hive_folder(root)) return last_error();
  // The lock is on a file of its own because the hive file is replaced: a lock on the old file
  // would not hold off a writer that opens the new one.
  const std::string file = registry_hive_file(root);
  // Between writers only: a writer renames a whole new hive into place.
  const exclusive_file_lock lock(file + ".lock", hive_mode(root));
  if (!lock.held()) return last_error();
  registry_key_node hive;
  // Must follow the lock. Two writers that both loaded before locking would each write their own
  // change, and the later one would undo the other's.
  code = load(file, hive);
  if (code != ERROR_SUCCESS) return code;
  bool changed = false;
  try {
    code = change(hive, parts, changed);
    // An error or an unchanged tree leaves the file untouched; changes already made in memory are
    // simply dropped.
    if (code != ERROR_SUCCESS || !changed) return code;
    // Each write formats the whole hive, however small the change.
    if (!replace_file(file, format_registry_hive(hive), hive_mode(root))) return last_error();
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  return ERROR_SUCCESS;
}

// Changes the values of an existing key.
template <typename Change>
std::uint32_t change_key(registry_root root, std::string_view sub_key, std::uint32_t view,
                         Change change) {
  // `change` runs only if the key exists, so setting a value never creates its key;
  // registry_create_key has to come first.
  return change_hive(root, sub_key, view,
                     [&](registry_key_node& hive, const names& parts, bool& changed) {
                       registry_key_node* key = find_key(hive, parts);
                       // The cast gives both returns the same type, which a lambda with a deduced
                       // return type needs.
                       if (key == nullptr) return static_cast<std::uint32_t>(ERROR_FILE_NOT_FOUND);
                       return change(*key, changed);
                     });
}

}  // namespace

std::string registry_hive_file(registry_root root) {
  switch (root) {
    case HKEY_CLASSES_ROOT: return registry_folder() + "/HKEY_CLASSES_ROOT.json";
    case HKEY_CURRENT_USER: return user_folder() + "/" + user_name() + ".json";
    case HKEY_LOCAL_MACHINE: return registry_folder() + "/HKEY_LOCAL_MACHINE.json";
    case HKEY_USERS: return registry_folder() + "/HKEY_USERS.json";
  }
  // Reached only for a root outside the four; read_key and change_hive refuse those in resolve
  // before asking for the file.
  return {};
}

// Walks down the path and adds each name that has no key yet, so absent parents are made as well.
// If only A exists, A\B\C adds B and C in a single write. An existing key is a success with
// `created` false.
std::uint32_t registry_create_key(registry_root root, std::string_view sub_key, std::uint32_t view,
                                  bool* created) {
  bool made = false;
  const std::uint32_t code = change_hive(
      root, sub_key, view, [&](registry_key_node& hive, const names& parts, bool& changed) {
        registry_key_node* key = &hive;
        for (const std::string& name : parts) {
          registry_key_node* child = find_child(*key, name);
          if (child == nullptr) {
            // The child's address is taken after push_back, which may move the children. `key`
            // itself sits in its parent's list, which this does not touch.
            key->keys.push_back(registry_key_node{name, {}, {}});
            child = &key->keys.back();
            changed = true;
          }
          key = child;
        }
        made = changed;
        return static_cast<std::uint32_t>(ERROR_SUCCESS);
      });
  // `made` is already set when the hive is still to be written, so the code is checked too: a
  // failed write reports nothing created.
  if (created != nullptr) *created = code == ERROR_SUCCESS && made;
  return code;
}

// Gives no handle; it only tells whether the key can be reached. An empty path succeeds for a
// valid root even before its hive file exists.
std::uint32_t registry_open_key(registry_root root, std::string_view sub_key, std::uint32_t view) {
  return read_key(root, sub_key, view, [](registry_key_node&) {
    return static_cast<std::uint32_t>(ERROR_SUCCESS);
  });
}

std::uint32_t registry_get_value(registry_root root, std::string_view sub_key,
                                 std::string_view name, registry_value& value, std::uint32_t view) {
  // Cleared first, so after a failure the caller does not find an earlier value.
  value = {};
  return read_key(root, sub_key, view, [&](registry_key_node& key) {
    const auto found = find_value(key, name);
    // The same code as for an absent key; a caller that must tell the two apart can use
    // registry_open_key.
    if (found == key.values.end()) return static_cast<std::uint32_t>(ERROR_FILE_NOT_FOUND);
    value = found->second;
    return static_cast<std::uint32_t>(ERROR_SUCCESS);
  });
}

std::uint32_t registry_set_value(registry_root root, std::string_view sub_key,
                                 std::string_view name, const registry_value& value,
                                 std::uint32_t view) {
  // The name becomes a JSON member name. The JSON library throws on text that is not UTF-8 when it
  // writes, and change_hive catches only std::bad_alloc.
  if (!is_utf8(name)) return ERROR_INVALID_PARAMETER;
  return change_key(root, sub_key, view, [&](registry_key_node& key, bool& changed) {
    const auto found = find_value(key, name);
    if (found == key.values.end()) {
      key.values.emplace_back(std::string(name), value);
      changed = true;
    } else if (found->second != value) {
      // Only the data and type are replaced: the name keeps the case it was first stored with.
      // Setting "PATH" over "Path" leaves "Path". An equal value is not written again.
      found->second = value;
      changed = true;
    }
    return static_cast<std::uint32_t>(ERROR_SUCCESS);
  });
}

std::uint32_t registry_delete_value(registry_root root, std::string_view sub_key,
                                    std::string_view name, std::uint32_t view) {
  return change_key(root, sub_key, view, [&](registry_key_node& key, bool& changed) {
    const auto found = find_value(key, name);
    // Deleting an absent value is an error, not a silent success, and does not write the file.
    if (found == key.values.end()) return static_cast<std::uint32_t>(ERROR_FILE_NOT_FOUND);
    key.values.erase(found);
    changed = true;
    return static_cast<std::uint32_t>(ERROR_SUCCESS);
  });
}

std::uint32_t registry_delete_key(registry_root root, std::string_view sub_key,
                                  std::uint32_t view) {
  return change_hive(root, sub_key, view,
                     [&](registry_key_node& hive, const names& parts, bool& changed) {
                       // An empty path means the root, which has no parent to be removed from.
                       if (parts.empty()) return static_cast<std::uint32_t>(ERROR_ACCESS_DENIED);
                       // The parent is looked up first because the key has to be erased from the
                       // parent's list.
                       registry_key_node* parent =
                           find_key(hive, names(parts.begin(), parts.end() - 1));
                       registry_key_node* key =
                           parent == nullptr ? nullptr : find_child(*parent, parts.back());
                       if (key == nullptr) return static_cast<std::uint32_t>(ERROR_FILE_NOT_FOUND);
                       // A key with subkeys is refused, so a tree must be deleted from its deepest
                       // keys up. Values do not prevent it and go with the key.
                       if (!key->keys.empty()) return static_cast<std::uint32_t>(ERROR_ACCESS_DENIED);
                       // The distance from the first child is the index: a key at data() + 2 is
                       // erased at begin() + 2.
                       parent->keys.erase(parent->keys.begin() + (key - parent->keys.data()));
                       changed = true;
                       return static_cast<std::uint32_t>(ERROR_SUCCESS);
                     });
}

std::uint32_t registry_enum_keys(registry_root root, std::string_view sub_key,
                                 std::vector<std::string>& key_names, std::uint32_t view) {
  key_names.clear();
  return read_key(root, sub_key, view, [&](registry_key_node& key) {
    for (const registry_key_node& child : key.keys) key_names.push_back(child.name);
    // The hive keeps keys in the order they were made; callers get them sorted without regard to
    // ASCII case.
    std::sort(key_names.begin(), key_names.end(), registry_name_less);
    return static_cast<std::uint32_t>(ERROR_SUCCESS);
  });
}

std::uint32_t registry_enum_values(registry_root root, std::string_view sub_key,
                                   std::vector<std::pair<std::string, registry_value>>& values,
                                   std::uint32_t view) {
  values.clear();
  return read_key(root, sub_key, view, [&](registry_key_node& key) {
    // Unlike the key names, values come in their stored order. On failure the list stays empty.
    values = key.values;
    return static_cast<std::uint32_t>(ERROR_SUCCESS);
  });
}

}  // namespace winsys
