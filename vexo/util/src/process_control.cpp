/*
 * Lets processes signal one another through named events: activate a running instance, ask it to
 * shut down, or declare a lockdown. The constructor makes the object's own stop event, initialize
 * opens the three named ones, and start launches a thread that waits on all four and runs the
 * callbacks. They must be called in that order, as the thread picks up the event pointers once,
 * when it begins. The outer class only forwards to impl, and destroying it ends the thread.
 */
#include "vexo/util/process_control.h"

#include <atomic>
#include <chrono>
#include <vector>
#include <thread>
#include <utility>

#include "log.h"
#include "winsys/errors.h"
#include "winsys/named_event.h"

namespace vexo::util {
namespace {

constexpr char lockdown_event_name[] = "Global\\Lockdown_NIMBRA_201708";

// Others may wait on the machine-wide events but not signal them; a user's own events are theirs.
constexpr winsys::security_attributes machine_wide{0644};
constexpr winsys::security_attributes own_user{0600};

// A manual-reset event stays signaled for every waiter, as suits stop and lockdown; an auto-reset
// one, used for activation and shutdown, is consumed by a single wait.
std::unique_ptr<winsys::named_event> open_event(const std::string& name, bool manual_reset,
                                                const winsys::security_attributes& access,
                                                bool& existed) {
  std::uint32_t error = winsys::ERROR_SUCCESS;
  return winsys::named_event::create(name, manual_reset, false, access, error, existed);
}

}  // namespace

class process_control::impl {
 public:
  explicit impl(std::string name) : name_(std::move(name)) {
    bool existed = false;
    stop_ = open_event({}, true, own_user, existed);
  }

  // Joins in the body, before the members are destroyed, because the thread uses the events and
  // callbacks. A callback runs on that thread, so it must not destroy this object: the thread
  // would be joining itself.
  ~impl() {
    if (control_thread_.joinable()) {
      if (stop_) stop_->set();
      control_thread_.join();
    }
  }

  // Returns at the first event that cannot be opened and leaves the later ones as they were. It
  // can be repeated, but not while the control thread runs, since the resets free events that
  // thread is waiting on.
  bool initialize() {
    bool existed = false;
    if (lockdown_) {
      VEXO_UTIL_LOG_INFO("Closing handle to global lockdown event...\n");
      lockdown_.reset();
    }
    lockdown_ = open_event(lockdown_event_name, true, machine_wide, existed);
    if (!lockdown_) {
      VEXO_UTIL_LOG_ERROR("Failed to create lockdown event...\n");
      return false;
    }
    if (lockdown_->is_set()) {
      VEXO_UTIL_LOG_INFO("The lockdown event is signaled - we're under lockdown!\n");
      under_lockdown_ = true;
    } else {
      VEXO_UTIL_LOG_INFO("The lockdown event is not signaled.\n");
      under_lockdown_ = false;
    }

    // Closed before reopening, so that a repeated call does not meet the handle this object still
    // holds and take itself for a second instance.
    if (activation_) {
      VEXO_UTIL_LOG_INFO("Closing handle to local single instance event...\n");
      activation_.reset();
    }
    activation_ = open_event("Local\\" + name_ + "_activate", false, own_user, existed);
    if (!activation_) {
      VEXO_UTIL_LOG_ERROR("Failed to create local instance event...\n");
      return false;
    }
    // Whoever creates the activation event is the first instance. The next open_event call reuses
    // existed, so it has to be read here.
    if (existed) {
      VEXO_UTIL_LOG_INFO("The lockdown event already exists. We're not the first rodeo.\n");
      first_instance_ = false;
    } else {
      VEXO_UTIL_LOG_INFO("The lockdown was never created. We're the first rodeo in town.\n");
      first_instance_ = true;
    }

    if (shutdown_) {
      VEXO_UTIL_LOG_INFO("Closing handle to local shutdown event...\n");
      shutdown_.reset();
    }
    shutdown_ = open_event("Global\\" + name_ + "_shutdown", false, machine_wide, existed);
    if (!shutdown_) {
      VEXO_UTIL_LOG_ERROR("Failed to create local shutdown event...\n");
      return false;
    }
    return true;
  }

