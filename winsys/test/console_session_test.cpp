// The machine's sessions: the console's and the further ones, listed and named, and session
// files that are not valid.

#include "winsys/console_session.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scoped_machine_root.h"
#include "winsys/errors.h"

namespace {

using winsys::session_info;

// Follows one machine through its changes: no sessions, further sessions alone, a console session
// that shares an id with one of them, and the console session alone.
TEST(sessions, the_console_comes_first_then_the_further_sessions_in_order) {
  winsys_test::scoped_machine_root root;
  // The stale entry shows that the call replaces the vector's contents instead of adding to them.
  std::vector<session_info> sessions{{7, "stale", winsys::WTSIdle}};
  ASSERT_EQ(winsys::enumerate_sessions(sessions), winsys::ERROR_SUCCESS);
  EXPECT_TRUE(sessions.empty()) << "a fresh machine has none";

  ASSERT_TRUE(winsys::set_other_sessions({{3, "bob", winsys::WTSActive},
                                          {2, "alice", winsys::WTSActive},  // claims the console's id
                                          {4, "carol", winsys::WTSDisconnected}}));
  ASSERT_EQ(winsys::enumerate_sessions(sessions), winsys::ERROR_SUCCESS);
  // While nobody is at the console, id 2 is free and alice is listed. The order 3, 2, 4 is the
  // order given, not a sorted one.
  EXPECT_EQ(sessions, (std::vector<session_info>{{3, "bob", winsys::WTSActive},
                                                 {2, "alice", winsys::WTSActive},
                                                 {4, "carol", winsys::WTSDisconnected}}))
      << "nobody at the console";
  ASSERT_TRUE(winsys::set_console_session(2, "dave"));
  ASSERT_EQ(winsys::enumerate_sessions(sessions), winsys::ERROR_SUCCESS);
  // Dave now holds id 2, so alice's entry gives way and bob and carol keep their places behind
  // him.
  EXPECT_EQ(sessions, (std::vector<session_info>{{2, "dave", winsys::WTSActive},
                                                 {3, "bob", winsys::WTSActive},
                                                 {4, "carol", winsys::WTSDisconnected}}));
  // The file still has alice: the clash is settled when sessions are listed, not in what is
  // stored.
  EXPECT_EQ(winsys_test::read_file(root / "session/sessions.json"),
            "{\n  \"sessions\": [\n"
            "    {\n      \"session_id\": 3,\n      \"state\": \"active\",\n      \"user\": \"bob\"\n    },\n"
            "    {\n      \"session_id\": 2,\n      \"state\": \"active\",\n      \"user\": \"alice\"\n    },\n"
            "    {\n      \"session_id\": 4,\n      \"state\": \"disconnected\",\n      \"user\": \"carol\"\n    }\n"
            "  ]\n}\n");

  std::u16string user;
  struct name_case {
    std::uint32_t session_id;
    std::uint32_t code;
    std::u16string user;
  };
  // Id 2 must give dave rather than the stored alice. The unknown id 5 comes after carol with the
  // same string, so an empty user shows that a failed query clears it.
  const name_case names[] = {{2, winsys::ERROR_SUCCESS, u"dave"},
                             {4, winsys::ERROR_SUCCESS, u"carol"},
                             {5, winsys::ERROR_FILE_NOT_FOUND, u""}};
  for (const name_case& c : names) {
    EXPECT_EQ(winsys::query_session_user_name(c.session_id, user), c.code) << c.session_id;
    EXPECT_EQ(user, c.user) << c.session_id;
  }

  // An empty list removes the further sessions and leaves the console's.
  ASSERT_TRUE(winsys::set_other_sessions({}));
  ASSERT_EQ(winsys::enumerate_sessions(sessions), winsys::ERROR_SUCCESS);
  EXPECT_EQ(sessions, (std::vector<session_info>{{2, "dave", winsys::WTSActive}}));
}

TEST(sessions, a_session_file_that_is_not_valid_lists_nothing) {
  winsys_test::scoped_machine_root root;
  // Somebody is at the console, so an empty list below means that a faulty file hides this session
  // too, with no partial result.
  ASSERT_TRUE(winsys::set_console_session(1, "alice"));
  // The faults are text that is no JSON, an unknown state name, the highest 32-bit number as an
  // id, a missing user and a missing list.
  const char* const broken[] = {
      "not json",
      R"({"sessions": [{"session_id": 2, "user": "bob", "state": "asleep"}]})",
      R"({"sessions": [{"session_id": 4294967295, "user": "bob", "state": "active"}]})",
      R"({"sessions": [{"session_id": 2, "state": "active"}]})",
      R"({"other": []})",
  };
  for (const char* text : broken) {
    winsys_test::write_file(root / "session/sessions.json", text);
    std::vector<session_info> sessions;
    EXPECT_EQ(winsys::enumerate_sessions(sessions), winsys::ERROR_BADDB) << text;
    EXPECT_TRUE(sessions.empty()) << text;
  }
  // The setter refuses similar faults itself: the id that stands for no console session, a state
  // number it does not accept, and a user name that is not UTF-8.
  EXPECT_FALSE(winsys::set_other_sessions({{winsys::NO_CONSOLE_SESSION, "bob", winsys::WTSActive}}));
  EXPECT_FALSE(winsys::set_other_sessions({{2, "bob", static_cast<winsys::session_state>(10)}}));
  EXPECT_FALSE(winsys::set_other_sessions({{2, "\xff", winsys::WTSActive}}));
}

}  // namespace
