#include "vexo/pipeline/uri.h"

#include <algorithm>

namespace vexo::pipeline {

namespace {

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool is_path_char(char c) { return is_name_char(c) || c == '/' || c == '.'; }

}  // namespace

void uri::parse(const std::string& text) {
  // "pipeline://([[:alnum:]_]*)/([[:alnum:]_/.]*)", matched by hand: the name ends at the first
  // "/" since it holds none.
  static const std::string scheme = "pipeline://";
  valid_ = false;
  name_.clear();
  path_.clear();
  if (text.compare(0, scheme.size(), scheme) != 0) return;
  const std::size_t slash = text.find('/', scheme.size());
  if (slash == std::string::npos) return;
  const auto name_begin = text.begin() + static_cast<std::ptrdiff_t>(scheme.size());
  const auto path_begin = text.begin() + static_cast<std::ptrdiff_t>(slash) + 1;
  if (!std::all_of(name_begin, path_begin - 1, is_name_char) || !std::all_of(path_begin, text.end(), is_path_char)) {
    return;
  }
  name_.assign(name_begin, path_begin - 1);
  path_.assign(path_begin, text.end());
  valid_ = !name_.empty() && !path_.empty();
}

}  // namespace vexo::pipeline
