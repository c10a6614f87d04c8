// Endpoint queues: one request at a time in push order, pending and detached handlers, handler
// failures, requests completed before their turn, flow control with its fixed generator (and no
// lock held while a pusher waits), cancelling by registration and on deletion, tokens and
// idleness.

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "message_queue_impl.h"
#include "request_impl.h"
#include "router_fixture.h"

namespace vexo::router::test {
namespace {

using util::logging::error;
using util::logging::info;

// Exercises endpoint queues from the outside: requests are pushed with handlers that succeed,
// throw or stay pending, and the outcome is read from completion callbacks, the active and pending
// lists and the log. A request moves from pending to active when the loop takes it, and leaves the
// active list when it completes. Handlers run on other threads, so the tests wait for a state
// before they check it, and they often park a blocker at the head to hold the rest still. Queues
// come from the current router, so a router_scope must exist before one is made.
std::shared_ptr<message_queue_impl> make_queue(const std::string& name) {
  return std::dynamic_pointer_cast<message_queue_impl>(router::create_message_queue(name));
}

// The handler may be null, which one test uses on purpose; without a completion callback the
// outcome shows only in the request, the queue and the log.
std::shared_ptr<request_impl> new_request(const std::string& path, request_handler handler,
                                          completion_callback completion = nullptr) {
  return std::make_shared<request_impl>(make_message(Message::GET, path), std::move(handler), std::move(completion));
}

// The request stays active and holds its queue until someone else completes it, so a test that
// uses this must complete or cancel it to let the queue go on.
request_handler stay_pending() {
  return [](const std::shared_ptr<request>& r) { return r->pending(); };
}

// Records the order in which handlers ran.
class order_log {
 public:
  request_handler record(const std::string& name) {
    // The handler keeps a pointer to this log, so the log must outlive every request made with it.
    // The name is stored before the request completes, so whoever has seen the completion also
    // finds the name. The inner scope drops the lock first, which keeps it from being held while
    // the completion runs.
    return [this, name](const std::shared_ptr<request>& r) {
      {
        std::lock_guard<std::mutex> guard(mutex_);
        order_.push_back(name);
      }
      return r->complete_success();
    };
  }
  std::vector<std::string> order() {
    std::lock_guard<std::mutex> guard(mutex_);
    return order_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> order_;
};

// Compares pointers, not paths, so another request to the same path does not count.
bool is_active(const std::shared_ptr<message_queue_impl>& queue, const std::shared_ptr<request>& r) {
  for (const auto& active : queue->active_requests()) {
    if (active == r) return true;
  }
  return false;
}

// A queue whose loop is held by a request that stays pending, with pending requests pushed
// without flow control, then flow control switched on with a freshly seeded generator. Going, it
// lets the queue run dry.
class flow_queue {
 public:
  // The blocker must be active before the fillers are pushed, or it would be counted among the
  // pending ones. Each change of flow control needs a stop first, because start on a started queue
  // changes nothing. The second start also gives the fresh generator that the expected delays rest
  // on. Afterwards exactly the given number of requests is pending: flow_queue(5) has 5, with the
  // blocker not counted.
  explicit flow_queue(std::size_t pending) : queue(make_queue("flow")), blocker(new_request("/block", stay_pending())) {
    queue->push_request(blocker);
    EXPECT_TRUE(eventually([&] { return is_active(queue, blocker); }));
    queue->stop();
    queue->start(false);
    for (std::size_t i = 0; i < pending; ++i) queue->push_request(new_request("/filler", succeed()));
    queue->stop();
    queue->start(true);
  }
  // Completing the blocker lets the loop take the fillers and probes; waiting for idleness then
  // keeps them from running on into the next case.
  ~flow_queue() {
    blocker->complete_success();
    queue->wait_until_idle();
  }

  // The flow-control delay of one more push (without waiting for it).
  std::uint64_t probe() { return queue->enqueue_request(new_request("/probe", succeed())).delay_ms; }

