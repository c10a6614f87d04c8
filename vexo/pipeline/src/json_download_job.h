#pragma once
// The update check's two downloads into memory: the summary ("update.json") and the details
// ("details.json"). Each hands its body, or its failure, to the pipeline that started it, with
// the generation it was started in. A body is read up to description_size_cap and in the time
// the pipeline's bounds give that size (download_bounds.h). Completions run on the downloader's
// worker.

#include <cstdint>

#include "vexo/pipeline/pipeline_download_job.h"

namespace vexo::pipeline {

class json_download_job : public pipeline_download_job {
 public:
  enum class kind { summary, details };

  json_download_job(pipeline_impl* pipeline, kind which);

  void on_complete(int status) override;

 private:
  const kind kind_;
};

}  // namespace vexo::pipeline
