/*
 * Turns a finished transfer into a checked depot file while publishing figures for the pipeline's
 * progress. The setters come first, then limit_transfer, which reads what they stored. When the
 * transfer ends, on_complete passes a file path through the steps the depot needs; each step
 * writes a new file, and its path becomes the job's temp path before the next step starts. An
 * exception from a step or from the digest check ends up in the one handler of on_complete, which
 * reports the depot as failed.
 */
#include "depot_download_job.h"

#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>

#include <unistd.h>

#include <algorithm>

#include "log.h"
#include "ostrel/util/StringUtils.h"
#include "vexo/downloader/download_status.h"
#include "vexo/downloader/temp_file.h"
#include "vexo/pipeline/aes_gcm_decryptor.h"
#include "vexo/pipeline/error_codes.h"
#include "vexo/pipeline/hex_decode.h"
#include "vexo/pipeline/xdelta_patcher.h"
#include "vexo/pipeline/xz_decompress.h"
#include "vexo/util/binary_input_stream.h"
#include "vexo/util/binary_output_stream.h"
#include "vexo/util/digest.h"
#include "vexo/util/protobuf.h"
#include "vexo/util/rw_lock_guard.h"

namespace vexo::pipeline {

namespace fs = boost::filesystem;
using vexo::protocol::updates::Depot;
using vexo::protocol::updates::Status;

namespace {

// Unpacking progress is passed on only after more than 1 MiB of new output, so small writes do not
// each cause a pipeline update.
const std::uint64_t progress_step = 1048576;
const std::size_t tag_size = 16;

// Uses the error_code form, so a failed removal is only logged: it neither spoils a finished step
// nor replaces the exception being handled in a catch block. The text in what serves the log
// alone.
void remove_file(const fs::path& path, const char* what) {
  boost::system::error_code error;
  fs::remove(path, error);
  if (error) {
    VEXO_PIPELINE_LOG_WARNING("Failed to remove %s local file %s. Error code: %d Error message: %s\n", what,
                              path.c_str(), error.value(), error.message().c_str());
  }
}

// Takes the context by value, so the key is masked in a copy and the caller's key stays usable. An
// empty key is left empty, which lets the log show that there was none.
std::string printable(download_context context) {
  if (!context.key().empty()) context.set_key("****");
  return util::protobuf::to_string(context, true, false);
}

}  // namespace

// Only the retry table and the transfer settings are fixed here. The size and time limits depend
// on the form and the context, so they wait for limit_transfer.
depot_download_job::depot_download_job(pipeline_impl* pipeline)
    : pipeline_download_job(pipeline, depot_retry_table(pipeline->bounds().depot_retries), pipeline->transfer()) {}

depot_download_job::~depot_download_job() = default;

void depot_download_job::set_kind(int kind) {
  util::writer_lock_guard guard(lock_);
  kind_ = kind;
}

void depot_download_job::set_context(const download_context& context) {
  util::writer_lock_guard guard(lock_);
  context_ = context;
}

// Takes ownership. A non-null source is what makes the job differential, whatever its kind says.
void depot_download_job::set_previous_depot_source(std::unique_ptr<previous_depot_source> source) {
  util::writer_lock_guard guard(lock_);
  previous_ = std::move(source);
}

// The delta form is tested first and wins over the kind, in the same order as on_complete. For a
// declared size of 1000000, an encrypted xz depot may transfer 1000000 + 15625 + 65536 + 16 =
// 1081177 bytes.
void depot_download_job::limit_transfer() {
  const download_context context = this->context();
  const depot_form form = is_differential()              ? depot_form::delta
                          : kind() == kind_compressed ? depot_form::xz
                                                      : depot_form::plain;
  set_limits(pipeline()->bounds().depot_limits(form, context.size(), context.cipher_suite() == encrypted_suite));
}

int depot_download_job::kind() {
  util::reader_lock_guard guard(lock_);
  return kind_;
}

bool depot_download_job::is_differential() {
  util::reader_lock_guard guard(lock_);
  return previous_ != nullptr;
}

download_context depot_download_job::context() {
  util::reader_lock_guard guard(lock_);
  return context_;
}

// The transfer's counters are fetched before lock_ is taken; the other fields are copied under one
// reader lock, so processed and expected_output belong to the same step.
depot_download_job::figures depot_download_job::get_figures() {
  figures result;
  get_progress(result.download_done, result.download_total);
  util::reader_lock_guard guard(lock_);
  result.progress_type = progress_type_;
  result.downloaded = downloaded_;
  result.retry_code = retry_code_;
  result.retry_seconds_left = retry_seconds_left_;
  result.processed = processed_;
  result.expected_output = expected_output_;
  return result;
}

// Bytes are arriving again, so a retry is no longer pending. The seconds keep their last value and
// mean something only beside a non-zero code.
void depot_download_job::on_progress() {
  {
    util::writer_lock_guard guard(lock_);
    retry_code_ = 0;
  }
  pipeline()->update_progress();
}

void depot_download_job::on_retry_countdown(int code, int seconds_left) {
  {
    util::writer_lock_guard guard(lock_);
    retry_code_ = code;
    // A negative count becomes 0; cast directly, -1 would show as 4294967295 seconds.
    retry_seconds_left_ = static_cast<std::uint32_t>(seconds_left > 0 ? seconds_left : 0);
  }
  pipeline()->update_progress();
}

void depot_download_job::on_complete(int status) {
  // Keeps the job alive to the end of this method, even if the pipeline drops its own reference in
  // one of the calls below. The job must therefore be owned by a shared_ptr.
  auto self = std::static_pointer_cast<depot_download_job>(shared_from_this());
  download_context context = this->context();
  std::string path = get_temp_path().string();
  VEXO_PIPELINE_LOG_DEBUG("Finished downloading depot '%s' of build_id '%s' with status %d to file '%s'.\n",
                          context.depot_name().c_str(), context.build_id().c_str(), status, path.c_str());
  if (status != downloader::download_status::ok) {
    // Lack of space changes only the log text; the pipeline gets the same status and message
    // either way.
    if (refused_for_space()) {
      VEXO_PIPELINE_LOG_ERROR("Failed to download '%s' with code %d: the free space is too short.\n",
                              context.depot_name().c_str(), status);
    } else {
      VEXO_PIPELINE_LOG_ERROR("Failed to download '%s' with code %d.\n", context.depot_name().c_str(), status);
    }
    pipeline()->on_depot_failed(self, Depot::DOWNLOADING, false, status, download_failure_message(status));
    return;
  }
  {
    util::writer_lock_guard guard(lock_);
    downloaded_ = true;
  }
  // When the pipeline refuses the change of state, the job is removed without processing the file
  // and without reporting a failure.
  if (!pipeline()->set_depot_state(generation(), context, Depot::DOWNLOADING, Depot::DOWNLOADED)) {
    pipeline()->remove_job(self);
    return;
  }
  VEXO_PIPELINE_LOG_DEVELOPMENT("OnComplete: Depot %s -> Update pipeline\n", context.depot_name().c_str());
  pipeline()->update_progress();
  try {
    // Decryption comes first because the cipher covers the bytes as transferred, that is, the xz
    // data or the delta itself.
    if (context.cipher_suite() == encrypted_suite) {
      VEXO_PIPELINE_LOG_DEVELOPMENT("OnComplete: Depot %s -> Decrypt\n", context.depot_name().c_str());
      path = _decrypt(path, context);
      set_temp_path(path);
    }
    // Patching and decompression exclude each other: a delta yields the full depot and is not run
    // through xz afterwards.
    if (is_differential()) {
      VEXO_PIPELINE_LOG_DEVELOPMENT("OnComplete: Depot %s -> Handle differential download\n",
                                    context.depot_name().c_str());
      path = _patch_cached_depository(path, context);
      set_temp_path(path);
    } else if (kind() == kind_compressed) {
      VEXO_PIPELINE_LOG_DEVELOPMENT("OnComplete: Depot %s -> Decompressing\n", context.depot_name().c_str());
      path = _decompress(path, context);
      set_temp_path(path);
    }
    const std::string digest = util::sha256_hex_file(path);
    VEXO_PIPELINE_LOG_DEVELOPMENT("OnComplete: Depot(%s) Digest: %s and Mac: %s\nContext: %s\n", path.c_str(),
                                  digest.c_str(), context.mac().c_str(), printable(context).c_str());
    // Comparing decoded bytes makes the case of the hex digits irrelevant. An empty digest is
    // refused first, as it would decode to the same empty bytes as an empty mac. A malformed mac
    // makes hex_decode throw, which also fails the depot.
    if (digest.empty() || hex_decode(digest) != hex_decode(context.mac())) {
      if (auto reporter = pipeline()->_get_reporting_handler()) {
        reporter->info_event("depot_download_job", "SHA of downloaded depot does not match the MAC (Depot: %s)",
                             context.depot_name().c_str());
      }
      throw std::runtime_error("SHA of the depot doesn't match mac");
    }
    VEXO_PIPELINE_LOG_DEVELOPMENT("OnComplete: Depot %s -> Check signature\n", context.depot_name().c_str());
    // The path goes into the local copy of the context, which is handed to the pipeline; the job's
    // own context_ stays as it was set.
    context.set_downloaded_temp_file_path(path);
    pipeline()->on_depot_content_checked(self, context);
  } catch (const std::exception& error) {
    VEXO_PIPELINE_LOG_ERROR("Depot onComplete: Depot %s (%s)\n", context.depot_name().c_str(), error.what());
    // The state given is DOWNLOADED, since the change above has already happened; a failed
    // transfer reports DOWNLOADING.
    pipeline()->on_depot_failed(self, Depot::DOWNLOADED, true, error_code::depot_unusable,
                                "Failed to process depot " + context.depot_name() + ": " + error.what());
  }
}

// Splits off the tag, then decrypts the rest in chunks. A file of 1000 bytes has its tag at offset
// 984 and 984 bytes of ciphertext; one of exactly 16 bytes has no ciphertext, and the loop is
// skipped.
std::string depot_download_job::_decrypt(const std::string& path, const download_context& context) {
  // The encrypted file is the ciphertext followed by its 16-byte GCM tag, which is checked
  // before anything decrypted is used.
  const std::string output = fs::path(path).replace_extension("decrypted").string();
  try {
    fs::ifstream input(path, std::ios::binary);
    const std::uint64_t size = fs::file_size(path);
    if (!input || size < tag_size) throw std::runtime_error("the encrypted depot has no tag");
    std::string tag(tag_size, '\0');
    input.seekg(static_cast<std::streamoff>(size - tag_size));
    input.read(&tag[0], static_cast<std::streamsize>(tag_size));
    // The tag was read from the end, so go back to the start of the ciphertext.
    input.seekg(0);
    aes_gcm_decryptor decryptor;
    decryptor.init(context.key(), context.iv(), ostrel::util::HexEncodeBuffer(tag));
    util::binary_output_stream decrypted(output);
    decrypted.open();
    std::string chunk(util::binary_input_stream::chunk_size, '\0');
    for (std::uint64_t remaining = size - tag_size; remaining > 0;) {
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, chunk.size()));
      if (!input.read(&chunk[0], static_cast<std::streamsize>(take))) {
        throw std::runtime_error("Failed to read the encrypted depot");
      }
      // The last piece is usually shorter than the buffer; substr keeps bytes of the previous
      // chunk out of the decryption.
      decrypted.write(decryptor.update(chunk.substr(0, take)));
      remaining -= take;
    }
    // GCM can judge the tag only after the last ciphertext byte, when the output is already on
    // disk. The path is therefore returned only after this call, and a throw removes the output
    // below.
    decrypted.write(decryptor.finish());
    decrypted.close();
  } catch (const std::exception& error) {
    VEXO_PIPELINE_LOG_ERROR("Failed to decrypt depot: %s!\n", error.what());
    remove_file(output, "encrypted");
    throw;
  }
  remove_file(path, "encrypted");
  return output;
}

