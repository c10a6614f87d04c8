// The files of PRESENT depots on the API server's local HTTP server, fetched with curl: the
// CURRENT build's files under their pipeline addresses, unchanged while the NEXT build's
// depots arrive, and the NEXT build's after its promotion.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "free_port.h"
#include "road_fixture.h"
#include "router_fixture.h"
#include "vexo/api/server.h"

namespace vexo::pipeline::test {
namespace {

// The body curl fetches from the URL; empty when it fails.
std::string curl(const std::string& url) {
  std::string body;
  FILE* pipe = popen(("curl -sf --noproxy '*' '" + url + "'").c_str(), "r");
  if (pipe == nullptr) return body;
  char buffer[4096];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) body.append(buffer, got);
  return pclose(pipe) == 0 ? body : std::string();
}

// The process-wide API server with its HTTP file server on free loopback ports.
class api_scope {
 public:
  api_scope() {
    api::server::options options;
    options.first_port = options.last_port = api::test::free_port();
    options.http_first_port = options.http_last_port = api::test::free_port();
    api::server::create(options)->start();
    EXPECT_TRUE(api::server::current()->wait_until_listening());
  }
  ~api_scope() {
    api::server::current()->stop();
    api::server::current()->join();
    api::server::destroy();
  }

 private:
  router::test::router_scope router_;
};

TEST(Publishing, TheCurrentBuildsFilesAreServedUntilTheNextBuildIsPromoted) {
  api_scope api;
  road test;
  nlohmann::json plan = app_plan();
  nlohmann::json older = plan["builds"][0];
  older["build_id"] = 100;
  older["depots"][0]["files"]["bin/app.txt"] = "app of 1.0.0\n";
  plan["builds"].insert(plan["builds"].begin(), older);
  plan["offer"] = 100;
  test.channel().generate(plan);
  test.open();
  const std::string address = "pipeline://app/bin/app.txt";
  EXPECT_EQ(test.facade().pipeline_url_to_local(address), "");

  ASSERT_TRUE(test.facade().check_now());
  ASSERT_TRUE(test.wait_for({Status::UPDATE_READY, Status::UPDATER_ERROR}));
  // Depots of a build that is not installed are not CURRENT files.
  EXPECT_EQ(test.facade().pipeline_url_to_local(address), "");
  test.facade().promote_build();
  test.facade().reset();
  const std::string url = test.facade().pipeline_url_to_local(address);
  ASSERT_FALSE(url.empty());
  EXPECT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
  EXPECT_EQ(curl(url), "app of 1.0.0\n");
  EXPECT_EQ(test.facade().pipeline_url_to_local("pipeline://app/bin/missing.txt"), "");

  test.channel().offer("200");
  ASSERT_TRUE(test.facade().check_now());
  ASSERT_TRUE(test.wait_for({Status::UPDATE_READY, Status::UPDATER_ERROR}));
  ASSERT_EQ(test.facade().get_depot("200", "app").state(), Depot::PRESENT);
  EXPECT_EQ(test.facade().pipeline_url_to_local(address), url);
  EXPECT_EQ(curl(url), "app of 1.0.0\n");

  test.facade().promote_build();
  test.facade().reset();
  const std::string promoted = test.facade().pipeline_url_to_local(address);
  EXPECT_NE(promoted, url);
  EXPECT_EQ(curl(promoted), "app of 2.0.0\n");
  EXPECT_FALSE(fs::exists(test.storage_root() / "depots/100"));
}

}  // namespace
}  // namespace vexo::pipeline::test
