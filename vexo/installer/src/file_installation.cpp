// The file step: a manifest entry's files copied from the depot folder to their destination,
// and every file and created folder recorded; library registration of installed files.

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include <boost/filesystem/operations.hpp>

#include "log.h"
#include "vexo/installer/installation_file.h"
#include "vexo/installer/installer.h"
#include "vexo/installer/tags.h"
#include "vexo/util/digest.h"
#include "vexo/util/platform/files.h"
#include "vexo/util/uuid.h"
#include "winsys/library_registration.h"
#include "winsys/machine_root.h"

namespace vexo::installer {

namespace fs = boost::filesystem;

namespace {

// The path as record text: UTF-8, or an error (an item recorded as an empty path would be lost).
std::string record_text(const fs::path& path) {
  const std::string text = path.string();
  if (!is_utf8(text)) throw std::runtime_error("installer: a path is not valid UTF-8: " + text);
  return text;
}

// Inside the root (the root itself counts), by the text: no ".." that climbs out of it.
bool is_within(const fs::path& path, const fs::path& root) {
  const fs::path relative = path.lexically_normal().lexically_relative(root.lexically_normal());
  return !relative.empty() && (relative.begin() == relative.end() || *relative.begin() != "..");
}

// A relative path that stays inside the folder it is taken in.
bool is_contained_relative(const fs::path& path) {
  if (path.empty() || path.has_root_path()) return false;
  return std::none_of(path.begin(), path.end(), [](const fs::path& part) { return part == ".."; });
}

bool is_link(const fs::path& path) {
  boost::system::error_code error;
  return fs::is_symlink(fs::symlink_status(path, error));
}

bool same_content(const fs::path& source, const fs::path& target) {
  boost::system::error_code error;
  if (!fs::is_regular_file(fs::symlink_status(target, error)) || fs::file_size(source, error) != fs::file_size(target, error)) {
    return false;
  }
  const std::string hash = util::sha256_hex_file(target);
  return !hash.empty() && hash == util::sha256_hex_file(source);
}

// Puts a copy of the source (a file, or a link as a link) at the target. A new file is made in
// place (exclusively, so nothing that appeared meanwhile is followed); anything already there is
// replaced in one step by a copy written beside it under a temporary name.
void replace_with_copy(const fs::path& source, const fs::path& target, boost::system::error_code& error) {
  if (!is_link(source) && !fs::exists(fs::symlink_status(target, error)) && !error) {
    fs::copy_file(source, target, error);
    if (!error || error != boost::system::errc::file_exists) {
      if (error) {
        boost::system::error_code ignored;
        fs::remove(target, ignored);
      }
      return;
    }
    error.clear();
  }
  const fs::path temporary = target.parent_path() / ("." + target.filename().string() + "." + util::random_uuid() + ".tmp");
  if (is_link(source)) {
    fs::copy_symlink(source, temporary, error);
  } else if (fs::is_regular_file(source, error)) {
    fs::copy_file(source, temporary, error);
  } else if (!error) {
    error = boost::system::errc::make_error_code(boost::system::errc::not_supported);
  }
  if (!error) fs::rename(temporary, target, error);
  if (error) {
    boost::system::error_code ignored;
    fs::remove(temporary, ignored);
  }
}

// The name of a temporary copy that replace_with_copy makes: "." + file name + "." + UUID + ".tmp".
bool is_temporary_copy_name(const std::string& name) {
  constexpr std::size_t uuid_size = 36;
  const std::string suffix = ".tmp";
  if (name.size() < 2 + 1 + uuid_size + suffix.size() || name[0] != '.' ||
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return false;
  }
  const std::size_t start = name.size() - suffix.size() - uuid_size;
  if (name[start - 1] != '.') return false;
  for (std::size_t i = 0; i < uuid_size; ++i) {
    const char c = name[start + i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// A process killed during a replacement leaves its temporary copy behind, never recorded and so
// never uninstalled: the folder's leftovers go before its first file is installed.
void remove_temporary_copies(const fs::path& folder) {
  boost::system::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const fs::file_type type = it->symlink_status(error).type();
    if (error || (type != fs::regular_file && type != fs::symlink_file)) continue;
    if (!is_temporary_copy_name(it->path().filename().string())) continue;
    boost::system::error_code ignored;
    fs::remove(it->path(), ignored);
    VEXO_INSTALLER_LOG_INFO("Removed a copy left by an earlier install: %s\n", it->path().c_str());
  }
}

// Records the file by its path (an entry of that path is updated); `index` (when given) maps
// the record's paths to their entries and is kept up to date.
void record_file(protocol::installer::Installation& record, std::unordered_map<std::string, int>* index,
                 const fs::path& path, bool register_library) {
  const std::string text = record_text(path);
  protocol::installer::Installation_File* file = nullptr;
  if (index != nullptr) {
    const auto found = index->find(text);
    if (found != index->end()) file = record.mutable_files(found->second);
  } else {
    for (auto& each : *record.mutable_files()) {
      if (each.path() == text) file = &each;
    }
  }
  if (file == nullptr) {
    if (index != nullptr) index->emplace(text, record.files_size());
    file = record.add_files();
    file->set_path(text);
  }
  file->set_sha256(util::sha256_hex_file(path));
  file->set_register_library(register_library);
}

}  // namespace

std::vector<fs::path> installer::_install_file(const protocol::installer::Installer_File& entry,
                                               const fs::path& depot_folder, const tag_map& tags,
                                               const std::vector<std::string>& file_groups, bool& ok) {
  std::vector<fs::path> installed;
  if (entry.source().empty() || entry.destination().empty()) {
    VEXO_INSTALLER_LOG_ERROR("A file has no source and/or install destination\n");
    ok = false;
    return installed;
  }
  if (!is_installable(entry.destination(), tags)) return installed;
  if (!entry.file_group().empty() &&
      std::find(file_groups.begin(), file_groups.end(), entry.file_group()) == file_groups.end()) {
    return installed;
  }

  const fs::path source_relative = winsys::native_path(entry.source());
  if (!is_contained_relative(source_relative)) {
    VEXO_INSTALLER_LOG_ERROR("A file's source leaves its depot: %s\n", entry.source().c_str());
    ok = false;
    return installed;
  }
  // The destination's first tag names the root that it must stay in.
  const std::vector<std::string> destination_tags = tags_in(entry.destination());
  const fs::path destination = expand_tags(entry.destination(), depot_folder.string(), tags);
  const fs::path root = destination_tags.empty() || entry.destination().compare(0, destination_tags[0].size(), destination_tags[0]) != 0
                            ? fs::path()
                            : expand_tags(destination_tags[0], depot_folder.string(), tags);
  if (root.empty() || !root.is_absolute() || !is_within(destination, root)) {
    VEXO_INSTALLER_LOG_ERROR("A file's destination leaves the folder its tag names: %s\n", entry.destination().c_str());
    ok = false;
    return installed;
  }

  // A depot of many files: their entries are found by path at once, and the folders of the
  // previous file are not walked again.
  std::unordered_map<std::string, int> index;
  for (int i = 0; i < installation.files_size(); ++i) index.emplace(installation.files(i).path(), i);
  fs::path walked_folder;
  std::unordered_set<std::string> swept_folders;

  const fs::path source = depot_folder / source_relative;
  const fs::path extension = destination.extension();
  const bool names_file = !extension.empty() && extension != ".app";
  for (const fs::path& listed : util::platform::list_files(source, "")) {
    VEXO_INSTALLER_LOG_INFO("Checking... %s\n", listed.string().c_str());
    boost::system::error_code error;
    if (!is_link(listed) && fs::is_directory(listed, error)) continue;
    VEXO_INSTALLER_LOG_INFO("Installing %s\n", listed.string().c_str());
    const fs::path target = (names_file ? destination : destination / listed.lexically_relative(depot_folder)).lexically_normal();

    VEXO_INSTALLER_LOG_INFO("Creating the directory tree required for: %s\n", target.string().c_str());
    bool through_link = false;
    fs::path prefix;
    // Folders below the root are never links: a link there could lead the copy anywhere.
    for (const fs::path& part : target.parent_path() == walked_folder ? fs::path() : target.parent_path()) {
      prefix /= part;
      const bool below_root = is_within(prefix, root) && prefix.lexically_normal() != root.lexically_normal();
      if (below_root && is_link(prefix)) {
        through_link = true;
        break;
      }
      if (fs::exists(fs::symlink_status(prefix, error))) continue;
      const bool created = fs::create_directory(prefix, error);
      if (error) {
        VEXO_INSTALLER_LOG_WARNING("Directory creation error: %s\n", error.message().c_str());
      } else if (created && !entry.disable_folder_tracking()) {
        _record_folder(prefix);
      }
    }
    const fs::path parent = target.parent_path();
    if (through_link || (parent.lexically_normal() != root.lexically_normal() && is_link(parent))) {
      VEXO_INSTALLER_LOG_ERROR("A file's destination passes through a link: %s\n", target.string().c_str());
      ok = false;
      continue;
    }
    walked_folder = parent;
    if (swept_folders.insert(parent.string()).second) remove_temporary_copies(parent);

    VEXO_INSTALLER_LOG_INFO("Copying %s => %s\n", listed.string().c_str(), target.string().c_str());
    error.clear();
    if (is_link(listed) || !same_content(listed, target)) replace_with_copy(listed, target, error);
    if (error) {
      VEXO_INSTALLER_LOG_ERROR("Copy error %s\n", error.message().c_str());
      ok = false;
      continue;
    }
    if (!is_link(target)) util::platform::chmod(target, util::platform::permission_write);
    record_file(installation, &index, target, entry.register_library());
    installed.push_back(target);
  }
  return installed;
}

void installer::_record_file(const fs::path& path, bool register_library) {
  record_file(installation, nullptr, path, register_library);
}

void installer::_record_folder(const fs::path& path) {
  const std::string text = record_text(path);
  for (const auto& folder : installation.folders()) {
    if (folder.path() == text) return;
  }
  installation.add_folders()->set_path(text);
}

bool installer::_register_library(const fs::path& target) { return _run_regsrv(target, true); }

bool installer::_run_regsrv(const fs::path& library, bool do_register) {
  std::vector<std::string> arguments;
  if (!do_register) arguments.emplace_back("/u");
  arguments.emplace_back("/s");
  arguments.push_back(library.string());
  std::string command_line = "\"regsvr32.exe\"";
  for (std::size_t i = 0; i + 1 < arguments.size(); ++i) command_line += " " + arguments[i];
  command_line += " \"" + library.string() + "\"";
  VEXO_INSTALLER_LOG_INFO("Launching command: '%s'\n", command_line.c_str());
  int exit_code = 0;
  if (!winsys::run_regsvr32(arguments, exit_code)) {
    VEXO_INSTALLER_LOG_ERROR("Failed to register/unregister DLL '%s' - regsvr32 couldn't spawn!\n", library.string().c_str());
    return false;
  }
  VEXO_INSTALLER_LOG_INFO("Waiting for status\n");
  VEXO_INSTALLER_LOG_INFO("regsvr32 status is %d, return code %d\n", 0, exit_code);
  return exit_code == winsys::regsvr32_success;
}

}  // namespace vexo::installer
