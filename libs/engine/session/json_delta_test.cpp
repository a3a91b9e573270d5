/*
 * Runs pairs of JSON texts through json_delta and compares the result as text, or expects none
 * where nothing changed.
 */
#include "engine/session/json_delta.hpp"

#include <gtest/gtest.h>

#include "engine/session/testing.hpp"
#include "json/json.hpp"

namespace {

using engine::testing::j;

TEST(JsonDelta, KeepsOnlyWhatChanged) {
  struct Case {
    const char* before;
    const char* now;
    const char* delta;  // nullptr: nothing changed
  };
  // A key missing before is compared as null, so a new empty object is a change while a new null
  // is not.
  const Case cases[] = {
      {R"({"a":1,"b":2})", R"({"a":1,"b":3})", R"({"b":3})"},
      {R"({"a":{"x":1,"y":2}})", R"({"a":{"x":1,"y":5}})", R"({"a":{"y":5}})"},
      {R"({"a":1})", R"({"a":1,"c":true})", R"({"c":true})"},
      {R"({"a":1,"b":2})", R"({"a":1})", nullptr},
      {R"({})", R"({"n":null})", nullptr},
      {R"({})", R"({"o":{}})", R"({"o":{}})"},
      {R"({"l":[1,2,3]})", R"({"l":[1,2,4]})", R"({"l":[1,2,4]})"},
      {R"({"v":1})", R"({"v":1.0})", R"({"v":1.0})"},
      {R"("same")", R"("same")", nullptr},
      {R"(5)", R"({"a":1})", R"({"a":1})"},
      {R"({"z":1,"a":1})", R"({"z":2,"a":2})", R"({"a":2,"z":2})"},
  };
  for (const auto& c : cases) {
    auto d = engine::json_delta(j(c.before), j(c.now));
    if (!c.delta) {
      EXPECT_FALSE(d.has_value()) << c.before << " → " << c.now;
    } else {
      ASSERT_TRUE(d.has_value()) << c.before << " → " << c.now;
      // Comparing text keeps 1.0 apart from 1 and shows the key order: "a" comes before "z"
      // although the input has "z" first.
      EXPECT_EQ(json::to_text(*d), c.delta);
    }
  }
}

}  // namespace