  const std::shared_ptr<message_queue_impl> queue;
  const std::shared_ptr<request_impl> blocker;
};

TEST(MessageQueue, PushOntoAnIdleQueueStartsAJobAndDrawsNothing) {
  router_scope scope;
  auto queue = make_queue("idle");
  collector done;
  // True here, where the push set off a processing job; a push behind a blocked request returns
  // false, as a later test shows.
  EXPECT_TRUE(queue->push_request(new_request("/one", succeed(), done.callback())));
  ASSERT_TRUE(done.wait(1));
  // The delay is a remainder by the pending count, and with nothing pending there is no such
  // count, so no flow control line may appear.
  for (const std::string& text : scope.recorder->texts(info)) EXPECT_EQ(text.find("Flow control"), std::string::npos) << text;
  EXPECT_TRUE(scope.recorder->contains(info, "pushing request [GET /one] onto idle\n"));
  EXPECT_TRUE(scope.recorder->contains(info, " starting new processing job for idle\n"));
  EXPECT_TRUE(scope.recorder->contains(info, "Q(idle): handling [GET /one]\n"));
  // Written after the handler completed the request: the callback may come first.
  EXPECT_TRUE(eventually([&] { return scope.recorder->contains(info, "Q(idle): handled  [GET /one]\n"); }));
}

TEST(MessageQueue, FirstDelayOfAFreshGeneratorIsItsFirstOutputModuloThePendingCount) {
  router_scope scope;
  // std::ranlux24_base seeded with 19780503 first yields 15039276.
  struct delay_case {
    std::size_t pending;
    std::uint64_t delay_ms;
  };
  const delay_case cases[] = {{1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 1}, {8, 4}, {100, 76}, {1000, 276}};
  // The count is taken before the probe itself is added: 15039276 modulo 5 is 1, modulo 8 is 4 and
  // modulo 1000 is 276. Each case has its own temporary queue, so each starts from the first
  // output, and the temporary runs dry before the next case begins.
  for (const delay_case& c : cases) EXPECT_EQ(flow_queue(c.pending).probe(), c.delay_ms) << c.pending;
}

TEST(MessageQueue, SuccessiveDelaysFollowTheGenerator) {
  router_scope scope;
  flow_queue flow(5);
  // The next outputs are 16323925, 14283486, 7150092, 68089; the pending count grows by one each.
  const std::uint64_t expected[] = {1, 1, 0, 4, 4};
  // Each probe stays queued behind the blocker, so the divisor grows: 15039276 mod 5 = 1, 16323925
  // mod 6 = 1, 14283486 mod 7 = 0, 7150092 mod 8 = 4, 68089 mod 9 = 4.
  for (std::uint64_t delay : expected) EXPECT_EQ(flow.probe(), delay);
  // This line belongs to the fourth probe, which found 8 requests pending; the third found 7 and
  // drew 0.
  EXPECT_TRUE(scope.recorder->contains(info, "Flow control flow has 8 items, waiting 4 milliseconds\n"));
  EXPECT_EQ(scope.recorder->count(info, "Flow control flow has 7 items, waiting 0 milliseconds\n"), 0u)
      << "no line for a delay of 0";
}

TEST(MessageQueue, StartOnAStartedQueueKeepsItsSettingAndGenerator) {
  router_scope scope;
  flow_queue flow(5);
  EXPECT_EQ(flow.probe(), 1u);
  flow.queue->start(false);
  EXPECT_EQ(flow.queue->flow_control(), 1);
  // The two outcomes differ, so the value tells them apart: the second output, 16323925, gives 1
  // modulo 6, while a reseeded generator would give 15039276 modulo 6, which is 0.
  EXPECT_EQ(flow.probe(), 1u) << "not reseeded: the second output";
}

TEST(MessageQueue, FlowControlWaitHoldsNoLock) {
  router_scope scope;
  flow_queue flow(1000);
  const std::shared_ptr<message_queue_impl>& queue = flow.queue;
  std::atomic<bool> pushed{false};
  std::thread pusher([&] {
    queue->push_request(new_request("/slow", succeed()));  // waits 276 ms
    pushed = true;
  });
  // The 1000 fillers and the slow request make 1001: the request is already queued while its
  // pusher still waits, so the delay holds back the pusher and not the request.
  ASSERT_TRUE(eventually([&] { return queue->pending_requests().size() == 1001; }));
  flow.blocker->complete_success();  // the loop runs on while the pusher waits
  // One request served is proof enough, and leaves the wait's whole length for a slow machine.
  ASSERT_TRUE(eventually([&] { return queue->pending_requests().size() < 1000; }, 5s));
  // If the wait held the queue's lock, the loop could not take requests until the pusher was done,
  // and the flag would already be set by now.
  EXPECT_FALSE(pushed) << "the queue was served during the wait";
  pusher.join();
  queue->wait_until_idle();
}

TEST(MessageQueue, StoppedQueueKeepsPushesInOrderUntilStarted) {
  router_scope scope;
  auto queue = make_queue("stopped");
  EXPECT_TRUE(queue->stop());
  EXPECT_FALSE(queue->is_started());
  order_log ran;
  collector done;
  for (const char* name : {"a", "b", "c", "d"}) queue->push_request(new_request(std::string("/") + name, ran.record(name), done.callback()));
  // Nothing signals that a handler did not run, so the test allows some time in which a wrongly
  // running loop would show itself.
  std::this_thread::sleep_for(30ms);
  EXPECT_TRUE(ran.order().empty());
  queue->start(true);
  // Each handler records its name before it completes its request, so after four completions the
  // order is full and can be compared at once.
  ASSERT_TRUE(done.wait(4));
  EXPECT_EQ(ran.order(), (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST(MessageQueue, PendingHandlerBlocksTheQueueUntilItsRequestCompletes) {
  router_scope scope;
  auto queue = make_queue("blocking");
  auto first = new_request("/first", stay_pending());
  order_log ran;
  collector done;
  queue->push_request(first);
  ASSERT_TRUE(eventually([&] { return is_active(queue, first); }));
  // False because the queue is held by the first request: this push starts no job.
  EXPECT_FALSE(queue->push_request(new_request("/second", ran.record("second"), done.callback())));
  std::this_thread::sleep_for(30ms);
  EXPECT_TRUE(ran.order().empty()) << "nothing else runs meanwhile";
  first->complete_success();
  ASSERT_TRUE(done.wait(1));
  // The loop had ended on the pending request, so it is the completion that finds the queue filled
  // and unserved and asks for a thread to go on.
  EXPECT_TRUE(scope.recorder->contains(info, "Q(blocking): queue not empty and not being serviced... requesting new thread...\n"));
}

TEST(MessageQueue, DetachedHandlerLetsTheNextStartAndStaysActiveUntilCompleted) {
  router_scope scope;
  auto queue = make_queue("detached");
  // Unlike pending(), this status frees the loop for the next request while the request itself
  // stays open.
  auto first = new_request("/first", [](const std::shared_ptr<request>& r) { return r->pending_detached(); });
  collector done;
  queue->push_request(first);
  queue->push_request(new_request("/second", succeed(), done.callback()));
  ASSERT_TRUE(done.wait(1));
  EXPECT_TRUE(is_active(queue, first));
  first->complete_success();
  // Checked without waiting: the completion has to take the request off the active list before it
  // returns.
  EXPECT_TRUE(queue->active_requests().empty());
}

TEST(MessageQueue, HandlerFailuresBecomeCompletions) {
  struct reports : reporter {
    void report_exception(const exception_report& report) override {
      // Reports come from the thread that ran the handler, while the test reads them from its own,
      // so both sides take this mutex.
      std::lock_guard<std::mutex> guard(mutex);
      seen.push_back(report);
    }
    void report_watchdog(const watchdog_report&) override {}
    std::mutex mutex;
    std::vector<exception_report> seen;
  };
  auto reported = std::make_shared<reports>();
  router_scope scope(4, reported);
  struct failure_case {
    const char* path;
    request_handler handler;
    std::int32_t code;
    std::string what;
    std::string error_line;  // empty: none
    std::string type;        // of the report; empty: no report
  };
  // Three kinds of failure: an unpack exception is answered as a bad argument with no error line
  // or report, a standard exception is answered with its type and text, and a thrown int, which
  // has no text to offer, gets a fixed message.
  const std::vector<failure_case> cases = {
      {"/unpack", [](const std::shared_ptr<request>&) -> request::status { throw request_unpack_exception("Wrong payload format!"); },
       Result::INVALID_ARG, "Wrong payload format!", "", ""},
      {"/runtime", [](const std::shared_ptr<request>&) -> request::status { throw std::runtime_error("boom"); },
       Result::FAULTED, "std::runtime_error, boom", "message handler raised exception: std::runtime_error, boom\n",
       "std::runtime_error"},
      {"/other", [](const std::shared_ptr<request>&) -> request::status { throw 7; }, Result::FAULTED,
       "Handler raised an unknown exception.", "message handler raised and unknown exception!\n", "unknown"},
  };
  auto queue = make_queue("failing");
  for (const failure_case& c : cases) {
    collector done;
    queue->push_request(new_request(c.path, c.handler, done.callback()));
    ASSERT_TRUE(done.wait(1)) << c.path;
    EXPECT_EQ(done.completed()[0]->result_code(), c.code) << c.path;
    EXPECT_EQ(done.completed()[0]->result_what(), c.what) << c.path;
    if (!c.error_line.empty()) {
      EXPECT_TRUE(scope.recorder->contains(error, c.error_line)) << c.path;
    }
  }
  // Reports are read straight after the last completion, so a report has to be made before its
  // request completes. Three failures give two reports, in case order because each case waits for
  // its answer before the next push.
  std::lock_guard<std::mutex> guard(reported->mutex);
  ASSERT_EQ(reported->seen.size(), 2u);
  EXPECT_EQ(reported->seen[0].category, "router message handler");
  EXPECT_EQ(reported->seen[0].type, "std::runtime_error");
  EXPECT_EQ(reported->seen[0].message, "message handler for [GET /runtime] raised an exception: boom");
  EXPECT_EQ(reported->seen[1].type, "unknown");
  EXPECT_EQ(reported->seen[1].message, "message handler for [GET /other] raised an unknown exception");
}

TEST(MessageQueue, RequestWithoutHandlerBlocksUntilCompletedFromOutside) {
  router_scope scope;
  auto queue = make_queue("nohandler");
  auto orphan = new_request("/orphan", nullptr);
  collector done;
  queue->push_request(orphan);
  queue->push_request(new_request("/after", succeed(), done.callback()));
  ASSERT_TRUE(eventually([&] {
    return scope.recorder->contains(error, "Q(nohandler): De-queued a request ([GET /orphan]), but it doesn't have a handler!\n");
  }));
  EXPECT_TRUE(is_active(queue, orphan));
  // A short wait that is expected to run out: the request without a handler still holds the queue,
  // so the one behind it gets no answer.
  EXPECT_FALSE(done.wait(1, 30ms));
  orphan->complete(Result::NOT_IMPLEMENTED, "nobody");
  EXPECT_TRUE(done.wait(1));
}

TEST(MessageQueue, RequestCompletedBeforeItsTurnIsDroppedAndTheQueueGoesOn) {
  router_scope scope;
  struct early_case {
    const char* name;
    std::int32_t code;
    // Made from a message that carries a result already (a peer's frame), or completed while
    // it waits behind the blocker.
    bool arrives_completed;
  };
  const early_case cases[] = {
      {"waiting_succeeded", Result::SUCCESS, false},
      {"waiting_cancelled", Result::CANCELLED, false},
      {"waiting_unreachable", Result::UNREACHABLE, false},
      {"arrived_succeeded", Result::SUCCESS, true},
      {"arrived_cancelled", Result::CANCELLED, true},
  };
  for (const early_case& c : cases) {
    auto queue = make_queue(c.name);
    auto blocker = new_request("/block", stay_pending());
    queue->push_request(blocker);
    ASSERT_TRUE(eventually([&] { return is_active(queue, blocker); })) << c.name;

    Message message = make_message(Message::GET, "/early");
    // A result code in the message makes the request count as completed from its construction,
    // before it is ever pushed.
    if (c.arrives_completed) message.mutable_result()->set_code(static_cast<Result::Code>(c.code));
    std::atomic<bool> handled{false};
    auto early = std::make_shared<request_impl>(
        message,
        [&handled](const std::shared_ptr<request>& r) {
          handled = true;
          return r->complete_success();
        },
        nullptr);
    collector after;
    queue->push_request(early);
    queue->push_request(new_request("/after", succeed(), after.callback()));
    if (!c.arrives_completed) early->complete(c.code, "before its turn");
    // Completing a waiting request does not take it out of the pending list: it and the one behind
    // it are both still there, and the loop drops it only when its turn comes.
    ASSERT_EQ(queue->pending_requests().size(), 2u) << c.name;

    blocker->complete_success();
    ASSERT_TRUE(after.wait(1)) << c.name << ": the queue stayed on the early request";
    EXPECT_EQ(after.completed()[0]->result_code(), Result::SUCCESS) << c.name;
    EXPECT_FALSE(handled) << c.name;
    EXPECT_TRUE(queue->active_requests().empty()) << c.name;
    EXPECT_TRUE(scope.recorder->contains(
        info, "Q(" + std::string(c.name) + "): dropped [GET /early]: it was completed before its turn\n"))
        << c.name;
    // The handler and the callback refer to variables of this loop pass, so the queue must be
    // finished with them before the pass ends.
    queue->wait_until_idle();
  }
}

TEST(MessageQueue, UnregisteringCancelsThatRegistrationsRequestsOnly) {
  router_scope scope;
  auto queue = make_queue("shared");
  // Registered before the router starts. A successful registration returns a nonzero token, which
  // later names the registration to remove.
  const std::uint32_t kept = queue->register_handler(Message::BROADCAST, "/kept", succeed(), nullptr);
  const std::uint32_t dropped = queue->register_handler(Message::BROADCAST, "/dropped", stay_pending(), nullptr);
  ASSERT_NE(kept, 0u);
  ASSERT_NE(dropped, 0u);
  EXPECT_TRUE(scope.recorder->contains(info, "Successfully registered for subscription path : /kept \n"));
  (*scope).start();

  collector done;
  // The first /dropped request blocks the queue; the rest wait behind it.
  router::current()->send(make_message(Message::BROADCAST, "/dropped"), done.callback());
  ASSERT_TRUE(eventually([&] { return queue->active_requests().size() == 1; }));
  // The queue now holds one active /dropped request and behind it /kept, /dropped, /kept, so the
  // removal has to deal with both an active and a pending request.
  for (const char* path : {"/kept", "/dropped", "/kept"}) router::current()->send(make_message(Message::BROADCAST, path), done.callback());
  ASSERT_EQ(queue->pending_requests().size(), 3u);

  // Cancelling the active /dropped request also frees the queue; that is what lets the two /kept
  // requests run and makes four answers possible.
  queue->unregister_endpoint(dropped);
  ASSERT_TRUE(done.wait(4));
  // Callbacks run in parallel on the callback queue: the answers in any order.
  std::multiset<std::pair<std::string, std::int32_t>> answers;
  for (const auto& r : done.completed()) answers.emplace(r->path(), r->result_code());
  EXPECT_EQ(answers, (std::multiset<std::pair<std::string, std::int32_t>>{
                         {"/dropped", Result::CANCELLED}, {"/dropped", Result::CANCELLED}, {"/kept", Result::SUCCESS}, {"/kept", Result::SUCCESS}}));
  for (const auto& r : done.completed()) {
    if (r->path() == "/dropped") {
      EXPECT_EQ(r->result_what(), "endpoint was unregistered.");
    }
  }
  // Only the token of /kept is left.
  EXPECT_EQ(queue->tokens().tokens_size(), 1);
  (*scope).stop();
}

TEST(MessageQueue, TokensAreListedInOrderUntilUnregistered) {
  router_scope scope;
  auto queue = make_queue("tokens");
  const std::uint32_t a = queue->register_handler(Message::BROADCAST, "/t1", succeed(), nullptr);
  const std::uint32_t b = queue->register_handler(Message::BROADCAST, "/t2", succeed(), nullptr);
  EXPECT_EQ(b, a + 1);
  // A registration without a handler is refused with 0 and adds nothing to the list, which holds
  // two tokens below.
  EXPECT_EQ(queue->register_handler(Message::BROADCAST, "/t3", nullptr, nullptr), 0u);
  const protocol::RegistrationTokens listed = queue->tokens();
  ASSERT_EQ(listed.tokens_size(), 2);
  EXPECT_EQ(listed.tokens(0), a);
  EXPECT_EQ(listed.tokens(1), b);
  // Zero is what a refused registration returns, so handing it back must be harmless; the two real
  // tokens remain for unregister_all.
  queue->unregister_endpoint(0);  // ignored
  queue->unregister_all();
  EXPECT_EQ(queue->tokens().tokens_size(), 0);
}

TEST(MessageQueue, WaitUntilIdleSleepsAtLeastOnce) {
  router_scope scope;
  auto queue = make_queue("quiet");
  const auto before = std::chrono::steady_clock::now();
  queue->wait_until_idle();
  // Even a queue with no work costs its caller at least 10 ms, so the function sleeps before it
  // can report idleness.
  EXPECT_GE(std::chrono::steady_clock::now() - before, 10ms);
}

TEST(MessageQueue, DeletedOrReleasedQueueCancelsWhatItStillHolds) {
  router_scope scope;
  struct ending_case {
    const char* name;
    bool through_router;
  };
  // The order matters: the second case stops the router for the rest of the test, so the case that
  // deletes through the router must come first.
  for (const ending_case c : {ending_case{"deleted", true}, ending_case{"released", false}}) {
    auto queue = make_queue(c.name);
    // A stopped router no longer lists the queues it made: their last handle then decides.
    if (!c.through_router) (*scope).stop();
    collector done;
    // The three requests cover the states a queue can hold: this one is active without blocking,
    // the next is active and blocks, and the last stays pending behind it. Ending the queue must
    // cancel all three.
    auto detached = new_request("/detached", [](const std::shared_ptr<request>& r) { return r->pending_detached(); }, done.callback());
    auto stuck = new_request("/stuck", stay_pending(), done.callback());
    queue->push_request(detached);
    queue->push_request(stuck);
    ASSERT_TRUE(eventually([&] { return queue->active_requests().size() == 2; })) << c.name;
    queue->push_request(new_request("/waiting", succeed(), done.callback()));
    std::shared_ptr<message_queue> handle = queue;
    // The handle has to be the test's only reference, or resetting it below would not let the
    // queue go.
    queue.reset();
    if (c.through_router) {
      router::delete_message_queue(handle);
      EXPECT_EQ(handle, nullptr);
    } else {
      std::weak_ptr<message_queue> watch = handle;
      handle.reset();
      // The queue's own work may hold a reference a little longer, so its end is waited for and
      // not expected at once.
      EXPECT_TRUE(eventually([&] { return watch.expired(); })) << "the queue went with its last handle";
    }
    ASSERT_TRUE(done.wait(3)) << c.name;
    for (const auto& r : done.completed()) {
      EXPECT_EQ(r->result_code(), Result::CANCELLED) << c.name << r->path();
      EXPECT_EQ(r->result_what(), "endpoint was unregistered.") << c.name << r->path();
    }
  }
}

}  // namespace
}  // namespace vexo::router::test
