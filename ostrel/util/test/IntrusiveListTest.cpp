/*
 * Exercises a doubly linked list whose links sit inside the items themselves. Values reads a list
 * through for_each, while ExpectConsistent follows the raw links, so a test that calls both checks
 * the order callers see as well as the head, tail and size behind it. Items are locals declared
 * before the list that links them, so they outlive it, and every test leaves its lists empty.
 */
#include "ostrel/util/IntrusiveList.h"

#include <gtest/gtest.h>

#include <vector>

namespace ostrel {
namespace util {
namespace {

// Sits in lists of ID 0 and ID 1 at once, as pipeline jobs do.
struct Item : IntrusiveList<Item, 0>::Node, IntrusiveList<Item, 1>::Node {
  explicit Item(int v) : value(v) {}
  int value;
};

using List = IntrusiveList<Item, 0>;
using OtherList = IntrusiveList<Item, 1>;

std::vector<int> Values(const List& list) {
  std::vector<int> values;
  list.for_each([&](Item* item) {
    values.push_back(item->value);
    // for_each stops on false, so true carries the walk to the tail.
    return true;
  });
  return values;
}

// Walks the links both ways so that a broken prev or next shows up.
void ExpectConsistent(const List& list) {
  std::size_t forward = 0;
  Item* last = nullptr;
  // The List::Node qualifier is required: Item inherits next, prev and inList from two bases, so
  // the bare names would be ambiguous.
  for (Item* item = list.front(); item != nullptr; item = item->List::Node::next) {
    EXPECT_TRUE(item->List::Node::inList);
    // last trails one node behind: the head must have a null prev, and each later node must point
    // back at the one just left.
    EXPECT_EQ(item->List::Node::prev, last);
    last = item;
    ++forward;
  }
  // On an empty list the loop never runs and last stays null, which back() must match.
  EXPECT_EQ(last, list.back());
  EXPECT_EQ(forward, list.size());
}

TEST(IntrusiveList, PushesAtBothEndsAndPopsFromTheFront) {
  Item a(1), b(2), c(3);
  List list;
  list.push_back(&b);
  list.push_front(&a);
  list.push_back(&c);
  EXPECT_EQ(Values(list), (std::vector<int>{1, 2, 3}));
  ExpectConsistent(list);

  EXPECT_EQ(list.pop_front(), &a);
  // A popped node must come out unlinked, and the new head must lose its prev, or a later walk
  // would reach a node no longer in the list.
  EXPECT_FALSE(a.List::Node::inList);
  EXPECT_EQ(a.List::Node::next, nullptr);
  EXPECT_EQ(b.List::Node::prev, nullptr);
  EXPECT_EQ(list.pop_front(), &b);
  EXPECT_EQ(list.pop_front(), &c);
  EXPECT_EQ(list.pop_front(), nullptr);
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(list.front(), nullptr);
  EXPECT_EQ(list.back(), nullptr);
}

TEST(IntrusiveList, LinkedAndNullNodesAreNotPushedAgain) {
  Item a(1), b(2);
  List list;
  list.push_back(&a);
  list.push_back(&b);
  // If a linked node were moved instead of ignored, this push would turn 1, 2 into 2, 1, so the
  // order is checked as well as the size.
  list.push_back(&a);
  list.push_front(&b);
  list.push_back(nullptr);
  list.push_front(nullptr);
  EXPECT_EQ(list.size(), 2u);
  EXPECT_EQ(Values(list), (std::vector<int>{1, 2}));
  ExpectConsistent(list);
  list.clear();
}

TEST(IntrusiveList, EraseRepairsHeadAndTail) {
  struct Case {
    const char* what;
    std::vector<int> erased;  // indices into a list of 0, 1, 2
    std::vector<int> left;
  };
  const Case cases[] = {
      {"head", {0}, {1, 2}},
      {"middle", {1}, {0, 2}},
      {"tail", {2}, {0, 1}},
      {"all from the head", {0, 1, 2}, {}},
      {"all from the tail", {2, 1, 0}, {}},
      {"twice", {1, 1}, {0, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Item items[] = {Item(0), Item(1), Item(2)};
    List list;
    for (Item& item : items) list.push_back(&item);
    // The "twice" case erases index 1 again after it is unlinked; the second call must change
    // nothing and leave 0, 2.
    for (int index : c.erased) list.erase(&items[index]);
    EXPECT_EQ(Values(list), c.left);
    ExpectConsistent(list);
    for (int index : c.erased) EXPECT_FALSE(items[index].List::Node::inList);
    list.clear();
  }
}

TEST(IntrusiveList, EraseOfTheOnlyNodeEmptiesTheList) {
  Item a(1);
  List list;
  list.push_back(&a);
  list.erase(&a);
  EXPECT_EQ(list.front(), nullptr);
  EXPECT_EQ(list.back(), nullptr);
  EXPECT_EQ(list.size(), 0u);
  // A node that is not linked is left alone.
  list.erase(&a);
  EXPECT_EQ(list.size(), 0u);
}

TEST(IntrusiveList, ForEachMayUnlinkTheVisitedNodeAndStopsOnFalse) {
  Item items[] = {Item(0), Item(1), Item(2), Item(3)};
  List list;
  for (Item& item : items) list.push_back(&item);

  std::vector<int> visited;
  list.for_each([&](Item* item) {
    visited.push_back(item->value);
    // Item 0 gives true and item 1 gives false, so the node that stops the walk is itself visited,
    // but 2 and 3 are not.
    return item->value < 1;
  });
  EXPECT_EQ(visited, (std::vector<int>{0, 1}));

  visited.clear();
  list.for_each([&](Item* item) {
    visited.push_back(item->value);
    // This unlinks the node the walk stands on, so for_each cannot rely on that node's links after
    // the callback returns.
    list.erase(item);
    return true;
  });
  EXPECT_EQ(visited, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(list.front(), nullptr);
}

TEST(IntrusiveList, ClearHandsEveryNodeToTheCallback) {
  struct Collect : List::Callback {
    bool operator()(Item* item) override {
      // Each node is already unlinked by the time the callback receives it.
      EXPECT_FALSE(item->List::Node::inList);
      seen.push_back(item->value);
      return true;
    }
    std::vector<int> seen;
  };
  Item items[] = {Item(0), Item(1), Item(2)};
  List list;
  for (Item& item : items) list.push_back(&item);
  Collect collect;
  list.clear(collect);
  EXPECT_EQ(collect.seen, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(list.back(), nullptr);

  // Cleared nodes can be linked again.
  list.push_back(&items[2]);
  EXPECT_EQ(Values(list), (std::vector<int>{2}));
  list.clear();
}

TEST(IntrusiveList, NodeBasesOfDifferentIdsAreIndependent) {
  Item a(1), b(2);
  List list;
  OtherList other;
  list.push_back(&a);
  list.push_back(&b);
  // The opposite push order makes a the head of one list and the tail of the other, so links
  // shared by mistake would show up.
  other.push_back(&b);
  other.push_back(&a);
  EXPECT_EQ(list.front(), &a);
  EXPECT_EQ(other.front(), &b);

  list.erase(&a);
  EXPECT_FALSE(a.List::Node::inList);
  EXPECT_TRUE(a.OtherList::Node::inList);
  EXPECT_EQ(other.size(), 2u);
  EXPECT_EQ(other.back(), &a);
  EXPECT_EQ(list.size(), 1u);

  list.clear();
  other.clear();
}

}  // namespace
}  // namespace util
}  // namespace ostrel
