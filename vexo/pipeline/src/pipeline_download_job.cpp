/*
 * Ties a download job to the pipeline that made it: construction records the pipeline's generation
 * and takes a live-job holder, and destruction blocks until the count of posted tasks is zero.
 */
#include "vexo/pipeline/pipeline_download_job.h"

#include "pipeline_impl.h"

namespace vexo::pipeline {

pipeline_download_job::pipeline_download_job(pipeline_impl* pipeline, downloader::retry_table retries,
                                             downloader::transfer_settings settings)
    : downloader::download_job(retries, std::move(settings)),
      pipeline_(pipeline),
      generation_(pipeline != nullptr ? pipeline->generation() : 0),
      live_(pipeline != nullptr ? pipeline->live_jobs().make_holder() : nullptr) {}

pipeline_download_job::~pipeline_download_job() { posted_tasks_.wait_for_zero(); }

}  // namespace vexo::pipeline