// Starts a new count for the unpacking step. It must run before the step's first callback, which
// compares against processed_.
void depot_download_job::_set_unpacking(std::uint64_t expected_output) {
  util::writer_lock_guard guard(lock_);
  expected_output_ = expected_output;
  processed_ = 0;
  progress_type_ = Status::UNCOMPRESS;
}

void depot_download_job::_on_output_progress(std::uint64_t amount) {
  {
    util::writer_lock_guard guard(lock_);
    // With processed_ at 0, an amount of 1048576 is held back and 1048577 is published. The last
    // stretch of output may thus go unreported.
    if (amount <= processed_ + progress_step) return;
    processed_ = amount;
  }
  pipeline()->update_progress();
}

std::string depot_download_job::_decompress(const std::string& path, const download_context& context) {
  const std::string output = fs::path(path).replace_extension("decompressed").string();
  // The declared size serves both as the total for progress and as the size argument of the
  // decompressor.
  _set_unpacking(context.size());
  try {
    xz_decompress(path, output, [this](std::uint64_t amount) { _on_output_progress(amount); }, context.size());
  } catch (const xz_exception& error) {
    VEXO_PIPELINE_LOG_ERROR("Exception during XZ decompression: %s\n", error.what());
    if (auto reporter = pipeline()->_get_reporting_handler()) {
      reporter->info_event("depot_download_job", "Failed to decompress depot at path %s with error: %s", path.c_str(),
                           error.what());
    }
    remove_file(output, "compressed");
    throw;
  }
  remove_file(path, "compressed");
  return output;
}

