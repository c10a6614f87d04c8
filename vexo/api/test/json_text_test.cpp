// The API's JSON text against the protocol library's own writer: every message type of the
// schema, filled through reflection with every kind of value (negative and 64-bit numbers,
// floats and non-finite ones, bytes, unknown enum numbers, maps, oneofs, nested messages, Any),
// prints as the same JSON document and reads back as the same message; payloads at their
// defaults and type URLs of every form print or are refused as the library does; strings that
// are not UTF-8 print, on purpose, as the library's document of their U+FFFD replacements.

#include <gtest/gtest.h>

#include <google/protobuf/any.pb.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/field_comparator.h>
#include <google/protobuf/util/message_differencer.h>
#include <google/protobuf/wrappers.pb.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "envelope_chain.h"
#include "json_text.h"
#include "peak_memory.h"
#include "same_document.h"
#include "schema_samples.h"
#include "vexo/protocol/integrations.pb.h"
#include "vexo/protocol/message.pb.h"
#include "vexo/protocol/updates.pb.h"
#include "vexo/protocol/util.pb.h"
#include "vexo/util/protobuf.h"

namespace vexo::api {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::Message;
using test::fill;
using test::schema_types;

// Also read back as the message unless reads_back is false: an Any the library prints but
// cannot read (an unknown type or another prefix, with no value), or unknown fields, which JSON
// does not carry.
void expect_as_the_library_writes(const Message& message, const std::string& what, bool reads_back = true) {
  const std::string ours = json_text(message);
  const std::string library = util::protobuf::to_string(message, true, true);
  ASSERT_FALSE(library.empty()) << what;
  const nlohmann::json ours_document = nlohmann::json::parse(ours);
  EXPECT_TRUE(same_document(ours_document, nlohmann::json::parse(library))) << what << "\nours:\n"
                                                                             << ours << "\nlibrary:\n"
                                                                             << library;
  if (!reads_back) return;
  const std::unique_ptr<Message> read(message.New());
  ASSERT_TRUE(util::protobuf::proto_from_json_string(ours, read.get(), false)) << what << "\n" << ours;
  google::protobuf::util::DefaultFieldComparator numbers;
  numbers.set_float_comparison(google::protobuf::util::DefaultFieldComparator::APPROXIMATE);
  numbers.set_treat_nan_as_equal(true);
  google::protobuf::util::MessageDifferencer same;
  same.set_field_comparator(&numbers);
  EXPECT_TRUE(same.Compare(*read, message)) << what << "\n" << ours;
}

TEST(json_text, every_schema_type_prints_as_the_library_writes_it) {
  const std::vector<const Descriptor*> types = schema_types();
  EXPECT_GT(types.size(), 50u);
  for (const Descriptor* type : types) {
    const Message* prototype = google::protobuf::MessageFactory::generated_factory()->GetPrototype(type);
    for (int seed = 0; seed < 3; ++seed) {
      const std::unique_ptr<Message> message(prototype->New());
      fill(*message, seed, 0);
      expect_as_the_library_writes(*message, type->full_name() + " seed " + std::to_string(seed));
    }
    // Empty: every primitive field at its default, empty lists and maps.
    expect_as_the_library_writes(*prototype, type->full_name() + " empty");
  }
}

// A reply with the payload given as its Any's type URL and value.
protocol::Message reply_with(const std::string& type_url, const std::string& value) {
  protocol::Message reply;
  reply.set_verb(protocol::Message::GET);
  reply.set_path("/updates/periodic_check");
  reply.mutable_result()->set_code(protocol::Result::SUCCESS);
  reply.mutable_payload()->set_type_url(type_url);
  reply.mutable_payload()->set_value(value);
  return reply;
}

TEST(json_text, payloads_at_their_defaults_and_type_urls_as_the_library_writes_them) {
  protocol::updates::PeriodicCheck check;
  check.set_interval_in_seconds(3600);
  protocol::util::StringList list;
  list.add_values("a");
  const std::string periodic_check = "type.googleapis.com/vexo.protocol.updates.PeriodicCheck";
  const std::string string_list = "vexo.protocol.util.StringList";
  const std::string unknown_field("\xf8\x01\x01", 3);
  const struct {
    const char* what;
    std::string type_url;
    std::string value;
    bool reads_back;
  } cases[] = {
      {"a periodic check at its defaults", periodic_check, "", true},
      {"no package needing a reboot", "type.googleapis.com/vexo.protocol.updates.PackageNameList", "", true},
      {"a periodic check with a field set", periodic_check, check.SerializeAsString(), true},
      {"a default given on the wire", periodic_check, std::string("\x08\x00", 2), true},
      {"only an unknown field", periodic_check, unknown_field, false},
      {"an unknown field, then a known one", periodic_check, unknown_field + check.SerializeAsString(), false},
      {"a known field of another wire type", periodic_check, std::string("\x0a\x00", 2), false},
      {"another prefix", "example.com/" + string_list, list.SerializeAsString(), true},
      {"another prefix, no value", "example.com/" + string_list, "", false},
      {"a path after the prefix", "type.googleapis.com/x/" + string_list, list.SerializeAsString(), true},
      {"the prefix without its slash", "type.googleapis.com" + string_list, list.SerializeAsString(), true},
      {"the prefix in another case", "Type.googleapis.com/" + string_list, list.SerializeAsString(), true},
      {"a name alone", string_list, list.SerializeAsString(), true},
      {"no type, no value", "", "", true},
      {"an unknown type, no value", "type.googleapis.com/no.such.Type", "", false},
      {"an unknown type", "type.googleapis.com/no.such.Type", list.SerializeAsString(), true},
  };
  for (const auto& c : cases) {
    const protocol::Message reply = reply_with(c.type_url, c.value);
    if (util::protobuf::to_string(reply, true, true).empty()) {
      EXPECT_EQ(json_text(reply), "") << c.what << ": refused by the library";
    } else {
      expect_as_the_library_writes(reply, c.what, c.reads_back);
    }
  }
}

// The library refuses messages nested deeper than 64 levels in a value; the API counts them
// across Any values too: a payload's levels add to its envelope's.
TEST(json_text, nesting_bounded_across_payloads) {
  for (const int levels : {62, 63, 64, 65, 66}) {
    using option_type = protocol::integrations::Integration::ConfigOption;
    option_type option;
    option_type* at = &option;
    for (int level = 0; level + 2 <= levels; level += 2) at = at->mutable_group_val()->add_sub_values();
    if (levels % 2 != 0) at->mutable_group_val();
    protocol::Message reply = reply_with("", "");
    reply.mutable_payload()->PackFrom(option);
    protocol::Message envelope = reply_with("", "");
    envelope.mutable_payload()->PackFrom(reply);
    // (message, the levels above the option's)
    const std::pair<const Message*, int> cases[] = {{&option, 0}, {&reply, 1}, {&envelope, 2}};
    for (const auto& [message, above] : cases) {
      const std::string what = std::to_string(levels) + " levels in " + message->GetTypeName();
      if (levels + above > 64) {
        EXPECT_EQ(json_text(*message), "") << what;
      } else {
        expect_as_the_library_writes(*message, what);
      }
    }
  }
  // Envelopes each in the one before's payload: 64 levels, each as the library writes it; one
  // more, or 20,000 (a megabyte), refused.
  for (const std::size_t levels : {std::size_t{64}, std::size_t{65}, std::size_t{20000}}) {
    protocol::Message chain;
    ASSERT_TRUE(chain.ParseFromString(test::envelope_chain(levels, "bottom")));
    const std::string what = std::to_string(levels) + " envelopes";
    if (levels > 64) {
      EXPECT_EQ(json_text(chain), "") << what;
      EXPECT_EQ(json_text_excerpt(chain, 100), json_text_excerpt(chain, 1000).substr(0, 100)) << what;
    } else {
      expect_as_the_library_writes(chain, what);
    }
  }
}

// Each level of a chain is read once and taken out of the level above: writing (or refusing) a
// chain of payloads holds a small multiple of its size, where a copy of the rest at every level
// would hold a multiple of its depth.
TEST(json_text, a_chain_of_payloads_costs_a_small_multiple_of_its_size) {
  if (!test::memory_measured()) GTEST_SKIP() << "the sanitizer's allocator keeps freed memory";
  const std::string bottom(4 << 20, 'b');
  for (const std::size_t levels : {std::size_t{64}, std::size_t{65}}) {
    protocol::Message chain;
    ASSERT_TRUE(chain.ParseFromString(test::envelope_chain(levels, bottom)));
    std::size_t written = 0;
    const std::size_t growth = test::resident_peak_growth([&] { written = json_text(chain).size(); });
    EXPECT_EQ(written == 0, levels > 64);
    EXPECT_LT(growth, 8 * bottom.size()) << levels << " levels";
  }
}

// A payload whose value does not read (here an audio equalizer's list cut short) is refused,
// never handed to the library's writer, which grows without end on some such values: in the
// envelope's payload, or in a payload's payload.
TEST(json_text, payloads_that_do_not_read_are_refused) {
  protocol::Message inner;
  ASSERT_TRUE(inner.ParseFromString(test::envelope_of_unreadable_audio()));
  protocol::Message outer = reply_with("", "");
  outer.mutable_payload()->PackFrom(inner);
  for (const protocol::Message* message : {&inner, &outer}) {
    std::string text = "-";
    const std::size_t growth = test::resident_peak_growth([&] { text = json_text(*message); });
    EXPECT_EQ(text, "");
    if (test::memory_measured()) {
      EXPECT_LT(growth, std::size_t{16} << 20);
    }
    const std::string excerpt = json_text_excerpt(*message, 4096);
    EXPECT_NE(excerpt.find("\"payload\": {"), std::string::npos) << excerpt;
    EXPECT_EQ(excerpt.find("simple"), std::string::npos) << excerpt;
  }
}

// Past its bound the text is refused (the writer stops there); an excerpt is the text's first
// bytes, cut between characters. A reply of many empty routes writes fifty times its size, and
// stops at the bound.
TEST(json_text, text_past_its_bound_is_refused_and_excerpts_are_cut) {
  protocol::Message reply = reply_with("", "");
  reply.set_path("/caf\xc3\xa9");
  protocol::util::StringList values;
  values.add_values(std::string(300, 'v'));
  values.add_values("\x01");
  reply.mutable_payload()->PackFrom(values);
  const std::string whole = json_text(reply);
  ASSERT_FALSE(whole.empty());
  EXPECT_EQ(json_text(reply, whole.size()), whole);
  EXPECT_EQ(json_text(reply, whole.size() - 1), "");
  EXPECT_EQ(json_text(reply, 100), "") << "stopped inside the long string";
  EXPECT_EQ(json_text_excerpt(reply, whole.size() + 1), whole);
  const std::size_t in_cafe = whole.find("\xc3\xa9") + 1;
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{60}, in_cafe, in_cafe + 1,
                                 whole.find("vvv") + 10, whole.size() - 1}) {
    SCOPED_TRACE(size);
    const std::string excerpt = json_text_excerpt(reply, size);
    const std::size_t cut = size == in_cafe ? size - 1 : size;
    EXPECT_EQ(excerpt, whole.substr(0, cut));
  }

  protocol::Routes routes;
  for (int n = 0; n < 10000; ++n) routes.add_route();
  reply.mutable_payload()->PackFrom(routes);
  const std::size_t text_size = json_text(reply).size();
  EXPECT_GT(text_size, 50 * reply.ByteSizeLong());
  EXPECT_EQ(json_text(reply, text_size / 2), "");
  EXPECT_EQ(json_text_excerpt(reply, 1024).size(), 1024u);
}

