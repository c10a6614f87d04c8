#include "vexo/pipeline/capsule_unpacker.h"

#include <algorithm>
#include <cerrno>
#include <set>

#include <boost/filesystem/operations.hpp>

#include "log.h"
#include "vexo/pipeline/tarnel_capsule.h"
#include "vexo/util/binary_output_stream.h"
#include "winsys/file_modes.h"

namespace vexo::pipeline {

namespace fs = boost::filesystem;

namespace {

const std::uint32_t piece_size = 8388608;

// The components of a "/"-separated path; empty ones (from "a//b") are dropped.
std::vector<std::string> components(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('/', start), text.size());
    if (end > start) parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

}  // namespace

void make_unpacked_folder(const fs::path& folder) {
  if (!winsys::make_folders(folder.string(), 0755)) {
    const int error = errno;
    throw fs::filesystem_error("cannot make the folder", folder,
                               boost::system::error_code(error, boost::system::generic_category()));
  }
}

bool is_safe_entry_name(const std::string& name) {
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string::npos) return false;
  const auto parts = components(name);
  return !parts.empty() && std::none_of(parts.begin(), parts.end(), [](const std::string& part) {
    return part == ".." || part == ".";
  });
}

bool is_safe_link(const std::string& name, const std::string& target) {
  if (!is_safe_entry_name(name) || target.empty() || target.front() == '/' ||
      target.find('\0') != std::string::npos) {
    return false;
  }
  // The link's folder, then each step of the target; never above the unpacking folder.
  auto parts = components(name);
  std::int64_t depth = static_cast<std::int64_t>(parts.size()) - 1;
  for (const std::string& part : components(target)) {
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (part != ".") {
      ++depth;
    }
  }
  return true;
}

std::vector<std::string> unpack_capsule(const fs::path& capsule_path, const fs::path& folder) {
  tarnel_capsule capsule(capsule_path);
  capsule.open();
  capsule.read_magic();
  capsule.read_header();
  std::vector<std::string> names;
  // Each path once: a later entry of the same path would silently replace an earlier one.
  std::set<std::vector<std::string>> paths;
  for (const auto& entry : capsule.files()) {
    VEXO_PIPELINE_LOG_DEBUG("Unpacking '%s'\n", entry.name.c_str());
    if (!is_safe_entry_name(entry.name)) throw capsule_exception("Refused capsule entry name '" + entry.name + "'");
    if (!paths.insert(components(entry.name)).second) {
      throw capsule_exception("Refused capsule entry name '" + entry.name + "': the capsule names that path twice");
    }
    names.push_back(entry.name);
    const fs::path target = folder / entry.name;
    make_unpacked_folder(target.parent_path());
    std::uint32_t remaining = capsule.read_size();
    if (!entry.link.empty()) {
      if (!is_safe_link(entry.name, entry.link)) {
        throw capsule_exception("Refused capsule link '" + entry.name + "' to '" + entry.link + "'");
      }
      VEXO_PIPELINE_LOG_WARNING("No symbolic link support on Windows for '%s'\n", entry.name.c_str());
      continue;
    }
    util::binary_output_stream output(target);
    output.open();
    while (remaining > 0) {
      const std::uint32_t piece = std::min(remaining, piece_size);
      const std::vector<std::uint8_t> bytes = capsule.read_at_least(piece);
      output.write(bytes.data(), bytes.size());
      remaining -= piece;
    }
    output.close();
    // A program of the depot (the next build's installer, say) must stay startable here, where
    // only files with execute bits run; nothing else of the capsule's mode is taken.
    const auto execute = static_cast<fs::perms>(entry.mode & 0111);
    if (execute != fs::no_perms) fs::permissions(target, execute | fs::add_perms);
  }
  capsule.close();
  return names;
}

}  // namespace vexo::pipeline
