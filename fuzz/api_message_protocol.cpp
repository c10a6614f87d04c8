// Frames from the API's WebSocket clients, read as the server reads them: the first byte picks
// the form ("json" when even, "protobuf" when odd), the rest is the frame. A parsed message must
// serialize again, and the reply to an unparsable frame must always print as JSON. A JSON frame
// the reflection reader takes (as an envelope, and its payload as a few payload types) must read
// as the protocol library reads the same document's text. The frame's bytes, whatever they are
// (its first 64 KiB), also go into a reply's strings: the API's JSON text of it must parse as
// JSON (so it is valid UTF-8), keep the bytes when they are valid UTF-8, and escape them as
// nlohmann's writer does.
// The API's JSON document reader must accept what the library's parser accepts (within the
// nesting bound) and build the very same document, and refuse what it refuses; a member read
// alone from the text must be the document's. The pass that prices a binary form must agree with
// the library where they meet: what the library reads holds no string the pass finds not UTF-8,
// and nests no deeper than the pass allows. The API's JSON
// writer must write the protocol library's document of a reply or refuse it, never text that is
// not JSON, and never more than its bound: a reply read from the frame's binary form (its
// payload's type URL and value as they come, envelopes nested in it), and a reply holding the
// frame's bytes as strings in its envelope and its payload, whose document is the library's of
// the same reply with each string's invalid UTF-8 replaced as nlohmann's writer replaces it.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/stubs/logging.h>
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
#include <string_view>

#include "any_value.h"
#include "json_difference.h"
#include "json_document.h"
#include "json_reader.h"
#include "json_string.h"
#include "json_text.h"
#include "same_document.h"
#include "wire_price.h"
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
  if (document.is_object()) {
    const auto member = document.find("msgId");
    const nlohmann::json alone = vexo::api::parse_json_member(frame.c_str(), {"msgId"},
                                                              vexo::api::message_protocol_json::max_depth, SIZE_MAX);
    if (alone != (member != document.end() ? *member : nlohmann::json())) std::abort();
  }
  expect_read_as_the_library_does(document, vexo::protocol::Message::default_instance());
  if (!document.is_object() || !document.contains("payload")) return;
  for (const google::protobuf::Message* type :
       {static_cast<const google::protobuf::Message*>(&vexo::protocol::util::StringList::default_instance()),
        static_cast<const google::protobuf::Message*>(&vexo::protocol::updates::Channel::default_instance()),
        static_cast<const google::protobuf::Message*>(&vexo::protocol::Routes::default_instance()),
        static_cast<const google::protobuf::Message*>(&vexo::protocol::util::Time::default_instance())}) {
    expect_read_as_the_library_does(document["payload"], *type);
  }
}

// Our text of reply is JSON and the same document as the library's text of expected (reply
// itself unless its strings were not UTF-8), or both are refused.
void expect_written_as_the_library_does(const vexo::protocol::Message& reply, const vexo::protocol::Message& expected) {
  const std::string ours = vexo::api::json_text(reply);
  const std::string library = vexo::util::protobuf::to_string(expected, true, true);
  if (ours.empty() || library.empty()) {
    if (ours != library) std::abort();
    return;
  }
  const nlohmann::json document = nlohmann::json::parse(ours, nullptr, false);
  if (document.is_discarded() || !vexo::api::same_document(document, nlohmann::json::parse(library))) std::abort();
}

// The reply with its payload, and the payloads in it at any depth (a payload may be an envelope),
// read as the API's writer reads them: a value whose strings are not UTF-8 written again with them
// mended. False when a payload is a well-known type (the library prints a wrapper's value also
// from a field it does not have) or does not read.
bool mend_payloads(vexo::protocol::Message& reply) {
  if (!reply.has_payload() || reply.payload().value().empty()) return true;
  const std::unique_ptr<google::protobuf::Message> payload = vexo::api::unpack_any(reply.payload(), 1).message;
  if (!payload || payload->GetDescriptor()->well_known_type() != google::protobuf::Descriptor::WELLKNOWNTYPE_UNSPECIFIED) {
    return false;
  }
  bool mended = !payload->ParseFromString(reply.payload().value());
  if (mended && !vexo::api::read_any_value(reply.payload().value(), *payload, 1)) return false;
  auto* inner = google::protobuf::DynamicCastToGenerated<vexo::protocol::Message>(payload.get());
  if (inner != nullptr) {
    const std::string before = inner->payload().value();
    if (!mend_payloads(*inner)) return false;
    mended = mended || inner->payload().value() != before;
  }
  // Written again only when mended: the library prints the fields of a value that holds one on
  // the wire, even at its default, which writing again would drop.
  if (mended) reply.mutable_payload()->set_value(payload->SerializeAsString());
  return true;
}

