// Futures: resolution by the first completion, waits with and without a limit, failures that
// resolve at once, and many waiters.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "future_result_impl.h"
#include "request_impl.h"
#include "router_fixture.h"
#include "vexo/router/future_result.h"

namespace vexo::router::test {
namespace {

using util::logging::warning;

// Drives futures through the requests tied to them: request_for attaches the future before the
// request can complete, and the completion then resolves the future and releases its waiters. The
// first completion, good or bad, fixes the answer, and a later one leaves it alone and logs a
// warning. A failure can also be set directly on the future. Only the broadcast test sends through
// a started router.
std::shared_ptr<request_impl> request_for(const std::shared_ptr<future_result_impl>& future, const char* path) {
  auto r = std::make_shared<request_impl>(make_message(Message::BROADCAST, path), request_handler(), completion_callback());
  r->set_future(future);
  return r;
}

TEST(FutureResult, ReadyOnlyOnceResolved) {
  auto future = std::make_shared<future_result_impl>();
  EXPECT_FALSE(future->ready());
  auto r = request_for(future, "/a");
  r->complete_success();
  EXPECT_TRUE(future->ready());
  EXPECT_EQ(future->get(), r);
}

TEST(FutureResult, WaitForGivesUpAfterItsLimitOrReturnsOnResolution) {
  auto future = std::make_shared<future_result_impl>();
  auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(future->wait_for(50));
  EXPECT_GE(std::chrono::steady_clock::now() - before, 50ms);

  auto r = request_for(future, "/a");
  std::thread completer([r] {
    std::this_thread::sleep_for(20ms);
    r->complete_success();
  });
  before = std::chrono::steady_clock::now();
  EXPECT_TRUE(future->wait_for(10000));
  // The bound lies well under the 10 second limit, so meeting it shows that the completion after
  // about 20 ms ended the wait, not the limit.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  completer.join();
}

TEST(FutureResult, FirstCompletionWinsAndLaterOnesAreNoted) {
  log_recorder recorder;
  auto future = std::make_shared<future_result_impl>();
  auto first = request_for(future, "/first");
  auto second = request_for(future, "/second");
  // A failed completion resolves the future just as a success would, so the success that follows
  // cannot replace it.
  first->complete(Result::NOT_FOUND, "first");
  second->complete_success();
  EXPECT_EQ(future->get(), first);
  EXPECT_EQ(recorder->count(warning,
                            "trying to set result to a future_result twice - are you trying to get results from BROADCASTs?\n"),
            1u);
}

TEST(FutureResult, FailureResolvesAtOnceWithASetToThePath) {
  log_recorder recorder;
  auto future = std::make_shared<future_result_impl>();
  future->set_failure(make_message(Message::GET, "/missing"), Result::NO_SUCH_PATH, "message path '/missing' not found.");
  ASSERT_TRUE(future->ready());
  const auto answer = future->get();
  EXPECT_EQ(answer->result_code(), Result::NO_SUCH_PATH);
  EXPECT_EQ(answer->result_what(), "message path '/missing' not found.");
  // The message passed in was a GET: the answer keeps its path but not its verb.
  EXPECT_EQ(answer->message().verb(), Message::SET);
  EXPECT_EQ(answer->path(), "/missing");
  // The log prints the result code as 32-bit hexadecimal, so a negative code shows in two's
  // complement: fffffffd is -3.
  EXPECT_TRUE(recorder->contains(warning, "Request ([SET /missing]) failed with fffffffd: message path '/missing' not found.\n"));
}

TEST(FutureResult, EveryWaiterGetsTheSameRequest) {
  auto future = std::make_shared<future_result_impl>();
  std::vector<std::shared_ptr<request>> got(4);
  std::vector<std::thread> waiters;
  // The vector has its full size before the threads start and each thread writes its own slot, so
  // no lock is needed; the joins below come before the slots are read.
  for (std::size_t i = 0; i < got.size(); ++i) waiters.emplace_back([&, i] { got[i] = future->get(); });
  std::this_thread::sleep_for(20ms);
  auto r = request_for(future, "/all");
  r->complete_success();
  for (std::thread& t : waiters) t.join();
  for (const auto& each : got) EXPECT_EQ(each, r);
}

TEST(FutureResult, BroadcastWithAFutureResolvesWithTheFirstOfItsRequests) {
  router_scope scope;
  // Two endpoints on one path turn a single broadcast into two requests that share the future.
  for (const char* name : {"one", "two"}) {
    router::register_endpoint(std::make_shared<test_endpoint>(name, [](test_endpoint& e) {
      e.add_handler(Message::BROADCAST, "/both", succeed(), nullptr);
    }));
  }
  scope->start();
  const auto future = scope->send_future(make_message(Message::BROADCAST, "/both"));
  ASSERT_TRUE(future->wait_for(10000));
  EXPECT_TRUE(future->get()->succeeded());
  // The future is resolved by the first request, so the second may still be running here and its
  // warning has to be waited for.
  EXPECT_TRUE(eventually([&] {
    return scope.recorder->contains(
        warning, "trying to set result to a future_result twice - are you trying to get results from BROADCASTs?\n");
  }));
  scope->stop();
}

TEST(FutureResult, DroppedFutureIsSkippedByCompletion) {
  auto future = std::make_shared<future_result_impl>();
  auto r = request_for(future, "/gone");
  // The test gives up its own handle before the completion, which must still finish normally and
  // report done.
  future.reset();
  EXPECT_EQ(r->complete_success(), request::status::done);
}

}  // namespace
}  // namespace vexo::router::test
