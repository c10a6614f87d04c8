#pragma once
// What a service killed on its update road leaves behind, found by the exact name patterns that
// made it and removed: in the downloads' own folder the download files and the files decoded
// from them (regular files of this process's user; a bare download name only with the mode 0600
// it was made with; never in the shared temporary folder, where other programs make such names), in the storage root the temporary copies of the pipeline's state files, in its
// cache those of cache entries, and in each build's depots folder the unpacking staging folders.
// Links are neither followed nor removed, and nothing else is touched. Only for the service's
// start-up, before any pipeline works: a working pipeline has files of these names in use.
// Stateless: any thread.

#include <boost/filesystem/path.hpp>

namespace vexo::pipeline {

// temp_folder: the downloads' folder as the transfer settings give it (empty: downloads_folder()). The number of files and folders removed; each is logged.
int remove_leftovers(const boost::filesystem::path& storage_root, const boost::filesystem::path& temp_folder);

}  // namespace vexo::pipeline