// A reply as the frame's binary form gives it: its strings are UTF-8, but its payload's type URL
// and value are whatever came, and the value's strings need not be UTF-8. What the API writes is
// JSON, the library's document of it, within any bound it is given; what it refuses is never
// given to the library's writer (which grows without end on some values it cannot read), and
// whatever the readers' check refuses it refuses too.
void check_json_writer(const std::string& frame) {
  vexo::protocol::Message reply;
  if (!reply.ParseFromString(frame)) return;
  const std::string ours = vexo::api::json_text(reply);
  if (reply.has_payload()) {
    const std::unique_ptr<google::protobuf::Message> payload = vexo::api::unpack_any(reply.payload(), 1).message;
    if (payload && !vexo::api::any_values_readable(*payload, 1) && !ours.empty()) std::abort();
  }
  if (ours.empty()) return;
  if (nlohmann::json::parse(ours, nullptr, false).is_discarded()) std::abort();
  if (vexo::api::json_text(reply, ours.size()) != ours || !vexo::api::json_text(reply, ours.size() - 1).empty()) {
    std::abort();
  }
  std::size_t cut = ours.size() / 2;
  while (cut > 0 && (static_cast<unsigned char>(ours[cut]) & 0xC0) == 0x80) --cut;
  if (vexo::api::json_text_excerpt(reply, ours.size() / 2) != ours.substr(0, cut)) std::abort();
  vexo::protocol::Message expected = reply;
  if (mend_payloads(expected)) expect_written_as_the_library_does(reply, expected);
}

void check_pricing(const std::string& frame) {
  vexo::protocol::Message message;
  if (!message.ParseFromString(frame)) return;
  const vexo::api::wire_price price = vexo::api::price_wire(*vexo::protocol::Message::descriptor(), frame, 100);
  if (!price.valid_utf8 || !price.within_levels) std::abort();
}

void check_json_text(const std::string& frame) {
  std::string escaped;
  vexo::api::append_json_string(escaped, frame);
  const std::string nlohmann_text = nlohmann::json(frame).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (escaped != nlohmann_text) std::abort();
  const std::string replaced = nlohmann::json::parse(nlohmann_text).get<std::string>();
  // The frame's bytes in the envelope, and in its payload's nested messages.
  const auto reply_holding = [](const std::string& text) {
    vexo::protocol::Message reply;
    reply.set_verb(vexo::protocol::Message::GET);
    reply.set_path(text);
    reply.mutable_result()->set_what(text);
    vexo::protocol::Routes routes;
    routes.add_route()->set_path(text);
    routes.mutable_route(0)->set_example_json(text);
    routes.add_route()->set_path("plain");
    reply.mutable_payload()->PackFrom(routes);
    return reply;
  };
  expect_written_as_the_library_does(reply_holding(frame), reply_holding(replaced));
  const bool valid = frame.empty() || ostrel::util::IsUTF8String(frame.data(), frame.size()) == nullptr;
  const nlohmann::json document = nlohmann::json::parse(vexo::api::json_text(reply_holding(frame)));
  if (valid && (document["path"] != frame || document["result"]["what"] != frame)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::shared_ptr<vexo::api::message_protocol> protocol =
      vexo::api::make_message_protocol(data[0] % 2 == 0 ? "json" : "protobuf");
  const std::string frame(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (protocol->is_text()) check_json_reader(frame);
  {
    // The library logs each string it is given that is not UTF-8.
    const google::protobuf::LogSilencer quiet;
    // A longer string escapes as its first 64 KiB do; the checks read it several times over.
    check_json_text(frame.substr(0, 64 << 10));
    check_json_writer(frame);
    check_pricing(frame);
  }
  vexo::protocol::Message message;
  if (protocol->parse(frame, message)) {
    if (protocol->is_text() && protocol->serialize(message, SIZE_MAX).empty()) std::abort();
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
