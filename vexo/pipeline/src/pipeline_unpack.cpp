// Unpacking a verified depot into its folder, publishing the files of PRESENT depots on the local
// HTTP server, and promoting NEXT to CURRENT.

#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>

#include "depot_download_job.h"
#include "log.h"
#include "pipeline_impl.h"
#include "signature_download_job.h"
#include "vexo/api/server.h"
#include "vexo/pipeline/capsule_unpacker.h"
#include "vexo/pipeline/error_codes.h"
#include "vexo/pipeline/names.h"
#include "vexo/pipeline/uri.h"
#include "vexo/util/rw_lock_guard.h"

namespace vexo::pipeline {

namespace fs = boost::filesystem;
using vexo::protocol::updates::Depot;

// Does the slow file work first without the lock, then takes the writer lock and asks _counts
// whether the result is still wanted, as a stop or a new build may have come in between. Returns
// true only when the depot was handed on as PRESENT. The context is a copy, so the folder and file
// names can be filled in without touching the job's own.
bool pipeline_impl::on_depot_verified(const std::shared_ptr<signature_download_job>& job, download_context context) {
  // Unpacking, caching and moving the folder into place run without the lock; names were
  // checked when the details were read, and again here since they become paths.
  const fs::path file = context.downloaded_temp_file_path();
  std::string failure;
  fs::path folder;
  if (!is_build_id(context.build_id()) || !is_depot_name(context.depot_name())) {
    failure = "invalid build id or depot name";
  } else {
    const fs::path build_folder = root_ / "depots" / context.build_id();
    folder = build_folder / context.depot_name();
    // Staging is a sibling of the final folder, so the rename stays on one file system and a
    // half-unpacked depot never appears under the final name.
    const fs::path staging = build_folder / fs::unique_path(staging_folder_model(context.depot_name()));
    try {
      make_unpacked_folder(staging);
      std::vector<std::string> files = unpack_capsule(file, staging);
      boost::system::error_code ignored;
      // A rename onto a folder with content fails, so the old one goes first. If its removal
      // fails, the error shows up as the rename's exception below.
      fs::remove_all(folder, ignored);
      fs::rename(staging, folder);
      context.set_local_folder(folder.string());
      // Names already in the context would otherwise be listed alongside the newly unpacked ones.
      context.clear_files();
      for (auto& name : files) context.add_files(std::move(name));
    } catch (const std::exception& error) {
      failure = error.what();
      boost::system::error_code ignored;
      // Reached with the staging folder absent, partial or already renamed; removing an absent
      // folder does no harm.
      fs::remove_all(staging, ignored);
    }
  }
  if (!failure.empty()) {
    VEXO_PIPELINE_LOG_ERROR("Something went wrong while unpacking: '%s'\n", failure.c_str());
    if (auto reporter = _reporter()) {
      reporter->error_event("capsule_exception", "Something went wrong while unpacking: %s", failure.c_str());
    }
  } else if (no_cache_depots_.count(context.depot_name()) == 0) {
    // What is cached is the downloaded file, not the unpacked folder. The result of add is
    // ignored: a depot that cannot be cached is still usable.
    fs::ifstream content(file, std::ios::binary);
    cache_->add(context.mac(), content);
  }

  util::writer_lock_guard guard(*this);
  if (!_counts(job)) {
    // A build no longer offered keeps no unpacked folder.
    if (!folder.empty() && failure.empty() && !_is_live_build(context.build_id())) {
      boost::system::error_code ignored;
      fs::remove_all(folder, ignored);
    }
    return false;
  }
  // Both the signature job and the depot job behind it leave the list, on success and on failure
  // alike.
  _remove_job(job);
  if (job->depot_job()) _remove_job(job->depot_job());
  if (!failure.empty()) {
    _set_depot_state(context.build_id(), context.depot_name(), Depot::VERIFYING, Depot::REQUESTED);
    _set_error(error_code::capsule_refused, "Something went wrong while unpacking: " + failure);
    return false;
  }
  _update_depot_to_present(context);
  return true;
}

// Takes no lock although it writes published_content_, which pipeline_url_to_local reads under the
// reader lock, so the caller must hold the writer lock.
void pipeline_impl::_publish_depot_content(const depot_info& info) {
  api::server* server = api::server::current();
  if (!content_publishing_enabled_ || info.state() != Depot::PRESENT || server == nullptr) return;
  if (!server->wait_until_listening()) return;
  // Content names carry the build, so the NEXT build's files never replace the CURRENT build's.
  auto& published = published_content_[info.build_id()];
  for (const auto& entry : info.files()) {
    // An empty entry stands for the depot's folder itself. With build b1, depot ui and entry a.js,
    // the content name is b1/ui/a.js and the local file is a.js in the depot's local folder.
    const fs::path local = entry.empty() ? fs::path(info.local_folder()) : fs::path(info.local_folder()) / entry;
    const std::string content_path = server->add_content(info.build_id() + "/" + info.name() + "/" + entry,
                                                         local.string());
    // The key is the text form of the pipeline URI, without the build, and a lookup must match it
    // exactly.
    published[uri(info.name(), entry).to_string()] = content_path;
  }
}

// Gives an empty string when CURRENT has nothing published, the URL is unknown or no server
// exists.
std::string pipeline_impl::pipeline_url_to_local(const std::string& text) {
  util::reader_lock_guard guard(*this);
  // Only CURRENT is searched, so files published for NEXT resolve once that build is promoted.
  // Uses find because operator[] could insert, which a reader lock does not permit.
  const auto build = published_content_.find(storage_->get_build_id(Depot::CURRENT));
  if (build == published_content_.end()) return std::string();
  const auto found = build->second.find(text);
  api::server* server = api::server::current();
  if (found == build->second.end() || server == nullptr) return std::string();
  return server->get_proper_url(found->second);
}

// The old folder must go before promote_next, because afterwards CURRENT names the promoted build
// and its folder would be the one deleted.
void pipeline_impl::promote_build() {
  util::writer_lock_guard guard(*this);
  const std::string current = storage_->get_build_id(Depot::CURRENT);
  // The id becomes part of a path passed to remove_all; an empty one would name the depots folder
  // with every build in it.
  if (is_build_id(current)) {
    const fs::path folder = root_ / "depots" / current;
    boost::system::error_code error;
    if (fs::exists(folder, error)) {
      VEXO_PIPELINE_LOG_INFO("Removing obsolete depot checkout folder: %s\n", folder.c_str());
      fs::remove_all(folder, error);
      // A folder that cannot be removed is logged and reported, but promotion goes ahead.
      if (error) {
        VEXO_PIPELINE_LOG_ERROR("Failed to remove local depot folder with %d: %s\n", error.value(),
                                error.message().c_str());
        if (auto reporter = _reporter()) {
          reporter->error_event("pipeline", "failed to remove local depot folder: %s", folder.c_str());
        }
      }
    }
  }
  storage_->promote_next();
}

}  // namespace vexo::pipeline
