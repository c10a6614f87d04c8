/*
 * Builds protobuf messages nested to a chosen depth as raw bytes, with no object made per level. A
 * length-delimited field states its length before its content, so the chains are sized from the
 * inside out: a head is made from the running size of what lies within it, then added to that
 * size. The heads are then written in reverse, outermost first, with the innermost bytes last. A
 * separate builder makes an envelope whose payload value is cut short.
 */
#include "envelope_chain.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/wire_format_lite.h>

#include <vector>

#include "vexo/protocol/audio.pb.h"
#include "vexo/protocol/integrations.pb.h"
#include "vexo/protocol/message.pb.h"
#include "vexo/protocol/util.pb.h"

namespace vexo::api::test {

namespace {

using google::protobuf::internal::WireFormatLite;

// The bytes of an envelope of the path and payload type before its payload's value of
// value_size bytes.
std::string envelope_head(const std::string& path, const std::string& type_url, std::size_t value_size) {
  std::string any_head;
  {
    // The coded stream writes through a buffer and gives back the unused part when destroyed, so
    // this block must close before any_head.size() is read below.
    google::protobuf::io::StringOutputStream stream(&any_head);
    google::protobuf::io::CodedOutputStream out(&stream);
    WireFormatLite::WriteString(google::protobuf::Any::kTypeUrlFieldNumber, type_url, &out);
    WireFormatLite::WriteTag(google::protobuf::Any::kValueFieldNumber, WireFormatLite::WIRETYPE_LENGTH_DELIMITED,
                             &out);
    out.WriteVarint64(value_size);
  }
  std::string head;
  {
    google::protobuf::io::StringOutputStream stream(&head);
    google::protobuf::io::CodedOutputStream out(&stream);
    WireFormatLite::WriteString(protocol::Message::kPathFieldNumber, path, &out);
    WireFormatLite::WriteTag(protocol::Message::kPayloadFieldNumber, WireFormatLite::WIRETYPE_LENGTH_DELIMITED, &out);
    // The payload's length counts the value too, though the head ends just before it: with 10
    // bytes of any_head and a value of 300, it says 310.
    out.WriteVarint64(any_head.size() + value_size);
    out.WriteRaw(any_head.data(), static_cast<int>(any_head.size()));
  }
  return head;
}

// The tag of a length-delimited field and the length.
std::string delimited_head(int number, std::size_t size) {
  std::string head;
  google::protobuf::io::StringOutputStream stream(&head);
  google::protobuf::io::CodedOutputStream out(&stream);
  WireFormatLite::WriteTag(number, WireFormatLite::WIRETYPE_LENGTH_DELIMITED, &out);
  out.WriteVarint64(size);
  return head;
}

// The innermost bytes with heads around them, the first head innermost; size is their total.
std::string around(const std::string& innermost, const std::vector<std::string>& heads, std::size_t size) {
  std::string chain;
  chain.reserve(size);
  for (auto head = heads.rbegin(); head != heads.rend(); ++head) chain += *head;
  return chain + innermost;
}

}  // namespace

std::string envelope_chain(std::size_t levels, const std::string& value) {
  protocol::util::StringList list;
  list.add_values(value);
  std::string innermost;
  list.SerializeToString(&innermost);
  std::vector<std::string> heads;
  std::size_t size = innermost.size();
  for (std::size_t level = 0; level < levels; ++level) {
    // Level 0 is the innermost envelope, the one that holds the list. The reference keeps the
    // temporary string alive to the end of the iteration.
    const std::string& type_url = level == 0 ? "type.googleapis.com/vexo.protocol.util.StringList" : envelope_type_url;
    heads.push_back(envelope_head("/level", type_url, size));
    size += heads.back().size();
  }
  return around(innermost, heads, size);
}

std::string parameter_chain(std::size_t levels, const std::string& id) {
  using parameter = protocol::integrations::Integration::Action::Parameter;
  // The innermost parameter's head is made before the loop, so 0 levels give the same bytes as 1.
  std::vector<std::string> heads{delimited_head(parameter::kParameterIdFieldNumber, id.size())};
  std::size_t size = heads.back().size() + id.size();
  for (std::size_t level = 1; level < levels; ++level) {
    heads.push_back(delimited_head(parameter::kParametersFieldNumber, size));
    size += heads.back().size();
  }
  return around(id, heads, size);
}

std::string envelope_of_unreadable_audio() {
  // Field 1 (packed floats) of 32 bytes, 31 of them there.
  const std::string value = "\x0a\x20" + std::string(31, 'A');
  protocol::Message envelope;
  envelope.set_path("/audio");
  envelope.mutable_payload()->set_type_url("type.googleapis.com/" +
                                           protocol::audio::Equalizer::descriptor()->full_name());
  // The value is a bytes field, so the envelope itself serializes and parses; the cut shows when
  // the value is read as an equalizer.
  envelope.mutable_payload()->set_value(value);
  return envelope.SerializeAsString();
}

}  // namespace vexo::api::test
