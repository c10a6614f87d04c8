// The router log: lines reach the sink unchanged with their type, are dropped without one, and
// are formatted only when the sink would write them.

#include <gtest/gtest.h>

#include "router_fixture.h"

namespace vexo::router::test {
namespace {

using util::logging::error;
using util::logging::info;
using util::logging::warning;

TEST(RouterLog, LinesWithoutSinkAreDropped) {
  log().set_sink(std::weak_ptr<util::logging::sink_interface>());
  EXPECT_FALSE(log().enabled(error));
  log(error, "nowhere\n");
  auto sink = std::make_shared<recording_sink>();
  log().set_sink(sink);
  log(error, "Something broke\n");
  log("plain\n");
  const auto lines = sink->lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].type, 2);
  EXPECT_EQ(lines[0].text, "Something broke\n");
  EXPECT_EQ(lines[1].type, 0);
  sink.reset();
  log(error, "after the sink went\n");
  log().set_sink(std::weak_ptr<util::logging::sink_interface>());
}

TEST(RouterLog, LinesAreFormattedOnlyWhenWritten) {
  log_recorder recorder;
  recorder->lowest_type = warning;
  int formatted = 0;
  const auto argument = [&formatted] {
    ++formatted;
    return "x";
  };
  VEXO_ROUTER_INFO("skipped %s\n", argument());
  EXPECT_EQ(formatted, 0);
  VEXO_ROUTER_WARNING("written %s\n", argument());
  EXPECT_EQ(formatted, 1);
  EXPECT_EQ(recorder->texts(warning), std::vector<std::string>{"written x\n"});
  EXPECT_TRUE(recorder->texts(info).empty());
}

TEST(RouterLog, RouterWithoutSinkLeavesTheLogSilent) {
  router::options quiet;
  router::create("quiet", quiet);
  EXPECT_FALSE(log().enabled(error));
  router::destroy();
}

TEST(RouterLog, RemoteRouterIsMadeWhenAsked) {
  router::options remote;
  remote.remote = true;
  router::create("remote", remote);
  ASSERT_NE(router::current(), nullptr);
  EXPECT_EQ(router::current()->name(), "remote");
  // Not started: no link to a peer yet.
  EXPECT_FALSE(router::current()->is_connected());
  router::destroy();
}

}  // namespace
}  // namespace vexo::router::test
