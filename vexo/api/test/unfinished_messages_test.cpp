// Which unfinished message the account closes to make room: the one stalled longest, never one
// that arrives, whatever the sizes; a trickle does not count as arriving, and a message that has
// just begun counts as having last grown shortly before its begin.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client_connection.h"
#include "unfinished_messages.h"

namespace vexo::api {
namespace {

using clock = unfinished_messages::clock;
using std::chrono::milliseconds;

// Clients with an unfinished message each, whose buffers the test fills as the library would.
class unfinished_messages_test : public ::testing::Test {
 protected:
  client_connection& client(const std::string& name) {
    owners_.push_back(std::make_shared<int>(0));
    auto made = std::make_shared<client_connection>();
    made->handle = owners_.back();
    made->budget = account_;
    clients_[made->handle] = made;
    names_[made.get()] = name;
    return *made;
  }

  // A message begins on the client with a first frame of that size, read up to received.
  void begin(client_connection& client, std::size_t first_frame, std::size_t received, clock::time_point when) {
    auto buffer = std::make_shared<std::string>();
    buffer->reserve(first_frame);
    buffer->assign(received, 'x');
    buffers_[&client] = buffer;
    client.unfinished = buffer;
    client.unfinished_buffer = buffer.get();
    account_->begin(client, first_frame, when);
  }

  void receive(const client_connection& client, std::size_t bytes) { buffers_.at(&client)->append(bytes, 'x'); }

  void measure_all(clock::time_point when) {
    for (const auto& [handle, each] : clients_) account_->measure(*each, when);
  }

  std::string stalled_longest() {
    const client_connection* chosen = unfinished_messages::stalled_longest(clients_);
    return chosen != nullptr ? names_.at(chosen) : "none";
  }

  const std::shared_ptr<unfinished_messages> account_ = std::make_shared<unfinished_messages>(655360, 1048576);
  const clock::time_point start_ = clock::now();
  std::vector<std::shared_ptr<int>> owners_;
  std::map<const client_connection*, std::shared_ptr<std::string>> buffers_;
  client_map clients_;
  std::map<const client_connection*, std::string> names_;
};

TEST_F(unfinished_messages_test, stalled_messages_go_before_an_arriving_one_whatever_their_sizes) {
  // Seven hold 138,000 bytes each after their first thousand; an honest one of 600,000 begins a
  // second later and goes on arriving, while the stalled ones trickle a byte each 10 ms.
  std::vector<client_connection*> stalled;
  for (int n = 0; n < 7; ++n) {
    stalled.push_back(&client("stalled" + std::to_string(n)));
    begin(*stalled.back(), 138000, 1000, start_ + milliseconds(n));
  }
  client_connection& honest = client("honest");
  begin(honest, 600000, 0, start_ + milliseconds(1000));
  EXPECT_TRUE(account_->over());
  EXPECT_EQ(stalled_longest(), "stalled0");
  for (int sweep = 1; sweep <= 50; ++sweep) {
    for (client_connection* each : stalled) receive(*each, 1);
    receive(honest, 8192);
    measure_all(start_ + milliseconds(1000 + 10 * sweep));
    EXPECT_NE(stalled_longest(), "honest");
  }
  // Closed one after the other, the oldest first, until the rest fit.
  std::vector<std::string> closed;
  while (account_->over()) {
    client_connection* chosen = unfinished_messages::stalled_longest(clients_);
    ASSERT_NE(chosen, nullptr);
    closed.push_back(names_.at(chosen));
    chosen->release_grant();
  }
  EXPECT_EQ(closed, (std::vector<std::string>{"stalled0", "stalled1", "stalled2", "stalled3"}));
  EXPECT_EQ(account_->counted(), 3 * 138000 + 600000u);
}

TEST_F(unfinished_messages_test, a_new_message_counts_as_grown_shortly_before_its_begin) {
  client_connection& arriving = client("arriving");
  begin(arriving, 500000, 0, start_);
  receive(arriving, 4096);
  measure_all(start_ + milliseconds(100));
  struct begin_case {
    const char* name;
    milliseconds after_the_growth;
    const char* closed_first;
  };
  // Within the grace the newcomer (which has shown nothing) goes first; after it, the message that
  // has not grown since. Of two that last grew at the same time, the one that received less.
  const begin_case cases[] = {
      {"just after", milliseconds(5), "newcomer"},
      {"at the grace", milliseconds(20), "newcomer"},
      {"after the grace", milliseconds(30), "arriving"},
  };
  for (const begin_case& c : cases) {
    SCOPED_TRACE(c.name);
    client_connection& newcomer = client("newcomer");
    begin(newcomer, 100000, 0, start_ + milliseconds(100) + c.after_the_growth);
    EXPECT_EQ(stalled_longest(), c.closed_first);
    newcomer.release_grant();
  }
}

TEST_F(unfinished_messages_test, measures_what_a_message_holds_until_it_ends) {
  client_connection& fragmented = client("fragmented");
  begin(fragmented, 1000, 1000, start_);
  EXPECT_EQ(account_->counted(), 1000u);
  // A further fragment grows its buffer: counted at what it holds now.
  buffers_.at(&fragmented)->reserve(300000);
  EXPECT_TRUE(account_->measure(fragmented, start_ + milliseconds(10)));
  EXPECT_GE(account_->counted(), 300000u);
  // Its growth since is no read's worth: it has stalled since its begin.
  EXPECT_EQ(fragmented.grown_at, start_ - unfinished_messages::begin_grace);
  receive(fragmented, unfinished_messages::growth_step);
  EXPECT_TRUE(account_->measure(fragmented, start_ + milliseconds(20)));
  EXPECT_EQ(fragmented.grown_at, start_ + milliseconds(20));
  // The message ended (its buffer went with it): nothing more is counted.
  buffers_.clear();
  EXPECT_FALSE(account_->measure(fragmented, start_ + milliseconds(30)));
  EXPECT_EQ(account_->counted(), 0u);
  EXPECT_EQ(stalled_longest(), "none");
}

}  // namespace
}  // namespace vexo::api
