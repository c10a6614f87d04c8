// The read-only pass that prices a binary form before it is read: what it says reading costs
// stays above what the protocol library's reader makes of it, whatever the shape, and a crowd of
// tiny items passes the budget at its very edge, before anything is made; nesting is counted
// apart from cost (a map's entry not as a level, the library's bound on groups too); strings that
// are not UTF-8 are found in known string fields only, at any depth.

#include "wire_price.h"

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <memory>
#include <string>

#include "envelope_chain.h"
#include "payload_cost.h"
#include "peak_memory.h"
#include "vexo/protocol/integrations.pb.h"
#include "vexo/protocol/message.pb.h"
#include "vexo/protocol/updates.pb.h"
#include "vexo/protocol/util.pb.h"

namespace vexo::api {
namespace {

using google::protobuf::Descriptor;

std::string repeated(const std::string& item, std::size_t count) {
  std::string bytes;
  bytes.reserve(item.size() * count);
  for (std::size_t n = 0; n < count; ++n) bytes += item;
  return bytes;
}

// A length-delimited field: its tag byte (numbers below 16), its length and its bytes.
std::string delimited(char tag, const std::string& bytes) {
  std::string field(1, tag);
  for (std::size_t length = bytes.size(); ; length >>= 7) {
    field += static_cast<char>(length > 0x7F ? (length & 0x7F) | 0x80 : length);
    if (length <= 0x7F) break;
  }
  return field + bytes;
}

const Descriptor& integrations = *protocol::integrations::Integrations::descriptor();
const Descriptor& list = *protocol::util::StringList::descriptor();
const Descriptor& tokens = *protocol::RegistrationTokens::descriptor();
const Descriptor& reinstall = *protocol::updates::Depot::Reinstall::descriptor();

struct shape {
  const char* what;
  const Descriptor& type;
  std::string wire;
};

TEST(wire_price, prices_stay_above_what_reading_costs) {
  if (!test::memory_measured()) GTEST_SKIP() << "the sanitizer's allocator keeps freed memory";
  std::string tags;
  for (int n = 0; n < 3000; ++n) {
    tags += delimited('\x1a', delimited('\x0a', "tag" + std::to_string(n)) + delimited('\x12', "C:\\Games\\" + std::to_string(n)));
  }
  protocol::integrations::Integrations acting;
  for (int n = 0; n < 1000; ++n) {
    protocol::integrations::Integration::Action& action = *acting.add_integrations()->mutable_action_sdk()->add_actions();
    action.set_name("an action of its own " + std::to_string(n));
    action.add_parameters()->set_parameter_id("p");
  }
  const shape shapes[] = {
      {"2,000 empty integrations", integrations, repeated(std::string("\x0a\x00", 2), 2000)},
      {"1,000 integrations with an action each", integrations, acting.SerializeAsString()},
      {"50,000 strings of 6 bytes", list, repeated(delimited('\x0a', "string"), 50000)},
      {"100,000 strings of 40 bytes", list, repeated(delimited('\x0a', std::string(40, 's')), 100000)},
      {"a 2 MB string", list, delimited('\x0a', std::string(2000000, 's'))},
      {"20,000 unknown numbers", list, repeated("\xf8\x01\x01", 20000)},
      {"8,000 unknown groups", list, repeated("\x7b\x7c", 8000)},
      {"100,000 packed numbers", tokens, delimited('\x0a', std::string(100000, '\x01'))},
      {"200,000 numbers one by one", tokens, repeated("\x08\x01", 200000)},
      {"3,000 tags", reinstall, tags},
  };
  for (const shape& each : shapes) {
    SCOPED_TRACE(each.what);
    const wire_price price = price_wire(each.type, each.wire, 64);
    ASSERT_TRUE(price.affordable());
    const google::protobuf::Message* prototype =
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(&each.type);
    const std::size_t growth = test::resident_peak_growth([&] {
      const std::unique_ptr<google::protobuf::Message> read(prototype->New());
      ASSERT_TRUE(read->ParseFromString(each.wire));
    });
    // Above what reading makes but for the allocator's own slack (pages come whole, the heap
    // grows by more than it needs), and not far above it.
    EXPECT_GE(price.cost + growth / 8 + (128 << 10), growth);
    EXPECT_LE(price.cost, 3 * growth + (1 << 20));
  }
}

// A crowd of tiny items is refused from the item that passes the budget, whose price is a small
// multiple of the bytes: a million empty entries cost 330 times their 2 bytes as objects. The
// pass itself makes nothing.
TEST(wire_price, a_crowd_of_tiny_items_passes_the_budget_at_its_edge) {
  const std::size_t entry = message_cost(*protocol::integrations::Integration::descriptor()) + list_slot;
  const auto price_of = [&](std::size_t entries) { return message_cost(integrations) + entries * entry; };
  std::size_t edge = 0;
  while (price_of(edge + 1) <= payload_budget(2 * (edge + 1))) ++edge;
  EXPECT_GT(edge, 2000u);
  for (const std::size_t entries : {edge, edge + 1}) {
    const wire_price price = price_wire(integrations, repeated(std::string("\x0a\x00", 2), entries), 64);
    EXPECT_EQ(price.within_budget, entries == edge) << entries << " entries";
    EXPECT_TRUE(price.within_levels);
  }
  const shape crowds[] = {
      {"a million empty integrations", integrations, repeated(std::string("\x0a\x00", 2), 1000000)},
      {"a million empty strings", list, repeated(std::string("\x0a\x00", 2), 1000000)},
      {"a million unknown groups", list, repeated("\x7b\x7c", 1000000)},
      {"a million unknown numbers", list, repeated(std::string("\x78\x00", 2), 1000000)},
  };
  for (const shape& crowd : crowds) {
    wire_price price;
    const std::size_t growth = test::resident_peak_growth([&] { price = price_wire(crowd.type, crowd.wire, 64); });
    EXPECT_FALSE(price.within_budget) << crowd.what;
    if (test::memory_measured()) {
      EXPECT_LT(growth, std::size_t{256} << 10) << crowd.what;
    }
  }
}

TEST(wire_price, nesting_is_counted_apart_from_cost) {
  const auto& parameter = *protocol::integrations::Integration::Action::Parameter::descriptor();
  for (const int levels : {0, 1, 63, 64}) {
    for (const int chain : {levels + 1, levels + 2}) {
      const wire_price price = price_wire(parameter, test::parameter_chain(chain, "id"), levels);
      EXPECT_EQ(price.within_levels, chain <= levels + 1) << chain << " parameters within " << levels << " levels";
      EXPECT_TRUE(price.within_budget);
    }
  }
  // A map's entry is no level; the message it holds is one.
  protocol::integrations::ActiveIntegrations active;
  (*active.mutable_integrations())["guid"].add_active_sdks(protocol::integrations::Integration::LCD);
  const std::string wire = active.SerializeAsString();
  EXPECT_TRUE(price_wire(*active.GetDescriptor(), wire, 1).within_levels);
  EXPECT_FALSE(price_wire(*active.GetDescriptor(), wire, 0).within_levels);
  // Unknown groups nest within the library's own bound of 100, whatever the levels asked for.
  for (const std::size_t groups : {std::size_t{100}, std::size_t{101}}) {
    const std::string nested = repeated("\x7b", groups) + repeated("\x7c", groups);
    EXPECT_EQ(price_wire(list, nested, 64).within_levels, groups <= 100) << groups << " groups";
    protocol::util::StringList read;
    EXPECT_EQ(read.ParseFromString(nested), groups <= 100) << groups << " groups, as the library reads them";
  }
}

TEST(wire_price, strings_not_utf8_are_found_in_known_string_fields_only) {
  protocol::updates::ContentRequest content;
  content.set_content("\xff bytes may be anything");
  // A map's entry: its key (field 1) and its value (field 2).
  const std::string keyed = delimited('\x0a', delimited('\x0a', "k\xff") + delimited('\x12', ""));
  const struct {
    const char* what;
    const Descriptor& type;
    std::string wire;
    bool valid;
  } cases[] = {
      {"valid strings", list, delimited('\x0a', "caf\xc3\xa9"), true},
      {"a stray byte", list, delimited('\x0a', "a\xff"), false},
      {"a stray byte 40 levels down",
       *protocol::integrations::Integration::Action::Parameter::descriptor(), test::parameter_chain(40, "\x80"), false},
      {"a map's key", *protocol::integrations::ActiveIntegrations::descriptor(), keyed, false},
      {"a bytes field", *content.GetDescriptor(), content.SerializeAsString(), true},
      {"an unknown field", list, delimited('\x7a', "\xff"), true},
  };
  for (const auto& c : cases) EXPECT_EQ(price_wire(c.type, c.wire, 64).valid_utf8, c.valid) << c.what;
}

}  // namespace
}  // namespace vexo::api
