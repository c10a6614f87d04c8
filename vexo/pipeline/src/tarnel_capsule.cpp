#include "vexo/pipeline/tarnel_capsule.h"

#include <sys/stat.h>

#include <cstdint>

#include "vexo/util/platform/files.h"

namespace vexo::pipeline {

namespace {

const char* const read_size_failed = "Failed to read_size() from capsule!";
const char* const read_at_least_failed = "Failed to read_at_least() from capsule!";

// Bytes between the position and the end of the file; 0 when unknown.
std::uint64_t bytes_left(FILE* file) {
  struct stat info;
  const long position = std::ftell(file);
  if (position < 0 || ::fstat(fileno(file), &info) != 0 || info.st_size < position) return 0;
  return static_cast<std::uint64_t>(info.st_size - position);
}

// The mode as a signed 32-bit integer: a boolean is 0 or 1, a fraction is cut to its integer
// part, a value beyond the type's range is held at its end. Not a number: the JSON type error.
std::int32_t mode_of(const nlohmann::json& mode) {
  if (mode.is_number_float()) {
    const double value = mode.get<double>();
    if (!(value > -2147483649.0)) return INT32_MIN;
    if (!(value < 2147483648.0)) return INT32_MAX;
    return static_cast<std::int32_t>(value);
  }
  return mode.get<std::int32_t>();
}

// The member, or null when the entry has none (or is no object), so a missing member fails
// with the type error of its expected type.
const nlohmann::json& member(const nlohmann::json& entry, const char* key) {
  static const nlohmann::json none;
  if (!entry.is_object()) return none;
  const auto found = entry.find(key);
  return found == entry.end() ? none : *found;
}

}  // namespace

tarnel_capsule::tarnel_capsule(boost::filesystem::path path) : path_(std::move(path)) {}

tarnel_capsule::~tarnel_capsule() = default;

void tarnel_capsule::open() {
  file_.reset(util::platform::fopen(path_, "rb"));
  if (!file_) throw capsule_exception("Failed to open capsule!");
}

void tarnel_capsule::read_magic() {
  if (read_size() != magic) throw capsule_exception("Capsule magic header mismatch!");
}

void tarnel_capsule::read_header() {
  const std::vector<std::uint8_t> text = read_at_least(read_size());
  try {
    header_ = nlohmann::json::parse(text.begin(), text.end(), nullptr, true, false);
  } catch (const nlohmann::json::parse_error&) {
    throw capsule_exception("Failed to parse header!");
  }
}

std::vector<tarnel_capsule::file_info> tarnel_capsule::files() const {
  std::vector<file_info> infos;
  if (header_.is_null() || (header_.is_object() && !header_.contains("files"))) return infos;
  const nlohmann::json& entries = header_.at("files");
  if (entries.is_null()) return infos;
  for (const nlohmann::json& entry : entries) {
    file_info info;
    info.name = member(entry, "name").get<std::string>();
    info.mode = mode_of(member(entry, "mode"));
    // Only an absent "link" means a regular file; a null one is a link of the wrong type.
    if (entry.is_object() && entry.contains("link")) info.link = entry.at("link").get<std::string>();
    infos.push_back(std::move(info));
  }
  return infos;
}

std::uint32_t tarnel_capsule::read_size() {
  std::uint8_t bytes[4];
  if (!file_ || std::fread(bytes, 1, sizeof bytes, file_.get()) != sizeof bytes) throw capsule_exception(read_size_failed);
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

std::vector<std::uint8_t> tarnel_capsule::read_at_least(std::size_t n) {
  if (!file_ || n > bytes_left(file_.get())) {
    // What is there is consumed, as a read running past the end would.
    if (file_) std::fseek(file_.get(), 0, SEEK_END);
    throw capsule_exception(read_at_least_failed);
  }
  std::vector<std::uint8_t> bytes(n);
  if (std::fread(bytes.data(), 1, n, file_.get()) != n) throw capsule_exception(read_at_least_failed);
  return bytes;
}

void tarnel_capsule::close() { file_.reset(); }

}  // namespace vexo::pipeline