  void start(std::function<void()> on_shutdown, std::function<void()> on_activate) {
    // A thread that has returned but was not joined is still joinable, so start works once per
    // object, even after a shutdown. The callbacks are stored before the thread begins, which lets
    // it read them without a lock.
    if (control_thread_.joinable()) return;
    on_shutdown_ = std::move(on_shutdown);
    on_activate_ = std::move(on_activate);
    control_thread_ = std::thread([this] { control_function(); });
  }

  bool is_first_instance() const { return first_instance_; }
  bool is_under_lockdown() const { return under_lockdown_; }

  void signal(winsys::named_event* event) {
    if (event != nullptr) event->set();
  }

  winsys::named_event* lockdown() const { return lockdown_.get(); }
  winsys::named_event* activation() const { return activation_.get(); }
  winsys::named_event* shutdown() const { return shutdown_.get(); }

 private:
  void control_function() {
    VEXO_UTIL_LOG_INFO("Entering control function...\n");
    // In this order of precedence.
    const std::vector<winsys::named_event*> events = {stop_.get(), lockdown_.get(),
                                                      shutdown_.get(), activation_.get()};
    for (;;) {
      const std::uint32_t result = winsys::wait_for_any(events, winsys::INFINITE);
      switch (result) {
        case winsys::WAIT_OBJECT_0:
          VEXO_UTIL_LOG_INFO("Control function sees shutdown event...\n");
          return;
        case winsys::WAIT_OBJECT_0 + 1:
          VEXO_UTIL_LOG_INFO("Control function sees lockdown event...\n");
          // Set before the callback, so that on_shutdown can tell a lockdown from a plain
          // shutdown. The event stays signaled, so waiting again instead of returning would wake
          // at once.
          under_lockdown_ = true;
          if (on_shutdown_) on_shutdown_();
          return;
        case winsys::WAIT_OBJECT_0 + 2:
          VEXO_UTIL_LOG_INFO("Control function sees remote shutdown event...\n");
          if (on_shutdown_) on_shutdown_();
          return;
        case winsys::WAIT_OBJECT_0 + 3:
          VEXO_UTIL_LOG_INFO("Control function sees activation event...\n");
          if (on_activate_) on_activate_();
          // Activation can come repeatedly, so unlike the other three events it keeps the loop
          // going.
          break;
        default:
          VEXO_UTIL_LOG_ERROR("Control function: WaitForMulti(): Unhandled return value: 0x%08x\n",
                              result);
          // A wait that cannot succeed (events that never opened) would spin: back off, and
          // still end when the owner goes.
          if (stop_ && stop_->is_set()) return;
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          break;
      }
    }
  }

  const std::string name_;
  std::function<void()> on_shutdown_;
  std::function<void()> on_activate_;
  std::atomic<bool> first_instance_{false};
  // Atomic because the control thread writes it while other threads may be asking
  // is_under_lockdown.
  std::atomic<bool> under_lockdown_{false};
  std::thread control_thread_;
  std::unique_ptr<winsys::named_event> stop_;
  std::unique_ptr<winsys::named_event> lockdown_;
  std::unique_ptr<winsys::named_event> activation_;
  std::unique_ptr<winsys::named_event> shutdown_;
};

process_control::process_control(const std::string& name) : impl_(std::make_unique<impl>(name)) {}

// Defined here, where impl is a complete type, because unique_ptr needs that to delete it.
process_control::~process_control() = default;

std::unique_ptr<process_control> process_control::create(const std::string& name) {
  auto control = std::make_unique<process_control>(name);
  // The object is returned even when an event could not be opened; signalling an event that is
  // null does nothing.
  control->initialize();
  return control;
}

bool process_control::initialize() { return impl_->initialize(); }

void process_control::start(std::function<void()> on_shutdown, std::function<void()> on_activate) {
  impl_->start(std::move(on_shutdown), std::move(on_activate));
}

bool process_control::is_first_instance() const { return impl_->is_first_instance(); }

bool process_control::is_under_lockdown() const { return impl_->is_under_lockdown(); }

void process_control::signal_activate() { impl_->signal(impl_->activation()); }

void process_control::signal_lockdown() { impl_->signal(impl_->lockdown()); }

void process_control::signal_shutdown() { impl_->signal(impl_->shutdown()); }

}  // namespace vexo::util
