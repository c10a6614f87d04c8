#pragma once
// The download of one depot file: plain, xz-compressed (kind 1) or a VCDIFF delta against the
// cached older copy (with a previous_depot_source). On success the file is decrypted
// ("id-aes128-GCM": the last 16 bytes are the GCM tag), decompressed or patched, and its SHA-256
// compared with the depot's mac before the pipeline starts the signature check; a failure falls
// over to the next simpler form (delta, then xz, then plain) or reports the error. Its transfer is
// bounded by the size its form can have for the declared size, by the time the pipeline's bounds
// give that size, and by the pipeline's depot retries (download_bounds.h). Completions run
// on the downloader's worker, on_progress also on its progress thread. The job's own lock guards
// its figures and is never held while calling the pipeline.

#include <cstdint>
#include <istream>
#include <memory>
#include <string>

#include "pipeline_impl.h"
#include "vexo/pipeline/pipeline_download_job.h"
#include "vexo/util/rw_lock.h"

namespace vexo::pipeline {

// The text reported for a download that ended with the status.
std::string download_failure_message(int status);

// The older copy a delta applies to: its open cache stream (closed once the delta is applied)
// and its depot record.
struct previous_depot_source {
  std::unique_ptr<std::istream> stream;
  depot older;
};

class depot_download_job : public pipeline_download_job {
 public:
  static constexpr int kind_plain = 0;
  static constexpr int kind_compressed = 1;
  static constexpr const char* encrypted_suite = "id-aes128-GCM";

  // What the pipeline's progress computation reads, taken together.
  struct figures {
    int progress_type = 0;  // Status.ProgressType
    bool downloaded = false;
    int retry_code = 0;
    std::uint32_t retry_seconds_left = 0;
    std::int64_t download_done = 0;
    std::int64_t download_total = 0;
    std::uint64_t processed = 0;
    std::uint64_t expected_output = 0;
  };

  explicit depot_download_job(pipeline_impl* pipeline);
  ~depot_download_job() override;

  void on_progress() override;
  void on_complete(int status) override;
  void on_retry_countdown(int code, int seconds_left) override;

  void set_kind(int kind);
  void set_context(const download_context& context);
  void set_previous_depot_source(std::unique_ptr<previous_depot_source> source);
  // Bounds the transfer by the form and the context's declared size; once those are set, before
  // the job is queued.
  void limit_transfer();
  int kind();
  bool is_differential();
  download_context context();
  figures get_figures();

 private:
  // Each takes the path of the file in hand and returns the file it made, removing its input.
  std::string _decrypt(const std::string& path, const download_context& context);
  std::string _decompress(const std::string& path, const download_context& context);
  std::string _patch_cached_depository(const std::string& path, const download_context& context);
  void _on_output_progress(std::uint64_t amount);
  void _set_unpacking(std::uint64_t expected_output);

  util::rw_lock lock_;
  int kind_ = kind_plain;
  int progress_type_ = 0;
  std::uint64_t processed_ = 0;
  std::uint64_t expected_output_ = 0;
  int retry_code_ = 0;
  std::uint32_t retry_seconds_left_ = 0;
  bool downloaded_ = false;
  download_context context_;
  std::unique_ptr<previous_depot_source> previous_;
};

}  // namespace vexo::pipeline
