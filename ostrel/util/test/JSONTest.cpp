/*
 * Exercises a tree of JSON nodes: objects with ordered named members, arrays, and scalar leaves,
 * all held through shared pointers. Failures are expected as Exceptions and checked through
 * ExpectError; in these tests code 87 goes with refused arguments and -1 with a value of the wrong
 * type. Later tests cover the ownership rules, where a node may have several holders but no
 * container may reach itself, and the heaps the nodes are allocated from.
 */
#include "ostrel/util/JSON.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "ostrel/util/Exception.h"
#include "ostrel/util/Heap.h"

namespace ostrel {
namespace util {
namespace JSON {
namespace {

// Runs call and requires an Exception with the given code. An empty message, the default, means
// the text is not compared. An exception of another type is not caught here and escapes to the
// test framework.
template <typename Call>
void ExpectError(Call call, int code, const std::string& message = std::string()) {
  try {
    call();
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.errorCode, code) << e.message;
    if (!message.empty()) {
      EXPECT_EQ(e.message, message);
    }
  }
}

Value::SharedPtr Str(const std::string& text) { return Value::SharedPtr(new String(text)); }

// Works only for arrays of String nodes, since To<std::string> throws on any other class.
std::vector<std::string> Texts(const Array& array) {
  std::vector<std::string> texts;
  for (const Value::SharedPtr& element : array.values) texts.push_back(element->To<std::string>());
  return texts;
}

TEST(JSONObject, DuplicateNamesKeepInsertionOrder) {
  RefCounted::SharedPtr<Object> object(new Object());
  object->Add("a", std::string("first"));
  object->Add("b", i32(2));
  object->Add("a", std::string("second"));
  ASSERT_EQ(object->values.size(), 3u);
  EXPECT_EQ(object->Get<String>("a")->value, "first");
  // Only the first match goes: a, b, a becomes b, a, and Get then finds the second "a". Another
  // Remove is needed to clear the name.
  object->Remove("a");
  ASSERT_EQ(object->values.size(), 2u);
  EXPECT_EQ(object->values[0].first, "b");
  EXPECT_EQ(object->Get<String>("a")->value, "second");
  object->Remove("a");
  EXPECT_FALSE(object->Contains("a"));
  object->Remove("a");  // nothing left to remove
  EXPECT_EQ(object->values.size(), 1u);
}

TEST(JSONObject, GetOfMissingAndMismatchedMembers) {
  Object object;
  object.Add("s", std::string("text"));
  object.Add("A", i32(1));

  // A missing name yields a default node rather than a null pointer, and that node is not added to
  // the object.
  RefCounted::SharedPtr<String> missing = object.Get<String>("x");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->value, "");
  EXPECT_FALSE(object.Contains("x"));
  EXPECT_EQ(object.values.size(), 2u);

  EXPECT_FALSE(object.Get<Bool>("x")->value);
  EXPECT_TRUE(object.Get<Array>("x")->values.empty());
  EXPECT_TRUE(object.Get<Object>("x")->values.empty());
  ExpectError([&] { object.Get<Number>("x")->To<i32>(); }, -1,
              "Varint type (invalid) is not a number.");

