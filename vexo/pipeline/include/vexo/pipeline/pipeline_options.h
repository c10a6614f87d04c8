#pragma once
// What a pipeline is made from. Empty fields take the service's defaults: the process-wide
// downloader, the updater storage folder as root (also when the given root does not exist), a
// file storage on that root, a period of 86400 s, the downloader's default transfer settings,
// the download bounds of the service's settings, the bucket's and the CDN's hosts of the
// settings ("bucketHost", "cdnHost") when neither is given and the settings name both.

#include <cstdint>
#include <memory>
#include <optional>

#include <boost/filesystem/path.hpp>

#include "vexo/downloader/download_job.h"
#include "vexo/downloader/downloader.h"
#include "vexo/pipeline/download_bounds.h"
#include "vexo/pipeline/ireporting_handler.h"
#include "vexo/pipeline/pipeline_storage.h"

namespace vexo::pipeline {

class pipeline_impl;

struct pipeline_options {
  downloader::downloader* downloader = nullptr;
  boost::filesystem::path root;
  std::shared_ptr<pipeline_storage> storage;
  std::weak_ptr<ireporting_handler> reporting_handler;
  std::int32_t interval = 0;  // seconds; 0 means 86400
  // The CDN rewrite and the folder of temporary files of every download (empty:
  // downloads_folder()).
  downloader::transfer_settings transfer;
  // The size, time and retry bounds of every download; empty: download_bounds::from_settings().
  std::optional<download_bounds> bounds;

  // A new, not started pipeline; throws what its construction throws.
  std::shared_ptr<pipeline_impl> make_pipeline() const;
};

}  // namespace vexo::pipeline