// Applies the delta at path to the cached older depot. Call it only when is_differential() holds,
// since previous_ is dereferenced. The output gets a fresh temporary name instead of one derived
// from the delta's.
std::string depot_download_job::_patch_cached_depository(const std::string& path, const download_context& context) {
  VEXO_PIPELINE_LOG_DEBUG("Unpacking differential download\n");
  fs::path output;
  const int file = downloader::create_temp_file(pipeline()->transfer().temp_folder, output);
  if (file < 0) throw xdelta_exception("No temporary file for the patched depot");
  ::close(file);
  _set_unpacking(context.size());
  try {
    fs::ifstream delta(path, std::ios::binary);
    fs::ofstream patched(output, std::ios::binary | std::ios::trunc);
    if (!delta || !patched) throw xdelta_exception("Failed to open the delta or its output");
    // The older copy is closed with this step, not with the job, which stays through the
    // signature check: the cache's prune when the build becomes ready waits for open streams.
    std::unique_ptr<std::istream> source;
    {
      util::writer_lock_guard guard(lock_);
      // Only the stream is moved out. previous_ itself stays non-null, so is_differential() keeps
      // its answer after the patch.
      source = std::move(previous_->stream);
    }
    if (!source) throw xdelta_exception("The cached older depot is not open");
    xdelta_patcher().patch(*source, delta, patched, [this](std::uint64_t amount) { _on_output_progress(amount); },
                           context.size());
    // Closing flushes the buffer, so a write error such as a full disk may show only now; the
    // stream is tested after it for that reason.
    patched.close();
    if (!patched) throw xdelta_exception("Failed to write the patched depot");
  } catch (const std::exception& error) {
    VEXO_PIPELINE_LOG_ERROR("Exception during XDelta3 patching: %s\n", error.what());
    boost::system::error_code ignored;
    fs::remove(output, ignored);
    throw;
  }
  fs::remove(path);
  return output.string();
}

}  // namespace vexo::pipeline