// What the library makes of text that is not UTF-8 (it drops bytes, at times a valid character
// after them, and copies over-long forms, so that its text is not JSON or means another
// character) is not kept: each ill-formed part is one U+FFFD, wherever the string is.
TEST(json_text, strings_not_utf8_print_as_their_replacements) {
  const std::string replacement = "\xef\xbf\xbd";
  const struct {
    const char* what;
    std::string text;
    std::string printed;
  } cases[] = {
      {"a stray byte", "a\xff" "b", "a" + replacement + "b"},
      {"a sequence cut by ASCII", "e\xe2\x82" "f", "e" + replacement + "f"},
      {"a sequence cut by the end", "f\xc3", "f" + replacement},
      {"an over-long slash", "\xc0\xaf", replacement + replacement},
      {"an over-long NUL", "x\xc0\x80y", "x" + replacement + replacement + "y"},
      {"an over-long in three bytes", "\xe0\x80\xaf", replacement + replacement + replacement},
      {"a surrogate", "\xed\xa0\x80", replacement + replacement + replacement},
      {"past U+10FFFF", "\xf4\x90\x80\x80", replacement + replacement + replacement + replacement},
      {"valid text", "\xc3\xa9 \xf0\x9f\x98\x80", "\xc3\xa9 \xf0\x9f\x98\x80"},
  };
  // The string in the envelope, in a payload's list and in a message nested in a payload.
  const auto in_envelope_and_routes = [](const std::string& text) {
    protocol::Message reply = reply_with("", "");
    reply.set_path(text);
    reply.mutable_result()->set_what(text);
    protocol::Routes routes;
    routes.add_route()->set_path(text);
    routes.add_route()->set_example_json(text);
    reply.mutable_payload()->PackFrom(routes);
    return reply;
  };
  const auto in_list = [](const std::string& text) {
    protocol::Message reply = reply_with("", "");
    protocol::util::StringList values;
    values.add_values(text);
    values.add_values("plain");
    reply.mutable_payload()->PackFrom(values);
    return reply;
  };
  for (const auto& c : cases) {
    for (const auto& make : {+in_envelope_and_routes, +in_list}) {
      const std::string ours = json_text(make(c.text));
      const nlohmann::json document = nlohmann::json::parse(ours, nullptr, false);
      ASSERT_FALSE(document.is_discarded()) << c.what << ": not JSON\n" << ours;
      const std::string library = util::protobuf::to_string(make(c.printed), true, true);
      EXPECT_TRUE(same_document(document, nlohmann::json::parse(library))) << c.what << "\n" << ours;
    }
    // A wrapper as the payload: a message of one field "value".
    const auto wrapped = [](const std::string& text) {
      google::protobuf::StringValue value;
      value.set_value(text);
      protocol::Message reply = reply_with("", "");
      reply.mutable_payload()->PackFrom(value);
      return reply;
    };
    const nlohmann::json document = nlohmann::json::parse(json_text(wrapped(c.text)), nullptr, false);
    ASSERT_FALSE(document.is_discarded()) << c.what << ": not JSON";
    EXPECT_TRUE(same_document(document, nlohmann::json::parse(util::protobuf::to_string(wrapped(c.printed), true, true))))
        << c.what;
  }
}

