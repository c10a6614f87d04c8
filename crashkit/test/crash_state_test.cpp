#include "crashkit/crash_state.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "crash_state_writer.h"

namespace crashkit {
namespace {

std::vector<unsigned char> bytes_of(const crash_state_writer& writer) {
  const auto* data = static_cast<const unsigned char*>(writer.data());
  return std::vector<unsigned char>(data, data + writer.size());
}

crash_state::snapshot read_back(const crash_state_writer& writer) {
  const std::vector<unsigned char> bytes = bytes_of(writer);
  std::string error;
  const std::optional<crash_state::snapshot> state =
      crash_state::read(bytes.data(), bytes.size(), &error);
  EXPECT_TRUE(state) << error;
  return state.value_or(crash_state::snapshot());
}

std::vector<std::string> messages(const crash_state::snapshot& state) {
  std::vector<std::string> found;
  for (const value& breadcrumb : state.breadcrumbs)
    found.push_back(breadcrumb.value("message", ""));
  return found;
}

TEST(CrashState, KeepsTheLatestScopeFlagsAndTheLastBreadcrumbs) {
  std::unique_ptr<crash_state_writer> writer = crash_state_writer::create(3, nullptr);
  ASSERT_TRUE(writer);
  crash_state::snapshot empty = read_back(*writer);
  EXPECT_EQ(empty.crashed, crash_state::no_crash);
  EXPECT_FALSE(empty.consent_allows);
  EXPECT_TRUE(empty.scope.empty());
  EXPECT_TRUE(empty.breadcrumbs.empty());

  ASSERT_TRUE(writer->set_scope(value{{"release", "1.0"}}));
  ASSERT_TRUE(writer->set_scope(value{{"release", "2.0"}, {"tags", {{"a", "b"}}}}));
  for (int i = 0; i < 5; ++i)
    writer->add_breadcrumb(value{{"message", "crumb " + std::to_string(i)}});
  writer->set_consent_allows(true);

  const crash_state::snapshot state = read_back(*writer);
  EXPECT_EQ(state.scope, (value{{"release", "2.0"}, {"tags", {{"a", "b"}}}}));
  EXPECT_EQ(messages(state), (std::vector<std::string>{"crumb 2", "crumb 3", "crumb 4"}));
  EXPECT_TRUE(state.consent_allows);
  EXPECT_FALSE(state.closing);
  writer->set_closing();
  EXPECT_TRUE(read_back(*writer).closing);
}

TEST(CrashState, ScopeThatDoesNotFitLeavesTheOldOne) {
  std::unique_ptr<crash_state_writer> writer = crash_state_writer::create(1, nullptr, 64, 64);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->set_scope(value{{"release", "1.0"}}));
  EXPECT_FALSE(writer->set_scope(value{{"release", std::string(100, 'x')}}));
  EXPECT_EQ(read_back(*writer).scope, (value{{"release", "1.0"}}));
}

TEST(CrashState, TornOrCorruptSlotsAreLeftOut) {
  std::unique_ptr<crash_state_writer> writer = crash_state_writer::create(3, nullptr);
  ASSERT_TRUE(writer);
  for (int i = 0; i < 3; ++i)
    writer->add_breadcrumb(value{{"message", "crumb " + std::to_string(i)}});
  auto* base = reinterpret_cast<unsigned char*>(writer->header());
  const std::size_t slots = sizeof(crash_state::header) + 2 * writer->header()->scope_capacity;
  const std::size_t stride = sizeof(crash_state::slot_header) + writer->header()->slot_capacity;
  auto* first = reinterpret_cast<crash_state::slot_header*>(base + slots);
  auto* second = reinterpret_cast<crash_state::slot_header*>(base + slots + stride);
  auto* third = reinterpret_cast<crash_state::slot_header*>(base + slots + 2 * stride);
  first->sequence += 1;                                  // being written when the process died
  second->length = writer->header()->slot_capacity + 1;  // beyond its slot
  third->length = 11;                                    // text cut short
  EXPECT_TRUE(read_back(*writer).breadcrumbs.empty());
}

TEST(CrashState, LongBreadcrumbsAreShortenedToFitTheirSlot) {
  struct Case {
    const char* name;
    value breadcrumb;
  };
  const Case cases[] = {
      {"long message",
       value{{"type", "default"}, {"level", "info"}, {"message", std::string(5000, 'm')}}},
      {"escapes that grow", value{{"message", std::string(3000, '\x01')}}},
      {"multi-byte text", value{{"message", std::string(2000, 'x') + "\xc3\xa4\xc3\xa4\xc3\xa4"}}},
      {"long other members",
       value{{"category", std::string(5000, 'c')}, {"data", std::string(5000, 'd')}}},
  };
  for (const Case& c : cases) {
    const std::string text = fit_breadcrumb(c.breadcrumb, 256);
    EXPECT_LE(text.size(), 256u) << c.name;
    const value read = value::parse(text);  // valid JSON, valid UTF-8
    EXPECT_TRUE(read.is_object()) << c.name;
    if (c.breadcrumb.contains("type")) {
      EXPECT_EQ(read["type"], "default") << c.name;
    }
  }
  const value small{{"message", "short"}};
  EXPECT_EQ(fit_breadcrumb(small, 256), to_json(small));
}

TEST(CrashState, RefusesBytesOfAnotherLayout) {
  std::unique_ptr<crash_state_writer> writer = crash_state_writer::create(2, nullptr, 128, 64);
  ASSERT_TRUE(writer);
  const std::vector<unsigned char> good = bytes_of(*writer);
  struct Case {
    const char* name;
    std::size_t offset;
    std::uint32_t word;
    std::size_t size;
  };
  const std::size_t whole = good.size();
  const Case cases[] = {
      {"shorter than the header", 0, 0, sizeof(crash_state::header) - 1},
      {"magic", offsetof(crash_state::header, magic), 0x41414141, whole},
      {"version", offsetof(crash_state::header, version), 2, whole},
      {"header size", offsetof(crash_state::header, header_size), 8, whole},
      {"scope beyond the bytes", offsetof(crash_state::header, scope_capacity), 4096, whole},
      {"slots beyond the bytes", offsetof(crash_state::header, slot_count), 100, whole},
      {"huge slots", offsetof(crash_state::header, slot_capacity), 0xFFFFFFFFu, whole},
      {"crash progress", offsetof(crash_state::header, crashed), 7, whole},
      {"cut short", 0, 0, whole - 1},
  };
  for (const Case& c : cases) {
    std::vector<unsigned char> bytes = good;
    if (c.word != 0) std::memcpy(bytes.data() + c.offset, &c.word, sizeof c.word);
    std::string error;
    EXPECT_FALSE(crash_state::read(bytes.data(), c.size, &error)) << c.name;
    EXPECT_FALSE(error.empty()) << c.name;
  }
}

TEST(CrashState, CrashEventNamesTheSignalAndCarriesTheScope) {
  crash_state::snapshot state;
  state.crashed = crash_state::recorded;
  state.crash = {SIGSEGV, 2, 100, 101, 1714564800, 250000000, 0x10};
  state.scope =
      value{{"release", "app@1.2"},      {"environment", "test"}, {"dist", ""},
            {"tags", {{"role", "svc"}}}, {"user", {{"id", "u"}}}, {"dsn", "https://k@h/1"}};
  state.breadcrumbs = {value{{"message", "a"}}, value{{"message", "b"}}};
  const value event = crash_state::crash_event(state);
  EXPECT_EQ(event["level"], "fatal");
  EXPECT_EQ(event["timestamp"], "2024-05-01T12:00:00.250Z");
  EXPECT_EQ(event["release"], "app@1.2");
  EXPECT_EQ(event["environment"], "test");
  EXPECT_FALSE(event.contains("dist"));
  EXPECT_FALSE(event.contains("dsn"));
  EXPECT_EQ(event["tags"], (value{{"role", "svc"}}));
  EXPECT_EQ(event["user"], (value{{"id", "u"}}));
  EXPECT_EQ(event["breadcrumbs"]["values"].size(), 2u);
  EXPECT_EQ(event["event_id"].get<std::string>().size(), 32u);
  const value& exception = event["exception"]["values"][0];
  EXPECT_EQ(exception["type"], "SIGSEGV");
  EXPECT_EQ(exception["value"], "Segmentation fault at 0x10");
  EXPECT_EQ(exception["mechanism"]["meta"]["signal"]["number"], SIGSEGV);
  EXPECT_EQ(exception["mechanism"]["meta"]["signal"]["code"], 2);
  EXPECT_EQ(exception["mechanism"]["handled"], false);
  EXPECT_EQ(event["threads"]["values"][0]["id"], 101);

  state.crash.signal = 64;
  EXPECT_EQ(crash_state::crash_event(state)["exception"]["values"][0]["type"], "signal 64");
}

}  // namespace
}  // namespace crashkit
