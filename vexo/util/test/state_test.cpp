// The state machine: start and stop order, triggers, the four transition kinds and their
// order, queued triggers, and the texts it gives.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "util_log.h"
#include "vexo/util/state.h"

namespace vexo::util {
namespace {

using namespace std::chrono_literals;
using ostrel::util::LoggerMgr;

// The endpoint life cycle, recording every entry and exit.
class life_cycle : public ::testing::Test {
 protected:
  // Builds a straight chain, init to stopped, with one named trigger per step. The machine is not
  // started here, so that tests can still add transitions or replace hooks first.
  void SetUp() override {
    machine.set_on_enter([this] { log.push_back("enter machine"); });
    machine.set_on_exit([this] { log.push_back("exit machine"); });
    for (const char* name : {"init", "starting", "started", "stopping", "stopped"}) {
      // name is captured by value; it points to a string literal, so the hooks can use it long
      // after this loop has ended.
      states.push_back(machine.add_state(name, [this, name] { log.push_back(std::string("enter ") + name); },
                                         [this, name] { log.push_back(std::string("exit ") + name); }));
    }
    machine.add_transition(states[0], states[1], std::string("start"));
    machine.add_transition(states[1], states[2], std::string("started"));
    machine.add_transition(states[2], states[3], std::string("stop"));
    machine.add_transition(states[3], states[4], std::string("stopped"));
    machine.set_initial_state(states[0]);
    machine.set_final_state(states[4]);
  }