// A map keeps its entries in an order of its own, which changes from one message to another: the
// text lists them by name, so that one message always gives one text, whatever the order they
// were added in (as a client's payload read twice, or one message written for several receivers).
TEST(json_text, a_maps_members_are_written_in_the_order_of_their_names) {
  std::vector<std::string> names;
  for (int n = 0; n < 200; ++n) names.push_back("tag" + std::to_string(n * 7919 % 1000));
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  const auto reinstall_text = [](const std::vector<std::string>& order) {
    protocol::updates::Depot::Reinstall reinstall;
    for (const std::string& name : order) (*reinstall.mutable_custom_tags())[name] = "C:\\" + name;
    protocol::Message reply = reply_with("", "");
    reply.mutable_payload()->PackFrom(reinstall);
    return json_text(reply);
  };
  const std::string text = reinstall_text(names);
  std::vector<std::string> reversed(names.rbegin(), names.rend());
  EXPECT_EQ(reinstall_text(reversed), text);
  EXPECT_EQ(reinstall_text(sorted), text);
  std::size_t at = 0;
  for (const std::string& name : sorted) {
    const std::size_t found = text.find("\"" + name + "\": ", at);
    ASSERT_NE(found, std::string::npos) << name << " after byte " << at << "\n" << text;
    at = found;
  }
}

TEST(json_text, envelopes_with_their_payloads) {
  protocol::Message envelope;
  envelope.set_verb(protocol::Message::SET);
  envelope.set_path("/test/echo");
  envelope.set_msg_id("m");
  expect_as_the_library_writes(envelope, "no payload, no result");
  envelope.mutable_result()->set_code(protocol::Result::CANCELLED);
  protocol::util::StringList values;
  values.add_values("a");
  values.add_values("\xc3\xa9");
  envelope.mutable_payload()->PackFrom(values);
  expect_as_the_library_writes(envelope, "a payload of the schema");
  google::protobuf::BoolValue flag;
  flag.set_value(true);
  envelope.mutable_payload()->PackFrom(flag);
  expect_as_the_library_writes(envelope, "a wrapper");
  envelope.mutable_payload()->set_type_url("type.googleapis.com/no.such.Type");
  EXPECT_EQ(json_text(envelope), "") << "an unknown type is not printed, as the library does not";
  EXPECT_EQ(json_text(envelope), util::protobuf::to_string(envelope, true, true));
}

}  // namespace
}  // namespace vexo::api
