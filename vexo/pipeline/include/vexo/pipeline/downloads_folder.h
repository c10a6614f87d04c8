#pragma once
// The service's own folder of download files: "com.vexo.updater.downloads" in the service's
// temporary folder, owner-only, made when missing. Downloads live apart from the shared
// temporary folder so that the start-up sweep of what a killed run left behind can never take
// another program's file of the same name pattern. Any thread.

#include <boost/filesystem/path.hpp>

namespace vexo::pipeline {

// The folder; empty when it cannot be had (downloads then go to the system's temporary folder,
// and nothing there is swept).
boost::filesystem::path downloads_folder();

}  // namespace vexo::pipeline
