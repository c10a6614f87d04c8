#pragma once
// A depot's "manifest.json": the depot's description, its installer section among it. Nothing
// is raised: a depot that is not present, that does not list the file, or whose file is missing
// or not a manifest gives the empty manifest (logged). Stateless: any thread.

#include <boost/filesystem/path.hpp>

#include "vexo/protocol/manifest.pb.h"
#include "vexo/protocol/updates.pb.h"

namespace vexo::installer {

protocol::manifest::Manifest load_depot_manifest(const protocol::updates::Depot& depot);
protocol::manifest::Manifest load_depot_manifest(const protocol::updates::Depot_Info& depot);
protocol::manifest::Manifest load_manifest(const boost::filesystem::path& path);

}  // namespace vexo::installer
