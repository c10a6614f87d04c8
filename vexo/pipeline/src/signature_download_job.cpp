/*
 * Turns the end of a signature download into one of three calls on the pipeline: download failed,
 * depot verified or signature rejected. The key is asked for only after a successful download, and
 * a job that no longer counts ends there without a report. Checking needs the depot file still at
 * the context's temporary path.
 */
#include "signature_download_job.h"

#include <boost/filesystem/operations.hpp>

#include "depot_download_job.h"
#include "log.h"
#include "vexo/downloader/download_status.h"
#include "vexo/pipeline/depot_verifier_rsa.h"
#include "vexo/pipeline/signature_file.h"

namespace vexo::pipeline {

signature_download_job::signature_download_job(pipeline_impl* pipeline, download_context context,
                                               std::shared_ptr<depot_download_job> depot_job)
    : pipeline_download_job(pipeline, json_retry_table, pipeline->transfer()),
      context_(std::move(context)),
      depot_job_(std::move(depot_job)) {
  set_limits(pipeline->bounds().limits_for(signature_size_cap));
}

signature_download_job::~signature_download_job() {
  if (depot_job_) return;
  boost::system::error_code ignored;
  boost::filesystem::remove(context_.downloaded_temp_file_path(), ignored);
}

void signature_download_job::on_complete(int status) {
  // Holds a reference across the calls below, since the pipeline takes the job off its list while
  // handling them.
  auto self = std::static_pointer_cast<signature_download_job>(shared_from_this());
  if (status != downloader::download_status::ok) {
    pipeline()->on_signature_download_failure(self, status);
    return;
  }
  bool current = false;
  const std::string key = pipeline()->signature_key_for(generation(), context_, current);
  if (!current) return;
  if (_verify(get_body(), key)) {
    pipeline()->on_depot_verified(self, context_);
  } else {
    pipeline()->on_signature_rejected(self);
  }
}

// One matching signature is enough. A missing or unusable key, or text that cannot be parsed,
// counts as not verified.
bool signature_download_job::_verify(const std::string& text, const std::string& key) {
  util::depot_verifier_rsa verifier;
  if (key.empty() || !verifier.set_public_key(key)) return false;
  try {
    // The whole list is decoded before the first check, so an exception from a later entry also
    // discards the earlier ones.
    for (const std::string& signature : read_signature_file(text)) {
      if (verifier.verify_depot(context_.downloaded_temp_file_path(), signature)) return true;
    }
  } catch (const std::exception& error) {
    VEXO_PIPELINE_LOG_WARNING("Failed to parse the signature file - '%s': %s\n", text.c_str(), error.what());
  }
  return false;
}

}  // namespace vexo::pipeline
