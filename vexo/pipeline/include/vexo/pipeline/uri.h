#pragma once
// A pipeline address of a published depot file: "pipeline://" + depot name + "/" + path. A parsed
// address is valid when its depot name (ASCII letters, digits, "_") and its path (the same plus
// "/" and ".") are both non-empty. A value; any thread.

#include <string>

namespace vexo::pipeline {

class uri {
 public:
  uri() = default;
  // Not valid until parsed.
  uri(std::string name, std::string path) : name_(std::move(name)), path_(std::move(path)) {}

  // The whole text must have the form; otherwise name and path are empty and it is not valid.
  void parse(const std::string& text);
  std::string to_string() const { return "pipeline://" + name_ + "/" + path_; }

  const std::string& name() const { return name_; }
  const std::string& path() const { return path_; }
  bool valid() const { return valid_; }

 private:
  bool valid_ = false;
  std::string name_;
  std::string path_;
};

}  // namespace vexo::pipeline
