/*
 * Exercises registering window classes, creating and destroying windows, and posting, fetching and
 * dispatching messages, on one thread and across several. A test hangs a recorder on a window's
 * user-data slot; dispatch_message then runs the class's procedure, which finds the recorder
 * through that slot and stores what it was given. The slot holds a bare pointer to a local
 * variable, so a test clears it before a destroy that is not meant to be recorded. Quit requests
 * belong to the thread that makes them and come out of get_message as a return of 0.
 */
#include "winsys/message_window.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "winsys/errors.h"

namespace winsys {
namespace {

// What a window's procedure saw; reached through the window's user-data slot.
struct recorder {
  std::vector<message> seen;
  int quit_on_close = -1;  // post_quit_message code on WM_CLOSE, when not negative
};

// Returns the message id plus one, a value no default handling is expected to give, so that a test
// can tell from dispatch_message's result that this procedure ran: WM_USER comes back as WM_USER +
// 1. With no recorder in the slot, as during creation, the message goes to the default procedure.
lresult recording_proc(hwnd window, std::uint32_t id, wparam w, lparam l) {
  auto* r = reinterpret_cast<recorder*>(get_window_long_ptr(window, GWLP_USERDATA));
  if (r == nullptr) return def_window_proc(window, id, w, l);
  r->seen.push_back({window, id, w, l});
  // The quit is posted to the thread running the procedure, which is the one whose loop has to
  // end.
  if (id == WM_CLOSE && r->quit_on_close >= 0) post_quit_message(r->quit_on_close);
  return static_cast<lresult>(id) + 1;
}

window_class_ex make_class(const char16_t* name) {
  window_class_ex wc;
  wc.style = CS_HREDRAW | CS_VREDRAW;
  wc.proc = recording_proc;
  wc.instance = module_handle();
  wc.cursor = arrow_cursor();
  // Win32 takes a system colour index plus one in place of a brush, so that index 0 is not
  // confused with no brush. COLOR_WINDOW is 5, which makes the 6 checked below.
  wc.background = reinterpret_cast<hbrush>(COLOR_WINDOW + 1);
  wc.menu_name = u"Menu \u00e9";
  wc.class_name = name;
  return wc;
}

// A registered class for one test, unregistered at its end.
struct test_class {
  explicit test_class(const char16_t* name_) : name(name_) {
    // ASSERT_NE returns from its function, which a constructor does not allow, so a failed
    // registration is recorded and the test runs on.
    EXPECT_NE(register_class(make_class(name_)), 0) << last_error();
  }
  ~test_class() { unregister_class(name, module_handle()); }
  hwnd create() {
    return create_window(0, name, u"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, module_handle(),
                         nullptr);
  }
  const char16_t* name;
};

TEST(MessageWindow, RegistrationIsRecordedAndRefusedWhenInvalid) {
  const window_class_ex wc = make_class(u"registration");
  const std::uint16_t atom = register_class(wc);
  // Atoms of registered names start at 0xC000, and 0 reports a failure.
  ASSERT_GE(atom, 0xC000);
  const auto found = find_class(u"registration", module_handle());
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->atom, atom);
  // CS_VREDRAW is 1 and CS_HREDRAW is 2, together 3.
  EXPECT_EQ(found->style, 3u);
  EXPECT_EQ(found->proc, recording_proc);
  EXPECT_EQ(found->cursor, arrow_cursor());
  EXPECT_EQ(reinterpret_cast<std::intptr_t>(found->background), 6);
  EXPECT_EQ(found->menu_name, std::u16string(u"Menu \u00e9"));
  // A class is found by name and instance together, so the same name under a null instance is
  // unknown.
  EXPECT_FALSE(find_class(u"registration", nullptr).has_value());

  EXPECT_EQ(register_class(wc), 0);
  EXPECT_EQ(last_error(), ERROR_ALREADY_EXISTS);

  // The three copies are taken before the size is changed, so each class ends up with exactly one
  // fault and each refusal has one possible cause.
  window_class_ex wrong_size = make_class(u"other"), no_proc = wrong_size,
                  no_instance = wrong_size, no_name = wrong_size;
  wrong_size.size = 48;
  no_proc.proc = nullptr;
  no_instance.instance = nullptr;
  no_name.class_name = u"";
  for (const auto& invalid : {wrong_size, no_proc, no_instance, no_name}) {
    EXPECT_EQ(register_class(invalid), 0);
    EXPECT_EQ(last_error(), ERROR_INVALID_PARAMETER);
  }

