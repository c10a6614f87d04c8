#pragma once
// The depot cache as plain files in one folder, named by their key, which must be a mac (64
// hexadecimal digits; any other key is refused). Entries are written whole (temporary file,
// sync, link into place), aged by their last-write time, renewed by find, and pruned after
// seven days (one hour with the one_hour_cache flag). Only the cache's own regular files are
// removed. Must be owned by a shared pointer: streams from find count themselves against it so
// prune does not delete what is being read. Any thread; every operation holds the writer lock.

#include <cstdint>
#include <memory>

#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/path.hpp>

#include "vexo/pipeline/cache_manager.h"
#include "vexo/util/reference_counter.h"
#include "vexo/util/rw_lock.h"

namespace vexo::pipeline {

class simple_cache_manager : public cache_manager, public std::enable_shared_from_this<simple_cache_manager> {
 public:
  // A stream on an entry; while the manager lives, each one raises its open-stream count.
  class returned_ifstream : public boost::filesystem::ifstream {
   public:
    returned_ifstream(const boost::filesystem::path& path, const std::shared_ptr<simple_cache_manager>& manager);
    ~returned_ifstream() override;

   private:
    const std::weak_ptr<simple_cache_manager> manager_;
  };

  // one_hour_cache: the value of the feature flag "one_hour_cache_enabled".
  static std::shared_ptr<simple_cache_manager> create(const boost::filesystem::path& folder, bool one_hour_cache);
  ~simple_cache_manager() override;

  void set_cache_folder(const boost::filesystem::path& folder);
  std::int64_t maximum_age() const { return maximum_age_; }

  bool add(const std::string& key, std::istream& content) override;
  std::unique_ptr<std::istream> find(const std::string& key) override;
  bool remove(const std::string& key) override;
  bool prune() override;

 private:
  explicit simple_cache_manager(bool one_hour_cache);

  const std::int64_t maximum_age_;
  boost::filesystem::path folder_;
  util::rw_lock lock_;
  util::reference_counter open_streams_;
};

}  // namespace vexo::pipeline
