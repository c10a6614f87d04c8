/*
 * Answers requests from two maps under one mutex, one of data held in memory and one of file
 * paths, both keyed by a slash and the name. The add functions return that key, and a request's
 * path must equal it exactly. Memory is searched first, so a name in both maps is served from
 * there. Files are read anew at each request, so a change on disk shows in the next reply.
 */
#include "vexo/api/content_store.h"

#include <boost/filesystem.hpp>

#include "log.h"
#include "vexo/util/digest.h"
#include "vexo/util/platform/files.h"
#include "vexo/util/platform/mime.h"

namespace vexo::api {

namespace {

std::string extension_of(const std::string& content_type) {
  static const std::map<std::string, std::string> extensions{
      {"image/jpg", "jpg"}, {"image/png", "png"}, {"image/gif", "gif"}, {"text/json", "json"},
      {"text/html", "html"}, {"video/mp4", "mp4"}, {"image/bmp", "bmp"}};
  const auto found = extensions.find(content_type);
  // The match is exact: "image/jpg" gives jpg, while "image/jpeg" or a type with a charset after
  // it gives bin.
  return found != extensions.end() ? found->second : "bin";
}

http_reply content_reply(std::string content, const std::string& content_type) {
  http_reply reply;
  reply.status = 200;
  // The size must be taken before the content is moved into the reply below.
  reply.headers = {{"Content-Length", std::to_string(content.size())},
                   {"Content-Type", content_type},
                   {"Access-Control-Allow-Origin", "*"}};
  reply.content = std::move(content);
  return reply;
}

}  // namespace

std::string content_store::add_content(const std::string& name, const std::string& file_path) {
  const std::string key = "/" + name;
  std::lock_guard<std::mutex> guard(mutex_);
  // Adding a name again replaces its path. The file is not looked at here: a missing one shows as
  // a 404 when it is requested.
  files_[key] = file_path;
  return key;
}

std::string content_store::add_content_data(const std::string& name, const std::string& data,
                                            const std::string& content_type, bool no_cache) {
  const std::string key = "/" + name;
  std::lock_guard<std::mutex> guard(mutex_);
  data_[key] = content_data{data, content_type, no_cache};
  return key;
}

std::string content_store::add_hashed_content(const std::string& data, const std::string& content_type) {
  const std::string key = "/" + util::sha256_hex(data) + "." + extension_of(content_type);
  std::lock_guard<std::mutex> guard(mutex_);
  // The key follows from the data, so adding the same again finds its entry, and emplace leaves
  // that one in place.
  data_.emplace(key, content_data{data, content_type, false});
  return key;
}

bool content_store::has_content(const std::string& path) {
  std::lock_guard<std::mutex> guard(mutex_);
  return !path.empty() && (data_.count(path) != 0 || files_.count(path) != 0);
}

http_reply content_store::handle_request(const http_request& request) {
  // "/a.png?v=2" looks up "/a.png"; without a '?', find gives npos and the whole URI is the path.
  const std::string path = request.uri.substr(0, request.uri.find('?'));
  // Held until the reply is built, reading the file included, so adds from other threads wait
  // meanwhile.
  std::lock_guard<std::mutex> guard(mutex_);
  const auto data = data_.find(path);
  if (data != data_.end()) {
    http_reply reply = content_reply(data->second.data, data->second.content_type);
    if (data->second.no_cache) reply.headers.push_back({"Cache-Control", "no-cache"});
    return reply;
  }
  const auto file = files_.find(path);
  if (file == files_.end()) return http_reply::make_standard_reply(404);
  const boost::filesystem::path local(file->second);
  boost::system::error_code error;
  const boost::filesystem::file_status status = boost::filesystem::status(local, error);
  // Tested before the error, which a missing file sets too: the other way round it would be
  // answered with 500.
  if (status.type() == boost::filesystem::file_not_found) return http_reply::make_standard_reply(404);
  if (error) {
    // A failing status check answers this request only; the server goes on serving.
    VEXO_API_ERROR("http_server: cannot read the status of a registered file (%s)\n", error.message().c_str());
    return http_reply::make_standard_reply(500);
  }
  return content_reply(util::platform::bin_read(local), util::platform::get_mime_type(local));
}

}  // namespace vexo::api
