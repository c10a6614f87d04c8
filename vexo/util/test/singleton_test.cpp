// The singleton slot: created, started, stopped and deleted once each.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vexo/util/singleton.h"

namespace vexo::util {
namespace {

// Records the life of a small singleton as text, so that each test can compare the exact order of
// constructor, hooks and destructor. The service appends to this shared list, and the fixture
// empties it before each test and destroys the service afterwards.
std::vector<std::string> events;

class service : public singleton<service> {
 public:
  // The body reads name_, because the parameter has been moved from by then.
  explicit service(std::string name = "default") : name_(std::move(name)) { events.push_back("construct " + name_); }
  ~service() override { events.push_back("delete " + name_); }

  const std::string& name() const { return name_; }

 protected:
  void on_singleton_start() override { events.push_back("start " + name_); }
  void on_singleton_stop() override { events.push_back("stop " + name_); }

 private:
  const std::string name_;
};

class SingletonTest : public ::testing::Test {
 protected:
  void SetUp() override { events.clear(); }
  // Empties the slot for the next test, even after a failed assertion; destroying when nothing is
  // there does nothing.
  void TearDown() override { service::destroy(); }
};

TEST_F(SingletonTest, LifeRunsEachHookOnce) {
  EXPECT_EQ(service::current(), nullptr);
  service* created = service::create("router");
  EXPECT_EQ(service::current(), created);
  EXPECT_EQ(service::instance(), created) << "instance does not make a second one";
  service::destroy();
  EXPECT_EQ(service::current(), nullptr);
  service::destroy();  // nothing left: nothing happens
  EXPECT_EQ(events, (std::vector<std::string>{"construct router", "start router", "stop router", "delete router"}));
}

TEST_F(SingletonTest, CreatingAgainDeletesTheFirstWithoutItsStopHook) {
  service::create("first");
  service* second = service::create("second");
  EXPECT_EQ(service::current(), second);
  // The second object is constructed while the first still exists, and starts only after the first
  // is deleted. A service that relies on its stop hook needs destroy before the next create.
  EXPECT_EQ(events, (std::vector<std::string>{"construct first", "start first", "construct second", "delete first",
                                              "start second"}));
}

TEST_F(SingletonTest, InstanceMakesADefaultOneWhenThereIsNone) {
  service* made = service::instance();
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->name(), "default");
  EXPECT_EQ(events, (std::vector<std::string>{"construct default", "start default"}));
}

}  // namespace
}  // namespace vexo::util
