#pragma once
// What the file server serves: files and in-memory data registered under keys ("/" + name),
// looked up by the request path exactly (cut at "?", no decoding); nothing else is reachable.
// Files are read anew for each request. Any thread; one mutex guards the tables and each
// request's handling, file read included.

#include <map>
#include <mutex>
#include <string>

#include "vexo/api/http_reply.h"
#include "vexo/api/http_request.h"

namespace vexo::api {

class content_store {
 public:
  struct content_data {
    std::string data;
    std::string content_type;
    bool no_cache = false;
  };

  // Each returns the key.
  std::string add_content(const std::string& name, const std::string& file_path);
  std::string add_content_data(const std::string& name, const std::string& data, const std::string& content_type,
                               bool no_cache);
  // Keyed by the data's SHA-256 and the content type's extension; an existing key stays as it is.
  std::string add_hashed_content(const std::string& data, const std::string& content_type);
  bool has_content(const std::string& path);

  // The reply to a request: the registered content (200), else 404; 500 when the file's status
  // cannot be read.
  http_reply handle_request(const http_request& request);

 private:
  std::mutex mutex_;
  std::map<std::string, content_data> data_;
  std::map<std::string, std::string> files_;
};

}  // namespace vexo::api
