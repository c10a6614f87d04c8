/*
 * Routes a finished description download by its kind, to on_update_summary or process_long_json;
 * any status but ok becomes the pipeline's error instead, and the body is not read.
 */
#include "json_download_job.h"

#include "pipeline_impl.h"
#include "vexo/downloader/download_status.h"

namespace vexo::pipeline {

json_download_job::json_download_job(pipeline_impl* pipeline, kind which)
    : pipeline_download_job(pipeline, json_retry_table, pipeline->transfer()), kind_(which) {
  // The fixed cap stands in for a declared size, so it also sets the time: the allowance plus the
  // cap divided by the floor rate, up to the ceiling.
  set_limits(pipeline->bounds().limits_for(description_size_cap));
}

void json_download_job::on_complete(int status) {
  if (status != downloader::download_status::ok) {
    pipeline()->set_error(generation(), status,
                          kind_ == kind::summary ? "Failed to download update summary!"
                                                 : "Failed to download update details!");
    return;
  }
  if (kind_ == kind::summary) {
    pipeline()->on_update_summary(generation(), get_body());
  } else {
    pipeline()->process_long_json(generation(), get_body());
  }
}

}  // namespace vexo::pipeline
