/*
 * Builds a pipeline from a set of options, filling each gap with a default before anything is
 * constructed. The root is settled first because the default storage is created on it, and the
 * finished pipeline gets the same root. Storage, downloader and transfer settings given by the
 * caller are used as they are, apart from gaps in the transfer settings.
 */
#include "vexo/pipeline/pipeline_options.h"

#include <boost/filesystem/operations.hpp>

#include "pipeline_impl.h"
#include "vexo/configuration/paths.h"
#include "vexo/downloader/downloader_impl.h"
#include "vexo/pipeline/downloads_folder.h"
#include "vexo/pipeline/environment.h"
#include "vexo/pipeline/pipeline_file_storage.h"

namespace vexo::pipeline {

namespace fs = boost::filesystem;

std::shared_ptr<pipeline_impl> pipeline_options::make_pipeline() const {
  downloader::downloader* chosen_downloader =
      downloader != nullptr ? downloader : &downloader::downloader_impl::instance();
  boost::system::error_code error;
  // The link itself is examined, not its target, so a dangling link counts as an existing root. An
  // empty, absent or unreadable root gives way to the updater's storage directory.
  const fs::path chosen_root = !root.empty() && fs::symlink_status(root, error).type() != fs::status_error &&
                                       fs::symlink_status(root, error).type() != fs::file_not_found
                                   ? root
                                   : configuration::paths::updater_storage_directory();
  std::shared_ptr<pipeline_storage> chosen_storage = storage;
  if (!chosen_storage) {
    channel defaults;
    defaults.set_pipeline_host(environment::default_pipeline_host());
    defaults.set_name(environment::default_channel_name());
    defaults.set_password(environment::default_channel_password());
    chosen_storage = std::make_shared<pipeline_file_storage>(chosen_root, defaults);
  }
  // Works on a copy, since this method is const and the options may be used again.
  downloader::transfer_settings chosen_transfer = transfer;
  if (chosen_transfer.temp_folder.empty()) chosen_transfer.temp_folder = downloads_folder();
  // A rewrite needs both hosts: a bucket's host replaced by nothing would break every URL.
  if (chosen_transfer.bucket_host.empty() && chosen_transfer.cdn_host.empty() && !environment::bucket_host().empty() &&
      !environment::cdn_host().empty()) {
    chosen_transfer.bucket_host = environment::bucket_host();
    chosen_transfer.cdn_host = environment::cdn_host();
  }
  // An interval of 0 becomes 86400, while 3600 passes unchanged. The settings are read for bounds
  // only when the options carry none.
  return std::make_shared<pipeline_impl>(chosen_storage, chosen_root, chosen_downloader, reporting_handler,
                                         interval == 0 ? 86400 : interval, chosen_transfer,
                                         bounds ? *bounds : download_bounds::from_settings());
}

}  // namespace vexo::pipeline
