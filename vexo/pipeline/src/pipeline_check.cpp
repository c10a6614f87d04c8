// The update check of pipeline_impl: the summary, then for a build other than CURRENT the
// details, which become the NEXT depository.

#include "json_download_job.h"
#include "log.h"
#include "pipeline_impl.h"
#include "vexo/pipeline/version_compare.h"
#include "vexo/pipeline/aes_gcm_decryptor.h"
#include "vexo/pipeline/environment.h"
#include "vexo/pipeline/update_description.h"
#include "vexo/util/digest.h"
#include "vexo/util/feature_flags/feature_keys.h"
#include "vexo/util/feature_flags/features.h"
#include "vexo/util/platform/system.h"
#include "vexo/util/protobuf.h"
#include "vexo/util/rw_lock_guard.h"
#include "vexo/util/string_format.h"

namespace vexo::pipeline {

namespace {

using vexo::protocol::updates::Depot;
using vexo::protocol::updates::Status;

// The text from which the IV of encrypted descriptions is derived; the update host uses the same.
const char description_iv_text[] = "keldaivs";

std::string already_installed(const std::string& build_id, const std::string& channel_name) {
  return util::string_format("The build (%s) offered on this channel (%s) is already installed.", build_id.c_str(),
                             channel_name.c_str());
}

// Works on a copy so that the depot key stays out of the log while the depot itself is unchanged;
// an empty key stays empty, which shows that none was given.
std::string printable(const depot& value) {
  depot masked = value;
  if (!masked.key().empty()) masked.set_key("****");
  return util::protobuf::to_string(masked, true, false);
}

}  // namespace

bool pipeline_impl::_os_supported() {
  if (!util::feature_flags::features::instance()->is_enabled(util::feature_flags::drop_unsupported_os, true)) {
    return true;
  }
  // Bit 0 of the comparison with 10.0 decides: clear means supported. With the feature flag off,
  // the version is not looked at.
  return (compare_versions(util::platform::get_os_version(), "10.0") & 1) == 0;
}

bool pipeline_impl::is_os_supported() { return _os_supported(); }

bool pipeline_impl::check_now() {
  util::writer_lock_guard guard(*this);
  return _check_for_updates();
}

std::string pipeline_impl::_channel_url() {
  const channel configured = storage_->get_channel_configuration();
  // The configured host must come without a trailing slash, since the fixed path starts with one.
  // The channel name ends the path, and _start_json_download appends the file name to it.
  return configured.pipeline_host() + "/pipeline/v1/update/" + environment::pipeline_product_id() + "/" +
         util::platform::platform_name() + "/" + configured.name();
}

// Expects the writer lock. The result says whether a check was started, not whether an update
// exists; the answer arrives later through on_update_summary.
bool pipeline_impl::_check_for_updates() {
  if (!_os_supported()) {
    _set_status(Status::UNSUPPORTED_OS_ERROR, std::string());
    return false;
  }
  const status_state state = status_.state();
  // A check may begin from these three resting states. A check, download or unpacking in progress
  // makes the call return false and leaves its status alone.
  if (state != Status::NO_UPDATES && state != Status::UPDATE_AVAILABLE && state != Status::UPDATE_READY) {
    return false;
  }
  // Set before the download starts, because _on_next_build_id and _on_next_depository discard
  // answers that find any other state.
  _set_status(Status::CHECKING_FOR_UPDATES, std::string());
  _start_json_download(false);
  return true;
}

void pipeline_impl::_start_json_download(bool details) {
  auto job = std::make_shared<json_download_job>(
      this, details ? json_download_job::kind::details : json_download_job::kind::summary);
  job->set_url(_channel_url() + (details ? "/details.json" : "/update.json"));
  _track(job);
  downloader_->download_to_memory(job);
}

// Plain JSON is tried first, and a parse error alone leads to decryption. If decryption or the
// second parse throws, the exception reaches the caller, which turns it into 601 for a summary or
// 701 for details.
nlohmann::json pipeline_impl::_read_description(const std::string& body) {
  try {
    return parse_description(body);
  } catch (const nlohmann::json::parse_error&) {
    // Not JSON: the whole body is the AES-128-GCM ciphertext of it, without tag.
  }
  const std::string password = storage_->get_channel_configuration().password();
  aes_gcm_decryptor decryptor;
  // Both values are hex text: 32 digits give the 16 bytes of an AES-128 key, and 24 digits give a
  // 12-byte IV, the usual length for GCM.
  decryptor.init(util::sha256_hex(password).substr(0, 32), util::sha256_hex(description_iv_text).substr(0, 24),
                 std::string());
  return parse_description(decryptor.update(body));
}

// Checks presence, not content, and serves both the summary and the details. The reporter may be
// gone, so the event is sent if there is one, while the log line is written either way.
bool pipeline_impl::_validate_short_json(const nlohmann::json& value) {
  if (!has_description_key(value, "buildId")) {
    VEXO_PIPELINE_LOG_ERROR("Updater JSON does not have field '%s'!\n", "buildId");
    if (auto reporter = _reporter()) {
      reporter->error_event("depot_download_job", "Failed to validate short json -> missing field: %s", "buildId");
    }
    return false;
  }
  if (!has_description_key(value, "version")) {
    VEXO_PIPELINE_LOG_ERROR("Updater JSON faile to find version '%s'!\n", "version");
    if (auto reporter = _reporter()) {
      reporter->error_event("depot_download_job", "Failed to validate short json -> missing version: %s", "version");
    }
    return false;
  }
  return true;
}

void pipeline_impl::on_update_summary(std::uint64_t generation, const std::string& body) {
  // Parsing runs without the lock; only the answer's effect takes it.
  int code = 0;
  std::string message;
  std::string build_id;
  if (body.empty()) {
    code = 600;
    message = "Update summary is empty!";
  } else {
    nlohmann::json summary;
    try {
      summary = _read_description(body);
    } catch (const std::exception& error) {
      code = 601;
      message = std::string("Exception while parsing update summary: ") + error.what() + "!";
    }
    if (code == 0) {
      try {
        // A missing field and an unusable build id both leave build_id empty, so they meet in the
        // single test below and end as 602.
        if (_validate_short_json(summary)) build_id = offered_build_id(summary);
      } catch (const std::exception& error) {
        // A "buildId" that is no build id makes the summary as invalid as a missing one.
        VEXO_PIPELINE_LOG_ERROR("Updater JSON has an invalid build id: %s\n", error.what());
      }
      if (build_id.empty()) {
        code = 602;
        message = "Update summary is not valid!";
      }
    }
  }
  timer_work_guard guard(*this);
  // The lock was not held while parsing, so the pipeline may have moved to another generation. An
  // answer from an earlier one is dropped without touching the status, even if it is an error.
  if (generation != generation_.load()) return;
  if (code != 0) {
    _set_error(code, message);
    return;
  }
  _on_next_build_id(build_id);
}

void pipeline_impl::_on_next_build_id(const std::string& build_id) {
  if (status_.state() != Status::CHECKING_FOR_UPDATES) return;
  // Compared with CURRENT, not with NEXT. If CURRENT is "a" and NEXT is already "b", an offered
  // "b" still fetches the details again, and the status returns to UPDATE_AVAILABLE through
  // _on_next_depository.
  if (build_id != storage_->get_build_id(Depot::CURRENT)) {
    _start_json_download(true);
    return;
  }
  VEXO_PIPELINE_LOG_INFO("Next build id is the same as the installed one (%s)\n", build_id.c_str());
  _set_status(Status::NO_UPDATES, already_installed(build_id, storage_->get_channel_configuration().name()));
  _reset_timer();
}

// Follows the pattern of on_update_summary: parse without the lock, collect one error code, then
// take the lock and apply. The codes mark the step that failed: 700 for an empty body, 701 for
// reading it, 702 for missing fields and 703 for unpacking the depots.
void pipeline_impl::process_long_json(std::uint64_t generation, const std::string& body) {
  int code = 0;
  std::string message;
  depository next;
  if (body.empty()) {
    code = 700;
    message = "Update summary is empty!";
  } else {
    nlohmann::json details;
    try {
      details = _read_description(body);
    } catch (const std::exception& error) {
      code = 701;
      message = std::string("Exception while parsing update details: ") + error.what() + "!";
    }
    if (code == 0 && !_validate_short_json(details)) {
      VEXO_PIPELINE_LOG_WARNING("Long Validation: failed to validate short requirements.\n");
      code = 702;
      message = "Update summary is not valid!";
    }
    if (code == 0) {
      try {
        next = read_update_details(details);
        for (const auto& parsed : next.depots()) {
          VEXO_PIPELINE_LOG_DEVELOPMENT(" Depot parsed: %s\n", printable(parsed).c_str());
        }
      } catch (const std::exception& error) {
        VEXO_PIPELINE_LOG_ERROR("Invalid format for updater JSON: %s\n", error.what());
        code = 703;
        message = std::string("Exception while unpacking update summary: ") + error.what() + "!";
      }
    }
  }
  timer_work_guard guard(*this);
  if (generation != generation_.load()) return;
  if (code != 0) {
    _set_error(code, message);
    return;
  }
  _on_next_depository(next);
}

void pipeline_impl::_on_next_depository(const depository& next) {
  if (status_.state() != Status::CHECKING_FOR_UPDATES) return;
  const channel configured = storage_->get_channel_configuration();
  const std::string current = storage_->get_build_id(Depot::CURRENT);
  // The details are a separate download and may name another build than the summary did, so the
  // comparison with CURRENT is repeated on what was received.
  if (next.build_id() == current) {
    VEXO_PIPELINE_LOG_ERROR(
        "Downloaded 'details.json' points to same build already installed (current: %s, next: %s).... Ignoring this "
        "build.\n",
        current.c_str(), next.build_id().c_str());
    _set_status(Status::NO_UPDATES, already_installed(next.build_id(), configured.name()));
    _reset_timer();
    return;
  }
  const std::string stored_next = storage_->get_build_id(Depot::NEXT);
  // The stored depository is replaced when the build differs. For the same build it is kept, so
  // the depot states reached by earlier downloads survive a repeated check.
  if (next.build_id() != stored_next) {
    VEXO_PIPELINE_LOG_INFO("Found new version to download...(old next: %s, new next: %s)\n", stored_next.c_str(),
                           next.build_id().c_str());
    // The replaced build's downloads are of no use any more.
    if (storage_->set_next_depository(next) && !stored_next.empty()) _drop_jobs_of(stored_next);
  }
  VEXO_PIPELINE_LOG_DEBUG("A new update is available on channel '%s': build_id '%s', version '%s', branch '%s'\n",
                          configured.name().c_str(), next.build_id().c_str(), next.version().c_str(),
                          next.branch().c_str());
  for (const auto& offered : next.depots()) {
    VEXO_PIPELINE_LOG_DEBUG(" Depot: %s (%s)\n", offered.name().c_str(), Depot::State_Name(offered.state()).c_str());
  }
  // Must come before _download_updates, which does nothing in any other state. Without automatic
  // download the status rests here until download_updates is called.
  _set_status(Status::UPDATE_AVAILABLE, std::string());
  if (timer_.get_configuration().download_automatically()) _download_updates();
}

}  // namespace vexo::pipeline
