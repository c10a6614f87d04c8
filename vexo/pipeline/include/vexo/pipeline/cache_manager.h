#pragma once
// Verified depot files kept on disk under an entry key (a depot's mac), so a depot needed again,
// or the older copy a delta patches, is not downloaded again. Implementations are safe between
// threads and never call back into the pipeline.

#include <istream>
#include <memory>
#include <string>

namespace vexo::pipeline {

class cache_manager {
 public:
  virtual ~cache_manager() = default;

  // Stores the stream's content under the key unless an entry exists; true when stored.
  virtual bool add(const std::string& key, std::istream& content) = 0;
  // The entry, opened for reading, with its age renewed; null when there is none.
  virtual std::unique_ptr<std::istream> find(const std::string& key) = 0;
  // True when no entry of the key is left.
  virtual bool remove(const std::string& key) = 0;
  // Deletes every entry older than the maximum age; false when it could not.
  virtual bool prune() = 0;
};

}  // namespace vexo::pipeline