  EXPECT_TRUE(unregister_class(u"registration", module_handle()));
  EXPECT_FALSE(find_class(u"registration", module_handle()).has_value());
  EXPECT_FALSE(unregister_class(u"registration", module_handle()));
  EXPECT_EQ(last_error(), ERROR_FILE_NOT_FOUND);
}

TEST(MessageWindow, WindowKeepsItsCreationArgumentsAndUserData) {
  test_class cls(u"creation");
  int param = 0;
  const hwnd window = create_window(WS_EX_TOOLWINDOW, u"creation", u"name", WS_POPUP, 1, 2, 3, 4,
                                    nullptr, nullptr, module_handle(), &param);
  ASSERT_NE(window, nullptr);
  const auto created = find_window(window);
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(created->class_name, u"creation");
  EXPECT_EQ(created->window_name, u"name");
  EXPECT_EQ(created->style, WS_POPUP);
  EXPECT_EQ(created->ex_style, WS_EX_TOOLWINDOW);
  EXPECT_EQ(std::vector<int>({created->x, created->y, created->width, created->height}),
            std::vector<int>({1, 2, 3, 4}));
  EXPECT_EQ(created->instance, module_handle());
  EXPECT_EQ(created->param, &param);

  EXPECT_EQ(get_window_long_ptr(window, GWLP_USERDATA), 0);
  // The setter returns the value it replaces: 0 for the fresh slot, then 42.
  EXPECT_EQ(set_window_long_ptr(window, GWLP_USERDATA, 42), 0);
  EXPECT_EQ(set_window_long_ptr(window, GWLP_USERDATA, 43), 42);
  EXPECT_EQ(get_window_long_ptr(window, GWLP_USERDATA), 43);
  // A fresh slot reads as 0 as well, so only the error code tells a refused index from an empty
  // value.
  EXPECT_EQ(get_window_long_ptr(window, -4), 0);
  EXPECT_EQ(last_error(), ERROR_INVALID_PARAMETER);
  set_window_long_ptr(window, GWLP_USERDATA, 0);
  EXPECT_TRUE(destroy_window(window));

  EXPECT_EQ(create_window(0, u"no such class", u"", 0, 0, 0, 0, 0, nullptr, nullptr,
                          module_handle(), nullptr),
            nullptr);
  EXPECT_EQ(last_error(), ERROR_FILE_NOT_FOUND);
}

TEST(MessageWindow, PostedMessagesComeInOrderBeforeTheQuit) {
  test_class cls(u"queue");
  recorder r;
  const hwnd window = cls.create();
  set_window_long_ptr(window, GWLP_USERDATA, reinterpret_cast<std::intptr_t>(&r));
  post_quit_message(3);  // waits until the posted messages are read
  ASSERT_TRUE(post_message(window, WM_USER, 1, -1));
  ASSERT_TRUE(post_message(window, WM_USER + 1, 2, -2));

  message msg;
  std::vector<lresult> results;
  int got;
  while ((got = get_message(&msg)) > 0) results.push_back(dispatch_message(msg));
  EXPECT_EQ(got, 0);
  EXPECT_EQ(msg.id, WM_QUIT);
  EXPECT_EQ(msg.w, 3u);
  // These are the procedure's id + 1 results for WM_USER and WM_USER + 1, in posting order,
  // although the quit was requested before either message.
  EXPECT_EQ(results, std::vector<lresult>({WM_USER + 1, WM_USER + 2}));
  ASSERT_EQ(r.seen.size(), 2u);
  EXPECT_EQ(r.seen[1].window, window);
  EXPECT_EQ(r.seen[1].w, 2u);
  EXPECT_EQ(r.seen[1].l, -2);
  EXPECT_EQ(get_message(nullptr), -1);
  EXPECT_EQ(last_error(), ERROR_INVALID_PARAMETER);
  set_window_long_ptr(window, GWLP_USERDATA, 0);
  destroy_window(window);
}

TEST(MessageWindow, DestroySendsDestroyAndDropsTheWindowsQueuedMessages) {
  test_class cls(u"destroy");
  recorder r;
  const hwnd doomed = cls.create();
  const hwnd kept = cls.create();
  set_window_long_ptr(doomed, GWLP_USERDATA, reinterpret_cast<std::intptr_t>(&r));
  set_window_long_ptr(kept, GWLP_USERDATA, reinterpret_cast<std::intptr_t>(&r));
  post_message(doomed, WM_USER, 1, 0);
  post_message(kept, WM_USER, 2, 0);
  post_message(doomed, WM_USER, 3, 0);

  ASSERT_TRUE(destroy_window(doomed));
  // WM_DESTROY reached the procedure inside destroy_window, with no message loop running; the
  // posted messages are still unseen.
  ASSERT_EQ(r.seen.size(), 1u);
  EXPECT_EQ(r.seen[0].id, WM_DESTROY);
  EXPECT_EQ(r.seen[0].window, doomed);

  EXPECT_FALSE(find_window(doomed).has_value());
  EXPECT_FALSE(post_message(doomed, WM_USER, 0, 0));
  EXPECT_EQ(last_error(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(destroy_window(doomed));
  EXPECT_EQ(last_error(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(set_window_long_ptr(doomed, GWLP_USERDATA, 1), 0);
  EXPECT_EQ(last_error(), ERROR_INVALID_HANDLE);

  post_quit_message(0);
  message msg;
  while (get_message(&msg) > 0) dispatch_message(msg);
  // Of the three posted messages only the one for the kept window is left, which makes two with
  // the earlier WM_DESTROY.
  ASSERT_EQ(r.seen.size(), 2u);
  EXPECT_EQ(r.seen[1].window, kept);
  EXPECT_EQ(r.seen[1].w, 2u);
  set_window_long_ptr(kept, GWLP_USERDATA, 0);
  destroy_window(kept);
}

TEST(MessageWindow, OnlyTheOwningThreadDispatchesAndDestroys) {
  test_class cls(u"owner");
  recorder r;
  const hwnd window = cls.create();
  set_window_long_ptr(window, GWLP_USERDATA, reinterpret_cast<std::intptr_t>(&r));
  std::thread other([window] {
    // A result of 0 instead of WM_USER + 1 shows that the procedure did not run on the wrong
    // thread.
    EXPECT_EQ(dispatch_message({window, WM_USER, 0, 0}), 0);
    EXPECT_FALSE(destroy_window(window));
    EXPECT_EQ(last_error(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(post_message(window, WM_USER, 9, 0));
    post_quit_message(0);  // the other thread's own flag, not the window's thread's
  });
  other.join();
  EXPECT_TRUE(r.seen.empty());
  post_quit_message(0);
  message msg;
  // The message posted by the other thread comes first, then this thread's own quit.
  ASSERT_EQ(get_message(&msg), 1);
  EXPECT_EQ(msg.w, 9u);
  EXPECT_EQ(get_message(&msg), 0);
  set_window_long_ptr(window, GWLP_USERDATA, 0);
  destroy_window(window);
}

TEST(MessageWindow, MessagesFromManyThreadsReachTheWindowsThreadInPostingOrder) {
  constexpr int senders = 4;
  constexpr int per_sender = 2000;
  test_class cls(u"threads");
  recorder r;
  r.quit_on_close = 5;
  hwnd window = nullptr;
  message last;
  int last_result = 1;
  std::mutex ready_mutex;
  std::condition_variable ready;

  std::thread loop([&] {
    // The window has to be created on the loop's thread, since only the owner may dispatch its
    // messages and destroy it.
    const hwnd own = cls.create();
    set_window_long_ptr(own, GWLP_USERDATA, reinterpret_cast<std::intptr_t>(&r));
    {
      std::lock_guard<std::mutex> guard(ready_mutex);
      window = own;
    }
    ready.notify_one();
    while ((last_result = get_message(&last)) > 0) dispatch_message(last);
    set_window_long_ptr(own, GWLP_USERDATA, 0);
    destroy_window(own);
  });
  {
    std::unique_lock<std::mutex> lock(ready_mutex);
    // The predicate covers a notification sent before this thread starts waiting, and wake-ups
    // without one.
    ready.wait(lock, [&] { return window != nullptr; });
  }
  std::vector<std::thread> posters;
  for (int s = 0; s < senders; ++s) {
    posters.emplace_back([window, s] {
      for (int i = 0; i < per_sender; ++i) {
        ASSERT_TRUE(post_message(window, WM_USER, static_cast<wparam>(s), i));
      }
    });
  }
  for (auto& poster : posters) poster.join();
  // With every poster joined, WM_CLOSE is queued behind all their messages. Its handler asks to
  // quit with 5, which ends the loop.
  post_message(window, WM_CLOSE, 0, 0);
  loop.join();

  EXPECT_EQ(last_result, 0);
  EXPECT_EQ(last.w, 5u);
  ASSERT_EQ(r.seen.size(), static_cast<std::size_t>(senders * per_sender + 1));
  EXPECT_EQ(r.seen.back().id, WM_CLOSE);
  // Holds, for each sender, the number its next message must carry. Senders may interleave freely,
  // but each one's messages must count up from 0 to 1999 without a gap.
  std::vector<lparam> next(senders, 0);
  // The bound leaves out the last entry, WM_CLOSE: 8001 messages were seen and 8000 are checked.
  for (std::size_t i = 0; i + 1 < r.seen.size(); ++i) {
    const message& m = r.seen[i];
    ASSERT_EQ(m.l, next[m.w]++) << "sender " << m.w;
  }
}

}  // namespace
}  // namespace winsys
