/*
 * Pins down how JSON values classify numbers, order object keys, answer accessors and count
 * nesting. Each test builds its own values, in code or by parsing text, and compares kinds, values
 * or written text, so the tests share nothing and can run in any order.
 */
#include "json/value.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/panic.hpp"
#include "json/json.hpp"

namespace {

using json::Kind;
using json::Value;

TEST(JsonValue, NumbersKeepTheirKind) {
  EXPECT_EQ(Value(1).kind(), Kind::unsigned_integer);
  EXPECT_EQ(Value(-1).kind(), Kind::signed_integer);
  EXPECT_EQ(Value(std::int64_t{5}).kind(), Kind::unsigned_integer);  // non-negative: unsigned
  EXPECT_EQ(Value(1.0).kind(), Kind::floating);
  EXPECT_NE(Value(1), Value(1.0));
  EXPECT_NE(Value(-1), Value(-1.0));
  EXPECT_EQ(Value(std::int64_t{7}), Value(std::uint64_t{7}));
  // The two zeros compare equal although format_f64 writes them differently, as 0.0 and -0.0.
  EXPECT_EQ(Value(0.0), Value(-0.0));
  EXPECT_EQ(Value(1), Value(1u));
  // Parsed text keeps the distinction too.
  EXPECT_NE(json::parse("1").value(), json::parse("1.0").value());
  EXPECT_EQ(json::parse("[1,2.5]").value(), Value(json::Array{Value(1), Value(2.5)}));
}

TEST(JsonValue, NonFiniteFloatsBecomeNull) {
  EXPECT_TRUE(Value(std::numeric_limits<double>::quiet_NaN()).is_null());
  EXPECT_TRUE(Value(std::numeric_limits<double>::infinity()).is_null());
  EXPECT_TRUE(Value(-std::numeric_limits<float>::infinity()).is_null());
}

TEST(JsonValue, Float32HeldAsItsShortestDigits) {
  // Widening 0.1f to double gives 0.10000000149011612; a Value made from a float holds the double
  // 0.1 instead, so that its text agrees with format_f32.
  EXPECT_EQ(*Value(0.1f).if_f64(), 0.1);
  EXPECT_EQ(json::to_text(Value(0.1f)), "0.1");
  EXPECT_EQ(json::to_text(Value(static_cast<double>(0.1f))), "0.10000000149011612");
}

TEST(JsonValue, ObjectKeysSortedBytewiseAndUnique) {
  Value v;
  // Indexing a null value by key turns it into an object.
  v["b"] = 1;
  v["a"] = 2;
  v["\xc3\xa9"] = 3;  // é sorts after ASCII
  v["B"] = 4;
  v["a"] = 5;
  std::vector<std::string> keys;
  for (const auto& m : v.as_object()) keys.push_back(m.key);
  // The order shows unsigned byte comparison: 0x42, 0x61, 0x62, then 0xc3, which as a signed char
  // would sort first.
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "b", "\xc3\xa9"}));
  EXPECT_EQ(*v.find("a"), Value(5));
  EXPECT_EQ(v.find("zz"), nullptr);
  EXPECT_EQ(json::to_text(v), "{\"B\":4,\"a\":5,\"b\":1,\"\xc3\xa9\":3}");

  json::Object o = json::Object::from_members({{"k", 1}, {"a", 2}, {"k", 3}});
  EXPECT_EQ(o.size(), 2u);
  EXPECT_EQ(*o.find("k"), Value(3));  // the last of repeated keys wins
  EXPECT_TRUE(o.insert_or_assign("c", 4));
  EXPECT_FALSE(o.insert_or_assign("c", 5));
  EXPECT_TRUE(o.erase("c"));
  EXPECT_FALSE(o.erase("c"));
  EXPECT_EQ(Value(o), (Value(json::Object{{"a", 2}, {"k", 3}})));
}

TEST(JsonValue, AccessorsAndPanics) {
  Value v = json::parse(R"({"n":-3,"u":18446744073709551615,"s":"x","a":[true]})").value();
  EXPECT_EQ(v.find("n")->integer(), -3);
  // 2^64 - 1 does not fit a signed 64-bit integer, so the result is empty rather than wrapped to
  // -1.
  EXPECT_EQ(v.find("u")->integer(), std::nullopt);
  EXPECT_EQ(v.find("u")->unsigned_integer(), 18446744073709551615ull);
  EXPECT_EQ(v.find("n")->number(), -3.0);
  EXPECT_EQ(v.find("s")->as_string(), "x");
  EXPECT_TRUE(v["a"][0].as_bool());
  EXPECT_THROW(v.find("s")->as_bool(), base::Panic);
  // An index equal to the size panics; indexing does not lengthen the array.
  EXPECT_THROW(v["a"][1], base::Panic);
  EXPECT_THROW(v["s"]["k"], base::Panic);
  Value list;
  list.push_back(1);
  list.push_back("two");
  EXPECT_EQ(json::to_text(list), "[1,\"two\"]");
}

TEST(JsonValue, ContentKeepsOrderAndRepeats) {
  json::Content c = json::parse_content(R"({"b":1,"a":2,"b":3})").value();
  ASSERT_NE(c.if_entries(), nullptr);
  ASSERT_EQ(c.if_entries()->size(), 3u);
  EXPECT_EQ((*c.if_entries())[0].key, "b");
  EXPECT_EQ((*c.if_entries())[1].key, "a");
  // Turning content into a value sorts the keys and keeps the last b.
  EXPECT_EQ(c.to_value(), json::parse(R"({"a":2,"b":3})").value());
  Value v = json::parse(R"({"x":[1,-2,2.5,null,"s",{"y":false}]})").value();
  EXPECT_EQ(json::Content::from_value(v).to_value(), v);
}

TEST(JsonValue, DepthCheck) {
  Value v = 1;
  // The number itself adds no depth: 1 inside 128 arrays passes the default limit, and the 129th
  // array needs a limit of 129.
  for (int k = 0; k < 128; ++k) v = Value(json::Array{v});
  EXPECT_TRUE(json::within_depth(v));
  v = Value(json::Array{v});
  EXPECT_FALSE(json::within_depth(v));
  EXPECT_TRUE(json::within_depth(v, 129));
}

}  // namespace
