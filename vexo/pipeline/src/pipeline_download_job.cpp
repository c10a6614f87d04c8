#include "vexo/pipeline/pipeline_download_job.h"

namespace vexo::pipeline {

pipeline_download_job::pipeline_download_job(pipeline_impl* pipeline, downloader::retry_table retries,
                                             downloader::transfer_settings settings)
    : downloader::download_job(retries, std::move(settings)), pipeline_(pipeline) {}

pipeline_download_job::~pipeline_download_job() { posted_tasks_.wait_for_zero(); }

}  // namespace vexo::pipeline