  state machine;
  // Pointers handed out by add_state, in the order of the names above: index 0 is init and index 4
  // is stopped.
  std::vector<state*> states;
  std::vector<std::string> log;
};

TEST_F(life_cycle, StartEntersTheMachineFirstAndStopLeavesItLast) {
  machine.start();
  EXPECT_EQ(machine.current_state(), states[0]);
  machine.stop();
  EXPECT_EQ(machine.current_state(), nullptr);
  // The machine's own hooks enclose those of its states: its enter hook runs before the initial
  // state is entered, its exit hook after the current state is left.
  EXPECT_EQ(log, (std::vector<std::string>{"enter machine", "enter init", "exit init", "exit machine"}));
}

TEST_F(life_cycle, TriggersMoveAlongTheirTransitionsOnly) {
  machine.start();
  // Drops the two entries that start has logged, so that the list below holds the moves alone.
  log.clear();
  struct trigger_case {
    const char* trigger;
    bool taken;
    const char* state_after;
  };
  const trigger_case cases[] = {
      {"stop", false, "init"},  // no such transition here
      {"", false, "init"},      // an empty name matches nothing
      {"start", true, "starting"},
      {"start", false, "starting"},
      {"started", true, "started"},
      {"stop", true, "stopping"},
      {"stopped", true, "stopped"},
  };
  for (const trigger_case& c : cases) {
    // trigger acts at once, without a step, and its result tells whether a transition was taken. A
    // refused trigger leaves the state as it was.
    EXPECT_EQ(machine.trigger(c.trigger), c.taken) << c.trigger;
    EXPECT_EQ(machine.current_state_name(), c.state_after) << c.trigger;
  }
  // Four triggers are taken, each giving an exit and then an enter; the three refused ones add
  // nothing.
  EXPECT_EQ(log, (std::vector<std::string>{"exit init", "enter starting", "exit starting", "enter started", "exit started",
                                           "enter stopping", "exit stopping", "enter stopped"}));
}

TEST_F(life_cycle, ATransitionToTheCurrentStateIsTakenWithoutLeavingIt) {
  machine.add_transition(states[0], states[0], std::string("again"));
  machine.start();
  log.clear();
  EXPECT_TRUE(machine.trigger("again"));
  // The trigger reports success, yet neither the exit nor the enter hook of init runs. Work that
  // must be repeated cannot rely on a transition from a state to itself.
  EXPECT_TRUE(log.empty());
}

TEST_F(life_cycle, RestartLeavesAndStartsFromTheInitialState) {
  machine.start();
  machine.trigger("start");
  log.clear();
  machine.restart();
  // restart is a full stop followed by a start, so the machine's own hooks run again as well as
  // those of the states.
  EXPECT_EQ(log, (std::vector<std::string>{"exit starting", "exit machine", "enter machine", "enter init"}));
  EXPECT_EQ(machine.current_state(), states[0]);
}

TEST_F(life_cycle, CallbacksMayQueryTheMachineOnTheirThread) {
  std::string seen;
  // This replaces the recording hook of starting. The query comes from inside trigger, so it must
  // not block on anything trigger holds on the same thread, and it already sees the new state as
  // current.
  states[1]->set_on_enter([&] { seen = machine.to_string(); });
  machine.start();
  machine.trigger("start");
  EXPECT_EQ(seen, "(N:state_machine cur:starting)");
}

TEST_F(life_cycle, QueuedTriggersAreUsedOldestFirstByRun) {
  machine.start();
  // These are only queued; nothing moves until run. bogus comes up in started, where no transition
  // has that name, and is dropped without holding up stop and stopped behind it.
  for (const char* name : {"start", "started", "bogus", "stop", "stopped"}) machine.post_trigger(name);
  machine.run();
  EXPECT_EQ(machine.current_state(), states[4]);
}

// Transitions are tried in the order they were added, and the first that qualifies wins, whatever
// its kind. The first two cases differ only in that order: with "go" queued, one ends in b and the
// other in c.
TEST(State, StepTakesTheFirstTransitionThatQualifies) {
  struct step_case {
    const char* name;
    // Builds the transitions out of the initial state "a" to "b" (and "c").
    void (*build)(state& machine, state* a, state* b, state* c);
    const char* queued;  // a trigger posted before the step, or null
    const char* after;
  };
  const step_case cases[] = {
      {"always before a trigger", [](state& m, state* a, state* b, state* c) {
         m.add_transition(a, b);
         m.add_transition(a, c, std::string("go"));
       }, "go", "b"},
      {"trigger before always", [](state& m, state* a, state* b, state* c) {
         m.add_transition(a, c, std::string("go"));
         m.add_transition(a, b);
       }, "go", "c"},
      {"trigger without its name queued", [](state& m, state* a, state*, state* c) {
         m.add_transition(a, c, std::string("go"));
       }, nullptr, "a"},
      {"other name queued", [](state& m, state* a, state*, state* c) {
         m.add_transition(a, c, std::string("go"));
       }, "went", "a"},
      {"predicate true", [](state& m, state* a, state* b, state*) {
         m.add_transition(a, b, state::predicate([] { return true; }));
       }, nullptr, "b"},
      {"predicate false, then always", [](state& m, state* a, state* b, state* c) {
         // A predicate that returns false does not end the search; the unconditional transition
         // behind it is still tried.
         m.add_transition(a, c, state::predicate([] { return false; }));
         m.add_transition(a, b);
       }, nullptr, "b"},
      {"empty predicate", [](state& m, state* a, state* b, state*) {
         // An empty predicate counts as not fulfilled and is not called, so the machine stays in
         // a.
         m.add_transition(a, b, state::predicate());
       }, nullptr, "a"},
      {"inside a time window", [](state& m, state* a, state* b, state*) {
         // The explicit integer type selects the timed transition. The window is far longer than
         // the test takes, so the step falls inside it.
         m.add_transition(a, b, std::int64_t{60000});
       }, nullptr, "b"},
  };
  for (const step_case& c : cases) {
    SCOPED_TRACE(c.name);
    state machine;
    state* a = machine.add_state("a");
    state* b = machine.add_state("b");
    state* other = machine.add_state("c");
    c.build(machine, a, b, other);
    machine.set_initial_state(a);
    machine.set_final_state(other);
    machine.start();
    // Posted only after start, when a is already the current state.
    if (c.queued != nullptr) machine.post_trigger(c.queued);
    const bool not_final = machine.step();
    EXPECT_EQ(machine.current_state_name(), c.after);
    // step returns false once the final state, here c, is current. In the "trigger before always"
    // case it therefore returns false, in the cases ending in a or b true.
    EXPECT_EQ(not_final, machine.current_state() != other);
  }
}

TEST(State, TimeWindowsCloseAndReopenOnEachEntry) {
  state machine;
  state* a = machine.add_state("a");
  state* b = machine.add_state("b");
  machine.add_transition(a, b, std::int64_t{10});
  machine.add_transition(b, a, std::string("back"));
  machine.set_initial_state(a);
  machine.start();
  // Sleeps past the window of 10 that opened when a was entered, so the timed transition no longer
  // qualifies.
  std::this_thread::sleep_for(20ms);
  machine.step();
  EXPECT_EQ(machine.current_state(), a) << "a step after the window does not take it";
  machine.restart();  // entering a again opens a new window
  // This step has to follow the restart directly, since the new window is as short as the first.
  machine.step();
  EXPECT_EQ(machine.current_state(), b);
}

TEST(State, TriggersEatenWithoutATransitionAreLogged) {
  test::util_log log(LoggerMgr::Debug);
  state machine;
  state* a = machine.add_state("a");
  machine.set_initial_state(a);
  machine.start();
  machine.post_trigger("nothing");
  machine.step();
  // The trigger is removed from the queue although nothing used it. The message is logged at Debug
  // level, which is why the log above is opened with that level.
  EXPECT_EQ(log.messages(LoggerMgr::Debug),
            std::vector<std::string>{"ate current trigger 'nothing', since there was no associated transition in state 'a'.\n"});
}

TEST(State, AMachineWithoutInitialStateDoesNotStart) {
  test::util_log log;
  state machine;
  // With no current state the name is a placeholder text, so callers can print it without checking
  // for null first.
  EXPECT_EQ(machine.current_state_name(), "<no state; nullptr>");
  EXPECT_EQ(machine.to_string(), "(N:state_machine cur:<no state; nullptr>)");
  machine.add_state("a");
  // Having a state is not enough: without set_initial_state the start is refused with an error,
  // and step and trigger return false afterwards.
  machine.start();
  EXPECT_EQ(machine.current_state(), nullptr);
  EXPECT_FALSE(machine.step());
  EXPECT_FALSE(machine.trigger("anything"));
  // Exactly one error is expected, so the step and the trigger on the unstarted machine add none
  // of their own.
  EXPECT_EQ(log.messages(LoggerMgr::Error),
            std::vector<std::string>{"can not start a state machine without initial state!\n"});
}

TEST(State, SubStatesBelongToTheirMachine) {
  state machine;
  // Built on its own and never added to the machine, so has_state has to refuse it although it is
  // a valid state.
  state other("other", nullptr, nullptr);
  state* mine = machine.add_state("mine");
  EXPECT_TRUE(machine.has_state(mine));
  EXPECT_FALSE(machine.has_state(&other));
  EXPECT_FALSE(machine.has_state(nullptr));
  EXPECT_EQ(mine->name(), "mine");
}

}  // namespace
}  // namespace vexo::util
