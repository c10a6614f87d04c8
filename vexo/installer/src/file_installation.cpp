// The file step: a manifest entry's files copied from the depot folder to their destination,
// and every file and created folder recorded; library registration of installed files.

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <unordered_map>

#include <boost/filesystem/operations.hpp>

#include "log.h"
#include "vexo/installer/installation_file.h"
#include "vexo/installer/installer.h"
#include "vexo/installer/link_free_folder.h"
#include "vexo/installer/tags.h"
#include "vexo/util/digest.h"
#include "vexo/util/platform/files.h"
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

  // A depot of many files: their entries are found by path at once, and the folder of the
  // previous file is not walked again.
  std::unordered_map<std::string, int> index;
  for (int i = 0; i < installation.files_size(); ++i) index.emplace(installation.files(i).path(), i);
  std::unique_ptr<link_free_folder> folder;
  const link_free_folder::created_callback record_created = [this](const fs::path& created) { _record_folder(created); };
  const link_free_folder::created_callback untracked = [](const fs::path&) {};

  const fs::path source = depot_folder / source_relative;
  // A destination with an extension names the file of a file source; the files of a folder
  // source always keep their own names below it, so none of them lands on another's path.
  boost::system::error_code error;
  const bool folder_source = !is_link(source) && fs::is_directory(source, error);
  const fs::path extension = destination.extension();
  const bool names_file = !folder_source && !extension.empty() && extension != ".app";
  for (const fs::path& listed : util::platform::list_files(source, "")) {
    VEXO_INSTALLER_LOG_INFO("Checking... %s\n", listed.string().c_str());
    if (!is_link(listed) && fs::is_directory(listed, error)) continue;
    VEXO_INSTALLER_LOG_INFO("Installing %s\n", listed.string().c_str());
    const fs::path target = (names_file ? destination : destination / listed.lexically_relative(depot_folder)).lexically_normal();

    VEXO_INSTALLER_LOG_INFO("Creating the directory tree required for: %s\n", target.string().c_str());
    if (!folder || folder->path() != target.parent_path()) {
      // No folder on the way is a link: a link there could lead the copy anywhere.
      bool failed_creation = false;
      folder = std::make_unique<link_free_folder>(
          target.parent_path(), entry.disable_folder_tracking() ? untracked : record_created, error, failed_creation);
      if (!folder->is_open()) {
        if (failed_creation) {
          VEXO_INSTALLER_LOG_WARNING("Directory creation error: %s\n", error.message().c_str());
        } else if (error == boost::system::errc::too_many_symbolic_link_levels) {
          VEXO_INSTALLER_LOG_ERROR("A file's destination passes through a link: %s\n", target.string().c_str());
        }
        VEXO_INSTALLER_LOG_ERROR("Copy error %s\n", error.message().c_str());
        folder.reset();
        ok = false;
        continue;
      }
      folder->remove_temporary_copies();
    }

    VEXO_INSTALLER_LOG_INFO("Copying %s => %s\n", listed.string().c_str(), target.string().c_str());
    const std::string name = target.filename().string();
    error.clear();
    if (is_link(listed) || !folder->holds_same_file(listed, name)) folder->replace_with_copy(listed, name, error);
    if (error) {
      VEXO_INSTALLER_LOG_ERROR("Copy error %s\n", error.message().c_str());
      ok = false;
      continue;
    }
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
