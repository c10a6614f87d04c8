#pragma once
// Helpers of the tests of serialized forms: the message of a thrown Exception, hex to bytes,
// the text of a pugixml document, and python3 run over a text as the reference reader. Any
// thread may call.

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <cstddef>
#include <optional>
#include <sstream>
#include <string>

#include "RunCommand.h"
#include "ThrownBy.h"
#include "ostrel/util/Exception.h"

namespace ostrel {
namespace util {
namespace test {

// The message of the Exception that call throws, or "(no exception)".
template <typename Call>
std::string ThrownMessage(Call&& call) {
  const std::optional<Exception> thrown = CaughtFrom(call);
  return thrown ? thrown->message : "(no exception)";
}

// The bytes of an even-length hex text.
inline std::string FromHex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

inline std::string XMLText(const pugi::xml_document& document) {
  std::ostringstream text;
  document.save(text, "", pugi::format_raw);
  return text.str();
}

// What a python3 script prints when it reads the file holding input as sys.argv[1]. The
// script must not contain single quotes.
inline std::string RunPython(const std::string& script, const std::string& input) {
  TempFile file(input);
  const CommandResult result = RunCommand("python3 -c '" + script + "' " + file.Path());
  EXPECT_EQ(result.status, 0) << script;
  return result.out;
}

}  // namespace test
}  // namespace util
}  // namespace ostrel
