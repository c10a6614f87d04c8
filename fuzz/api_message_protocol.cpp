// Frames from the API's WebSocket clients, read as the server reads them: the first byte picks
// the form ("json" when even, "protobuf" when odd), the rest is the frame. A parsed message must
// serialize again, and the reply to an unparsable frame must always print as JSON. A JSON frame
// the reflection reader takes (as an envelope, and its payload as a few payload types) must read
// as the protocol library reads the same document's text. The frame's bytes, whatever they are,
// also go into a reply's strings: the API's JSON text of it must parse as JSON (so it is valid
// UTF-8), keep the bytes when they are valid UTF-8, and escape them as nlohmann's writer does.
// The API's JSON document reader must accept what the library's parser accepts (within the
// nesting bound) and build the very same document, and refuse what it refuses.

#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

#include "json_difference.h"
#include "json_document.h"
#include "json_reader.h"
#include "json_string.h"
#include "json_text.h"
#include "ostrel/util/StringUtils.h"
#include "ostrel/util/JSONNesting.h"
#include "vexo/api/message_log_text.h"
#include "vexo/api/message_protocol.h"
#include "vexo/api/message_protocol_json.h"
#include "vexo/protocol/message.pb.h"
#include "vexo/protocol/updates.pb.h"
#include "vexo/protocol/util.pb.h"
#include "vexo/util/protobuf.h"

namespace {

void expect_read_as_the_library_does(const nlohmann::json& document, const google::protobuf::Message& prototype) {
  const std::unique_ptr<google::protobuf::Message> ours(prototype.New());
  if (!vexo::api::read_json(document, *ours)) return;
  google::protobuf::util::JsonParseOptions options;
  options.ignore_unknown_fields = true;
  const std::unique_ptr<google::protobuf::Message> library(prototype.New());
  if (!google::protobuf::util::JsonStringToMessage(document.dump(), library.get(), options).ok()) std::abort();
  if (!google::protobuf::util::MessageDifferencer::Equals(*ours, *library)) std::abort();
}

void expect_parsed_as_the_library_does(const std::string& frame) {
  constexpr std::size_t max_depth = vexo::api::message_protocol_json::max_depth;
  std::optional<nlohmann::json> library;
  try {
    library = nlohmann::json::parse(frame.begin(), frame.end(), nullptr, true, false);
  } catch (const nlohmann::json::exception&) {
  }
  try {
    const nlohmann::json ours = vexo::api::parse_json_document(frame, max_depth);
    if (!library || !vexo::api::json_difference(ours, *library).empty()) std::abort();
  } catch (const std::runtime_error&) {
    if (library && ostrel::util::JSON::NestingDepth(frame, max_depth) <= max_depth) std::abort();
  }
}

void check_json_reader(const std::string& frame) {
  expect_parsed_as_the_library_does(frame);
  if (ostrel::util::JSON::NestingDepth(frame, vexo::api::message_protocol_json::max_depth) >
      vexo::api::message_protocol_json::max_depth) {
    return;
  }
  const nlohmann::json document = nlohmann::json::parse(frame.c_str(), nullptr, false);
  if (document.is_discarded()) return;
  expect_read_as_the_library_does(document, vexo::protocol::Message::default_instance());
  if (!document.is_object() || !document.contains("payload")) return;
  for (const google::protobuf::Message* type :
       {static_cast<const google::protobuf::Message*>(&vexo::protocol::util::StringList::default_instance()),
        static_cast<const google::protobuf::Message*>(&vexo::protocol::updates::Channel::default_instance()),
        static_cast<const google::protobuf::Message*>(&vexo::protocol::Routes::default_instance())}) {
    expect_read_as_the_library_does(document["payload"], *type);
  }
}

void check_json_text(const std::string& frame) {
  std::string escaped;
  vexo::api::append_json_string(escaped, frame);
  if (escaped != nlohmann::json(frame).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) std::abort();
  vexo::protocol::Message reply;
  reply.set_path(frame);
  reply.mutable_result()->set_what(frame);
  const nlohmann::json document = nlohmann::json::parse(vexo::api::json_text(reply), nullptr, false);
  if (document.is_discarded()) std::abort();
  const bool valid = frame.empty() || ostrel::util::IsUTF8String(frame.data(), frame.size()) == nullptr;
  if (valid && (document["path"] != frame || document["result"]["what"] != frame)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::shared_ptr<vexo::api::message_protocol> protocol =
      vexo::api::make_message_protocol(data[0] % 2 == 0 ? "json" : "protobuf");
  const std::string frame(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (protocol->is_text()) check_json_reader(frame);
  check_json_text(frame);
  vexo::protocol::Message message;
  if (protocol->parse(frame, message)) {
    if (protocol->is_text() && protocol->serialize(message).empty()) std::abort();
    vexo::api::message_log_text(message);
    return 0;
  }
  vexo::protocol::Message reply;
  reply.set_verb(vexo::protocol::Message::OPTIONS);
  reply.set_path("INVALID_MESSAGE_RECEIVED");
  reply.mutable_result()->set_code(vexo::protocol::Result::INVALID_ARG);
  reply.mutable_result()->set_what(vexo::api::escaped_excerpt(frame));
  if (vexo::util::protobuf::to_string(reply, true, true).empty()) std::abort();
  return 0;
}
