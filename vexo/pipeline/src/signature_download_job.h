#pragma once
// The download of a depot's detached signature ("<url>.sig") into memory and its check: a depot
// file whose signature verifies with the key of its build is handed on to be unpacked; one whose
// signature never verifies goes back to the pipeline as rejected. Holds the depot job that made
// the file (and with it the file) until it is done; a file copied from the cache, which no depot
// job owns, is removed with this job. The signature file is read up to signature_size_cap and in
// the time the pipeline's bounds give that size (download_bounds.h). Completions run on the
// downloader's worker.

#include <memory>

#include "pipeline_impl.h"
#include "vexo/pipeline/pipeline_download_job.h"

namespace vexo::pipeline {

class signature_download_job : public pipeline_download_job {
 public:
  signature_download_job(pipeline_impl* pipeline, download_context context,
                         std::shared_ptr<depot_download_job> depot_job);
  ~signature_download_job() override;

  void on_complete(int status) override;

  const download_context& context() const { return context_; }
  const std::shared_ptr<depot_download_job>& depot_job() const { return depot_job_; }

 private:
  // True when a signature of the text verified the file.
  bool _verify(const std::string& text, const std::string& key);

  const download_context context_;
  const std::shared_ptr<depot_download_job> depot_job_;
};

}  // namespace vexo::pipeline
