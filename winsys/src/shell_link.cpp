/*
 * Turns a shell link into text and back, and keeps that text in a file. The text is a header line
 * followed by one key=value line per field, with the few bytes that would break the line format
 * escaped. Saving writes the text in one replacement; loading reads a bounded regular file and
 * passes it to the parser. The parser is strict and fills a separate link, so a link that fails to
 * load keeps its old contents.
 */
#include "winsys/shell_link.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>

#include "machine_files.h"
#include "winsys/errors.h"

namespace winsys {

namespace {

constexpr std::string_view header = "NimbraShellLink 1";
constexpr char hex_digits[] = "0123456789ABCDEF";

// Escapes the percent sign too, or a literal %0A in a value would come back as a line break. The
// value "50%" followed by a newline is written as 50%25%0A.
void append_field(std::string& text, std::string_view key, std::string_view value) {
  text += key;
  text += '=';
  for (const char c : value) {
    if (c == '%' || c == '\r' || c == '\n' || c == '\0') {
      const auto byte = static_cast<unsigned char>(c);
      text += '%';
      text += hex_digits[byte >> 4];
      text += hex_digits[byte & 0xF];
    } else {
      text += c;
    }
  }
  text += '\n';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes append_field and takes hex digits of either case. On false the value may hold the part
// decoded so far.
bool decode_value(std::string_view encoded, std::string& value) {
  value.clear();
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    // The writer escapes this byte, so a raw one means the text was altered, for instance to CRLF
    // line ends.
    if (encoded[i] == '\r') return false;
    if (encoded[i] != '%') {
      value += encoded[i];
      continue;
    }
    // Both digits must lie inside the value: in "a%4" the sign is at 1, and 1 + 2 reaches the size
    // of 3.
    if (i + 2 >= encoded.size()) return false;
    const int high = hex_value(encoded[i + 1]);
    const int low = hex_value(encoded[i + 2]);
    if (high < 0 || low < 0) return false;
    value += static_cast<char>(high << 4 | low);
    i += 2;
  }
  return true;
}

hresult hresult_from_errno(int err) { return hresult_from_win32(error_from_errno(err)); }

}  // namespace

std::string shell_link::to_text() const {
  std::string text(header);
  text += '\n';
  append_field(text, "target", target_);
  append_field(text, "arguments", arguments_);
  append_field(text, "working_directory", working_directory_);
  append_field(text, "icon_location", icon_location_);
  append_field(text, "icon_index", std::to_string(icon_index_));
  append_field(text, "description", description_);
  return text;
}

// Fields may come in any order and may be absent, in which case they keep the value of a new link.
// An unknown key, a repeated one or a blank line makes the whole text invalid.
bool shell_link::parse(std::string_view text, shell_link& link) {
  if (text.size() > max_file_size) return false;
  shell_link parsed;
  unsigned seen = 0;
  bool first = true;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // The last line may lack its newline; the rest is then dropped as a whole, which ends the
    // loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (first) {
      if (line != header) return false;
      first = false;
      continue;
    }
    // Splits at the first equals sign, so a value may contain more of them unescaped.
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) return false;
    const std::string_view key = line.substr(0, equals);
    std::string value;
    if (!decode_value(line.substr(equals + 1), value)) return false;

    struct field {
      std::string_view key;
      std::string* value;
    };
    const field fields[] = {{"target", &parsed.target_},
                            {"arguments", &parsed.arguments_},
                            {"working_directory", &parsed.working_directory_},
                            {"icon_location", &parsed.icon_location_},
                            {"icon_index", nullptr},
                            {"description", &parsed.description_}};
    // The bit follows the field's place in the table: arguments, the second, gets 2 and
    // description, the sixth, gets 32.
    unsigned bit = 1;
    const field* match = nullptr;
    for (const field& f : fields) {
      if (f.key == key) {
        match = &f;
        break;
      }
      bit <<= 1;
    }
    // Each field once.
    if (match == nullptr || (seen & bit) != 0) return false;
    seen |= bit;
    if (match->value != nullptr) {
      *match->value = std::move(value);
      continue;
    }
    const char* begin = value.data();
    const char* stop = begin + value.size();
    const auto [ptr, ec] = std::from_chars(begin, stop, parsed.icon_index_);
    // The number must fill the whole value, so "12x" is refused although 12 could be read from it.
    if (ec != std::errc() || ptr != stop || value.empty()) return false;
  }
  // Empty text never reaches the header check in the loop.
  if (first) return false;
  link = std::move(parsed);
  return true;
}

hresult shell_link::save(const std::string& file) const {
  if (replace_file(file, to_text(), 0644)) return S_OK;
  // Only the folder can be missing here, which Windows calls a missing path.
  return errno == ENOENT ? hresult_from_win32(ERROR_PATH_NOT_FOUND) : hresult_from_errno(errno);
}

hresult shell_link::load(const std::string& file) {
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang before the file type can be
  // checked.
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return hresult_from_errno(errno);
  std::string text;
  struct stat info;
  hresult result = S_OK;
  if (fstat(fd, &info) != 0) {
    result = hresult_from_errno(errno);
  } else if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) > max_file_size) {
    result = hresult_from_win32(ERROR_INVALID_DATA);
  } else {
    char buffer[4096];
    for (;;) {
      const ssize_t count = read(fd, buffer, sizeof buffer);
      if (count < 0 && errno == EINTR) continue;
      if (count < 0) {
        result = hresult_from_errno(errno);
        break;
      }
      if (count == 0) break;
      text.append(buffer, static_cast<std::size_t>(count));
      // The file may grow while it is read.
      if (text.size() > max_file_size) break;
    }
  }
  close(fd);
  if (result != S_OK) return result;
  return parse(text, *this) ? S_OK : hresult_from_win32(ERROR_INVALID_DATA);
}

}  // namespace winsys