  // The member exists but has another class: here the result is null, so callers must check it
  // before dereferencing.
  EXPECT_FALSE(object.Get<Number>("s"));
  EXPECT_TRUE(object.Get<String>("a")->value.empty());  // names match case and all
  EXPECT_EQ(object.Get<Number>("A")->To<i32>(), 1);
}

TEST(JSONObject, TypedAddsKeepTheExactKind) {
  Object object;
  // The casts choose the overload, and each C++ type must be stored under its own Variant type,
  // not widened to a common one.
  object.Add("a", ui16(1));
  object.Add("b", i32(-2));
  object.Add("c", ui32(3));
  object.Add("d", i64(-4));
  object.Add("e", ui64(5));
  object.Add("f", SizeT(6));
  object.Add("g", f32(0.5f));
  object.Add("h", f64(0.25));
  object.Add("x", std::string());
  const ui32 kinds[] = {Variant::TypeUi16, Variant::TypeI32, Variant::TypeUi32,
                        Variant::TypeI64,  Variant::TypeUi64, Variant::TypeSizeT,
                        Variant::TypeF32,  Variant::TypeF64};
  // Stops at 8 because the ninth member, "x", is a String, and the unchecked static_cast to Number
  // would be undefined for it.
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(static_cast<const Number&>(*object.values[i].second).value.GetType(), kinds[i]);
  }
  EXPECT_EQ(object.Get<Number>("d")->To<i64>(), -4);
  EXPECT_EQ(object.Get<Number>("h")->To<f64>(), 0.25);
  EXPECT_EQ(object.Get<String>("x")->value, "");
}

TEST(JSONObject, RefusedAddsLeaveTheObjectUnchanged) {
  Object object;
  ExpectError([&] { object.Add("", Str("v")); }, 87);
  ExpectError([&] { object.Add("", std::string("v")); }, 87);
  ExpectError([&] { object.Add("", i32(1)); }, 87);
  // The name is valid here, so it is the null value that gets refused.
  ExpectError([&] { object.Add("n", Value::SharedPtr()); }, 87);
  EXPECT_TRUE(object.values.empty());
}

TEST(JSONValue, ToChecksTheClass) {
  ExpectError([] { Number(Variant(1.0)).To<bool>(); }, -1, "Value type Number is not Bool.");
  ExpectError([] { Null().To<std::string>(); }, -1, "Value type Null is not String.");
  // To does not parse: a String holding digits is still not a Number.
  ExpectError([] { String("1").To<f64>(); }, -1, "Value type String is not Number.");
  EXPECT_TRUE(Bool(true).To<bool>());
  EXPECT_EQ(String("x").To<std::string>(), "x");
  // 300.7 is above the ui8 maximum, so it clamps to 255; wrapping would have given 44.
  EXPECT_EQ(Number(Variant(f64(300.7))).To<ui8>(), 255);  // saturates like Variant::To
  EXPECT_STREQ(Null().GetType(), "Null");
}

TEST(JSONArray, SplittingConstructor) {
  // A separator ends a piece rather than standing between two. "a\n\nb\n" therefore has no empty
  // piece after b, "\n" alone gives one empty piece, and empty text gives none. Text after the
  // last separator still counts as a piece.
  const struct {
    std::string text;
    std::string separator;
    std::vector<std::string> pieces;
  } cases[] = {
      {"a\n\nb\n", "\n", {"a", "", "b"}},
      {"", "\n", {}},
      {"\n", "\n", {""}},
      {"\nx", "\n", {"", "x"}},
      {"no separator", "\n", {"no separator"}},
      {"a<>b<><>c", "<>", {"a", "b", "", "c"}},
      {std::string("a\0b\0", 4), std::string("\0", 1), {"a", "b"}},
  };
  for (const auto& c : cases) {
    // The separator's length is passed explicitly, which lets a NUL byte serve as one in the last
    // case.
    const Array array(c.text, c.separator.data(), c.separator.size());
    EXPECT_EQ(Texts(array), c.pieces) << c.text;
  }
  ExpectError([] { Array("a", "\n", 0); }, 87);
  ExpectError([] { Array("a", nullptr, 1); }, 87);
}

TEST(JSONArray, ToStringJoinsStrings) {
  Array array;
  EXPECT_EQ(array.ToString("\n", 1), "");
  array.Add(Str("a"));
  array.Add(Str("b"));
  // The separator follows the last element too, matching how the constructor splits, so joined
  // text splits back into the same pieces.
  EXPECT_EQ(array.ToString("\n", 1), "a\nb\n");
  const std::string joined = array.ToString("--", 2);
  EXPECT_EQ(Texts(Array(joined, "--", 2)), (std::vector<std::string>{"a", "b"}));
  ExpectError([&] { array.ToString("", 0); }, 87);
  // A single element that is not a String makes the whole join fail.
  array.Add(Value::SharedPtr(new Number(Variant(1.0))));
  ExpectError([&] { array.ToString("\n", 1); }, -1, "Array contains non string values.");
}

TEST(JSONArray, IndexChecks) {
  Array array;
  ExpectError([&] { array.Add(Value::SharedPtr()); }, 87);
  array.Add(Str("only"));
  // With one element, index 1 equals the size and is already out of range.
  ExpectError([&] { array.Remove(1); }, 87);
  ExpectError([&] { array.Get<String>(1); }, 87);
  // An index in range with the wrong class gives null, while an index out of range throws.
  EXPECT_FALSE(array.Get<Number>(0));
  EXPECT_EQ(array.Get<String>(0)->value, "only");
  array.Remove(0);
  EXPECT_TRUE(array.values.empty());

  for (const char* text : {"a", "b", "c"}) array.Add(Str(text));
  ExpectError([&] { array.Get<String>(5); }, 87);
  array.Remove(1);
  EXPECT_EQ(Texts(array), (std::vector<std::string>{"a", "c"}));
}

TEST(JSONOwnership, SharedNodeLivesUntilItsLastHolderGoes) {
  String* node = new String("shared");
  RefCounted::References* references = node->GetReferences();
  references->AddWeakRef();  // keeps the count block readable after the node is gone
  {
    RefCounted::SharedPtr<Array> array(new Array());
    RefCounted::SharedPtr<Object> object(new Object());
    {
      Value::SharedPtr holder(node);
      array->Add(holder);
      object->Add("n", holder);
      array->Add(holder);  // the same node twice in one container is no cycle
    }
    // The local holder is gone by now: two references come from the array and one from the object.
    // Resetting the array drops both of its own, leaving 1.
    EXPECT_EQ(references->shared.load(), 3u);
    array.Reset();
    EXPECT_EQ(references->shared.load(), 1u);
    EXPECT_EQ(object->Get<String>("n")->value, "shared");
  }
  EXPECT_EQ(references->shared.load(), 0u);
  // Gives back the test's own hold on the count block, so references must not be used after this.
  references->ReleaseWeakRef();
}

TEST(JSONOwnership, ContainersCannotHoldThemselves) {
  RefCounted::SharedPtr<Array> a(new Array());
  RefCounted::SharedPtr<Object> b(new Object());
  RefCounted::SharedPtr<Array> c(new Array());
  // Shared pointers in a ring would keep each other alive for ever, so Add has to refuse whatever
  // would close one.
  ExpectError([&] { a->Add(a); }, 87);
  b->Add("a", a);
  c->Add(b);
  ExpectError([&] { a->Add(c); }, 87);  // a holds c holds b holds a
  ExpectError([&] { b->Add("c", c); }, 87);
  EXPECT_TRUE(a->values.empty());
  EXPECT_EQ(b->values.size(), 1u);

  // A diamond is fine: one node reached by two paths.
  RefCounted::SharedPtr<Array> top(new Array());
  // b is now reachable directly and through c, but no path leads back to top.
  top->Add(c);
  top->Add(b);
  EXPECT_EQ(top->values.size(), 2u);
}

TEST(JSONHeaps, RegisteredUnderTheirNames) {
  // The array keeps one node of each class alive while its heap is queried.
  const Value::SharedPtr nodes[] = {
      Value::SharedPtr(new Bool()),  Value::SharedPtr(new Null()),
      Value::SharedPtr(new Number()), Value::SharedPtr(new String()),
      Value::SharedPtr(new Array()), Value::SharedPtr(new Object())};
  for (const Value::SharedPtr& node : nodes) {
    EXPECT_TRUE(HeapRegistry::Instance().IsValidPtr(node.Get())) << node->GetType();
  }
  std::ostringstream stats;
  HeapRegistry::Instance().DumpStats("", stats);
  for (const char* name : {"JSON::Bool", "JSON::Null", "JSON::Number", "JSON::String",
                           "JSON::Array", "JSON::Object"}) {
    // The search includes the quotes, so a longer name that merely contains this one does not
    // match.
    EXPECT_NE(stats.str().find(std::string("\"") + name + "\""), std::string::npos) << name;
  }
}

}  // namespace
}  // namespace JSON
}  // namespace util
}  // namespace ostrel
