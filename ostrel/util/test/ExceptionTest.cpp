/*
 * Checks how exceptions are thrown, collect locations, are formatted and pass through the filters.
 * Catch runs a thrower and hands back what it threw, so the tests can look at code, message and
 * locations as plain data. Sites are checked against __LINE__ taken on the line before the macro,
 * so the two lines have to stay together. The filter test differs from the rest: it changes a
 * process-wide list, and TallyScope silences its filters afterwards.
 */
#include "ostrel/util/Exception.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "RunCommand.h"

namespace ostrel {
namespace util {
namespace {

const std::string THIS_FILE = "ostrel/util/test/ExceptionTest.cpp";
// __DATE__ and __TIME__ keep one value through a translation unit, so this equals what the macros
// record in this file.
const std::string BUILD_TIME = __DATE__ " " __TIME__;

struct Site {
  std::string function;
  ui32 line;
};

Site lastThrowSite;

void ThrowMessage(std::size_t got, std::size_t expected) {
  // __LINE__ + 1 means the throw on the next line, so nothing may come between them. The site is
  // stored before the throw, since nothing after it runs. {anonymous} is how GCC spells an unnamed
  // namespace in a function's pretty name.
  lastThrowSite = {"ostrel::util::{anonymous}::ThrowMessage", __LINE__ + 1};
  OSTREL_UTIL_THROW_MESSAGE("Read (&value, %zu) != %zu", got, expected);
}

template <typename Thrower>
Exception Catch(Thrower thrower) {
  try {
    thrower();
  } catch (const Exception& exception) {
    return exception;
  }
  ADD_FAILURE() << "nothing thrown";
  return Exception(0, "", {});
}

TEST(Exception, ThrowRecordsTheSiteAsFirstLocation) {
  const Exception e = Catch([] { ThrowMessage(3, 4); });
  EXPECT_EQ(e.errorCode, -1);
  EXPECT_EQ(e.message, "Read (&value, 3) != 4");
  EXPECT_STREQ(e.what(), "Read (&value, 3) != 4");
  ASSERT_EQ(e.location.size(), 1u);
  EXPECT_EQ(e.location[0].file, THIS_FILE);
  EXPECT_EQ(e.location[0].function, lastThrowSite.function);
  EXPECT_EQ(e.location[0].line, lastThrowSite.line);
  EXPECT_EQ(e.location[0].buildTime, BUILD_TIME);
}

TEST(Exception, ThrowMacrosBuildCodeAndMessage) {
  // The system text ends in a line break, which shows up here as the one space before the bracket.
  // 87 is printed in hex and decimal, as 0x57:87. The formatted message follows the bracket
  // directly, so the format " (%s)" brings its own space.
  const struct {
    Exception exception;
    OSTREL_UTIL_ERROR_CODE code;
    std::string message;
  } cases[] = {
      {Catch([] { OSTREL_UTIL_THROW(5, "plain"); }), 5, "plain"},
      {Catch([] { OSTREL_UTIL_THROW_ERROR_CODE(87); }), 87,
       "[0x57:87 - The parameter is incorrect. ]"},
      {Catch([] { OSTREL_UTIL_THROW_ERROR_CODE_AND_MESSAGE(2, " (%s)", "C:\\x"); }), 2,
       "[0x2:2 - The system cannot find the file specified. ] (C:\\x)"},
      {Catch([] { OSTREL_UTIL_THROW_MESSAGE("no arguments"); }), -1, "no arguments"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.exception.errorCode, c.code);
    EXPECT_EQ(c.exception.message, c.message);
    ASSERT_EQ(c.exception.location.size(), 1u);
    EXPECT_EQ(c.exception.location[0].file, THIS_FILE);
  }
}

TEST(Exception, TracebackAndReportListEveryLocationInOrder) {
  Exception e("a.cpp", "ns::A::F", 10, "Jun 23 2021 20:15:57", 87, "msg");
  EXPECT_EQ(e.GetTraceback(), "thrown from a.cpp, function ns::A::F, line 10 (Jun 23 2021 20:15:57)");

  const Exception onlyThrown = e;
  e.AppendLocation("b.cpp", "ns::B::G", 20, "Jun 24 2021 01:02:03");
  e.AppendLocation("c.cpp", "H", 4294967295u, "t");
  const std::string traceback =
      "thrown from a.cpp, function ns::A::F, line 10 (Jun 23 2021 20:15:57)\n"
      "  seen at b.cpp, function ns::B::G, line 20 (Jun 24 2021 01:02:03)\n"
      "  seen at c.cpp, function H, line 4294967295 (t)";
  EXPECT_EQ(e.GetTraceback(), traceback);
  EXPECT_EQ(e.Report(), "msg\nTraceback:\n" + traceback);
  // Copies are independent.
  EXPECT_EQ(onlyThrown.location.size(), 1u);

  const Exception empty(-1, "x", {});
  EXPECT_EQ(empty.GetTraceback(), "");
  EXPECT_EQ(empty.Report(), "x\nTraceback:\n");
}

TEST(Exception, NoteLocationAppendsTheCurrentSite) {
  Exception e("a.cpp", "F", 1, "t", -1, "m");
  // Names the macro's line just below, so keep the two lines adjacent.
  const ui32 line = __LINE__ + 1;
  OSTREL_UTIL_EXCEPTION_NOTE_LOCATION(e);
  ASSERT_EQ(e.location.size(), 2u);
  EXPECT_EQ(e.location[1].file, THIS_FILE);
  EXPECT_EQ(e.location[1].line, line);
  EXPECT_EQ(e.location[1].buildTime, BUILD_TIME);
  // The test body is a member of a class that GoogleTest names after suite and test, so the test's
  // name is looked for inside the longer function name.
  EXPECT_NE(e.location[1].function.find("NoteLocationAppendsTheCurrentSite"), std::string::npos);
}

TEST(Exception, QualifiedFunctionNameKeepsOnlyTheQualifiedName) {
  // Return type, parameters, qualifiers and the [with ...] part have to go, but cutting at the
  // first parenthesis, space or angle bracket would be wrong: operator() has parentheses in its
  // name, operator bool a space, operator< an unmatched bracket, and Map<int, std::pair<int, int>
  // > spaces and commas within its arguments. A lambda is reported as the function around it.
  const struct {
    const char* pretty;
    const char* name;
  } cases[] = {
      {"static void ostrel::util::Exception::AddFilter(ostrel::util::Exception::Filter::UniquePtr)",
       "ostrel::util::Exception::AddFilter"},
      {"std::string ostrel::util::Exception::Report() const", "ostrel::util::Exception::Report"},
      {"ostrel::util::Exception::Exception(std::string, ui32)",
       "ostrel::util::Exception::Exception"},
      {"ostrel::util::Directory::~Directory()", "ostrel::util::Directory::~Directory"},
      {"int main()", "main"},
      {"std::vector<T> ns::A::G(T) const [with T = std::basic_string<char>]", "ns::A::G"},
      {"void ns::A::operator()(int)", "ns::A::operator()"},
      {"bool ns::A::operator<(const ns::A&) const", "ns::A::operator<"},
      {"ns::A::operator bool() const", "ns::A::operator bool"},
      {"ns::F()::<lambda()>", "ns::F"},
      {"void ns::Map<int, std::pair<int, int> >::Put(int)", "ns::Map<int, std::pair<int, int> >::Put"},
  };
  for (const auto& c : cases) EXPECT_EQ(QualifiedFunctionName(c.pretty), c.name) << c.pretty;
}

TEST(Exception, FormatErrorCodeUsesTheSystemText) {
  // The hex form is unsigned and the decimal one signed: 0x80004005 is 2147500037, and less 2^32
  // that is -2147467259. Codes without a system text, such as 0xDEAD, get a fixed phrase. The
  // casts are needed because braces refuse a constant that does not fit the signed type.
  const struct {
    OSTREL_UTIL_ERROR_CODE code;
    const char* text;
  } cases[] = {
      {87, "[0x57:87 - The parameter is incorrect. ]"},
      {8, "[0x8:8 - Not enough memory resources are available to process this command. ]"},
      {0, "[0x0:0 - The operation completed successfully. ]"},
      {0xDEAD, "[0xdead:57005 - Unable to find message text]"},
      {-1, "[0xffffffff:-1 - Unable to find message text]"},
      {static_cast<OSTREL_UTIL_ERROR_CODE>(0x80004005), "[0x80004005:-2147467259 - Unspecified error ]"},
      {static_cast<OSTREL_UTIL_ERROR_CODE>(0x8000FFFF), "[0x8000ffff:-2147418113 - Unable to find message text]"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatErrorCode(c.code), c.text) << c.code;
  EXPECT_EQ(FormatErrorCodeAndMessage(2, " (%s)", "a/b"),
            "[0x2:2 - The system cannot find the file specified. ] (a/b)");
  // A code mapped from an errno value without a Windows counterpart keeps the errno text.
  const auto refused = static_cast<OSTREL_UTIL_ERROR_CODE>(winsys::error_from_errno(ECONNREFUSED));
  EXPECT_EQ(FormatErrorCode(refused),
            FormatString("[0x%x:%d - Connection refused ]", static_cast<unsigned>(refused), refused));
}

// The raw text keeps its CR LF, where FormatErrorCode shows a space, and an unknown code gives an
// empty string, so the caller's message then stands alone.
TEST(Exception, FormatSystemMessageKeepsTheLineEnd) {
  EXPECT_EQ(FormatSystemMessage(87), "The parameter is incorrect.\r\n");
  EXPECT_EQ(FormatSystemMessage(0xDEAD), "");
  EXPECT_EQ(FormatSystemMessageAndMessage(5, "%d", 7), "Access is denied.\r\n7");
  EXPECT_EQ(FormatSystemMessageAndMessage(0xDEAD, "%s", "x"), "x");
}

TEST(Exception, FormatCRTErrorCodeMatchesTheCLibraryText) {
  const int numbers[] = {ENOENT, EACCES, EINVAL, ERANGE, 0, 12345};
  std::string list;
  for (const int number : numbers) list += std::to_string(number) + ",";
  // Python asks the C library for the same texts, which spares the test a fixed wording. It prints
  // one line for each number in list order, which the getline loop relies on.
  const test::CommandResult python = test::RunCommand(
      "python3 -c 'import os\nfor n in [" + list + "]: print(os.strerror(n))'");
  ASSERT_EQ(python.status, 0);
  std::istringstream texts(python.out);
  for (const int number : numbers) {
    std::string text;
    ASSERT_TRUE(std::getline(texts, text));
    EXPECT_EQ(FormatCRTErrorCode(number),
              FormatString("[0x%x:%d - %s]", static_cast<unsigned>(number), number, text.c_str()));
  }
  EXPECT_EQ(FormatCRTErrorCodeAndMessage(ENOENT, " (%s)", "f"),
            "[0x2:2 - No such file or directory] (f)");
}

// The filter list is process-wide and only grows, so a test's filters outlive it: what they count
// lives as long as they do, and once the test ends they pass every exception unasked.
struct Tally {
  std::atomic<int> asked{0};
  std::atomic<bool> active{true};
};

struct RecordingFilter : Exception::Filter {
  RecordingFilter(std::shared_ptr<Tally> tally_, OSTREL_UTIL_ERROR_CODE veto_)
      : tally(std::move(tally_)), veto(veto_) {}
  bool FilterException(const Exception& exception) override {
    // An ended filter must pass the exception before it counts or compares, or it would still veto
    // exceptions in later tests.
    if (!tally->active) return true;
    ++tally->asked;
    return exception.errorCode != veto;
  }
  const std::shared_ptr<Tally> tally;
  const OSTREL_UTIL_ERROR_CODE veto;
};

// Ends a test's filters when the test ends.
struct TallyScope {
  ~TallyScope() {
    for (const auto& tally : tallies) tally->active = false;
  }
  std::shared_ptr<Tally> Make() { return tallies.emplace_back(std::make_shared<Tally>()); }
  std::vector<std::shared_ptr<Tally>> tallies;
};

// One test walks through the list's states, since filters cannot be taken out.
TEST(Exception, FiltersAreAskedInOrderUntilTheFirstVeto) {
  const Exception five(5, "five", {});
  const Exception six(6, "six", {});
  EXPECT_TRUE(Exception::FilterException(five));

  TallyScope scope;
  const std::shared_ptr<Tally> first = scope.Make();
  const std::shared_ptr<Tally> second = scope.Make();
  Exception::AddFilter(std::make_unique<RecordingFilter>(first, 5));
  Exception::AddFilter(std::make_unique<RecordingFilter>(second, 6));

  const Exception rejected = Catch([] { Exception::AddFilter(nullptr); });
  EXPECT_EQ(rejected.errorCode, 87);
  EXPECT_EQ(rejected.message, FormatErrorCode(87));
  EXPECT_NE(rejected.location[0].function.find("AddFilter"), std::string::npos);

  EXPECT_FALSE(Exception::FilterException(five));
  // The count is 1, so neither adding the filters nor the rejected null asked this one.
  EXPECT_EQ(first->asked, 1);
  EXPECT_EQ(second->asked, 0);  // not asked after the veto
  EXPECT_FALSE(Exception::FilterException(six));
  EXPECT_EQ(first->asked, 2);
  EXPECT_EQ(second->asked, 1);

  // Filters added and asked from many threads at once.
  const std::shared_ptr<Tally> added = scope.Make();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        Exception::AddFilter(std::make_unique<RecordingFilter>(added, 0));
        Exception::FilterException(six);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Cleared after the joins, so only the next call counts. Its code 7 matches none of the vetoes
  // 5, 6 and 0, so the whole list is walked and each of the 4 * 25 = 100 added filters is asked
  // once.
  added->asked = 0;
  EXPECT_TRUE(Exception::FilterException(Exception(7, "seven", {})));
  EXPECT_EQ(added->asked, 100);
}

}  // namespace
}  // namespace util
}  // namespace ostrel
