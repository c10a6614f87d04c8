/*
 * Reads a depot's manifest from its local folder into a protobuf message. Both depot types go
 * through one template, which checks the depot before load_manifest opens the file. Every failure
 * ends in an empty manifest, so callers cannot tell the causes apart.
 */
#include "vexo/installer/manifest.h"

#include <algorithm>

#include <boost/filesystem/operations.hpp>

#include "log.h"
#include "vexo/util/platform/files.h"
#include "vexo/util/protobuf.h"

namespace vexo::installer {

namespace {

constexpr const char* manifest_name = "manifest.json";

template <typename Depot>
protocol::manifest::Manifest load_present(const Depot& depot) {
  if (depot.state() != protocol::updates::Depot_State_PRESENT) return {};
  const auto& files = depot.files();
  // The entry must match whole: "sub/manifest.json" does not count. A depot that lists no manifest
  // returns here, without the error that load_manifest logs for a missing file.
  if (std::find(files.begin(), files.end(), manifest_name) == files.end()) return {};
  return load_manifest(boost::filesystem::path(depot.local_folder()) / manifest_name);
}

}  // namespace

protocol::manifest::Manifest load_depot_manifest(const protocol::updates::Depot& depot) { return load_present(depot); }

protocol::manifest::Manifest load_depot_manifest(const protocol::updates::Depot_Info& depot) {
  return load_present(depot);
}

protocol::manifest::Manifest load_manifest(const boost::filesystem::path& path) {
  protocol::manifest::Manifest manifest;
  boost::system::error_code error;
  if (!boost::filesystem::exists(path, error)) {
    VEXO_INSTALLER_LOG_ERROR("manifest file does not exist: %s\n", path.string().c_str());
    return manifest;
  }
  const std::string text = util::platform::bin_read(path);
  if (!text.empty()) {
    VEXO_INSTALLER_LOG_DEBUG("contents: %s\n", text.c_str());
    // A failed parse may have filled some fields already; clearing them keeps half a manifest from
    // reaching the caller.
    if (!util::protobuf::proto_from_json_string(text, &manifest, true, false)) manifest.Clear();
  }
  VEXO_INSTALLER_LOG_DEBUG("loaded manifest:\n%s\n", util::protobuf::to_string(manifest, true, true).c_str());
  return manifest;
}

}  // namespace vexo::installer
