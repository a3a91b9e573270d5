/*
 * Checks the preset list operations, the field check and the JSON form, using small literals whose
 * results are compared as exact text or values. The list test is one sequence on a shared vector,
 * so each step depends on the entries left by the steps before it.
 */
#include "meta/preset.hpp"

#include <gtest/gtest.h>

#include "json/json.hpp"

namespace {

using meta::preset::MetadataPreset;

json::Value parse(std::string_view t) { return json::parse(t).value(); }

TEST(MetadataPresets, SaveFindRemove) {
  std::vector<MetadataPreset> list;
  EXPECT_TRUE(meta::preset::save(list, "  Studio  ", parse(R"({"city":"Paris"})")));
  EXPECT_TRUE(meta::preset::save(list, "Other", parse("{}")));
  // A blank name is refused before the list is touched, hence the size of 2 below.
  EXPECT_FALSE(meta::preset::save(list, "   ", parse("{}")));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "Studio");
  // Same name without regard to ASCII case: replaced in place and renamed.
  EXPECT_TRUE(meta::preset::save(list, "STUDIO", parse(R"({"city":"Rome"})")));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "STUDIO");
  EXPECT_EQ(list[0].fields, parse(R"({"city":"Rome"})"));
  EXPECT_EQ(meta::preset::find(list, "studio"), 0u);
  // find does not trim, so the trailing space makes the lengths differ.
  EXPECT_FALSE(meta::preset::find(list, "studio "));
  // These are the UTF-8 bytes of é and É; only ASCII letters fold, so the two names stay
  // different.
  EXPECT_FALSE(meta::preset::same_name("\xC3\xA9", "\xC3\x89"));
  EXPECT_TRUE(meta::preset::remove(list, "other"));
  EXPECT_FALSE(meta::preset::remove(list, "other"));
  EXPECT_EQ(list.size(), 1u);
}

TEST(MetadataPresets, CheckFields) {
  EXPECT_TRUE(meta::preset::check_fields(parse(R"({"title":"t","keywords":["a"],"copyrightStatus":"Public Domain"})")));
  EXPECT_TRUE(meta::preset::check_fields(parse(R"({"copyrightStatus":"PUBLIC_DOMAIN"})")));
  EXPECT_TRUE(meta::preset::check_fields(parse(R"({"copyrightStatus":""})")));
  const std::string known = "(title, caption, copyright, copyrightStatus, usageTerms, copyrightUrl, creator, location, city, state, country, keywords)";
  EXPECT_EQ(meta::preset::check_fields(parse(R"({"city":"x","gps":[1,2]})")).error(), "unknown field `gps` " + known);
  // Members are visited in key order, not in the order written, so `alpha` is reported although
  // `zeta` comes first in the text.
  EXPECT_EQ(meta::preset::check_fields(parse(R"({"zeta":1,"alpha":2})")).error(), "unknown field `alpha` " + known);
  EXPECT_EQ(meta::preset::check_fields(parse(R"({"copyrightStatus":3})")).error(),
            "copyrightStatus 3: unknown, copyrighted or publicDomain");
  EXPECT_EQ(meta::preset::check_fields(parse(R"({"copyrightStatus":"maybe"})")).error(),
            "copyrightStatus \"maybe\": unknown, copyrighted or publicDomain");
  EXPECT_EQ(meta::preset::check_fields(json::Value()).error(), "`fields` must be an object");
  EXPECT_EQ(meta::preset::check_fields(parse("[1]")).error(), "`fields` must be an object");
}

TEST(MetadataPresets, JsonFormAndApplyParameters) {
  const MetadataPreset p{"Studio", parse(R"({"title":"A","keywords":["x"]})")};
  // The record's own fields keep the order of json_describe, while the members of the inner object
  // come out sorted, with "keywords" before "title".
  EXPECT_EQ(json::to_text(p), R"({"name":"Studio","fields":{"keywords":["x"],"title":"A"}})");
  EXPECT_EQ(json::from_text<MetadataPreset>(json::to_text(p)).value(), p);
  EXPECT_EQ(json::from_text<MetadataPreset>(R"(["S",{}])").value().name, "S");
  // Reading takes a value of another type for `fields`; that it is an object is tested only by
  // check_fields.
  EXPECT_EQ(json::from_text<MetadataPreset>(R"({"name":"S","fields":1,"extra":true})").value().fields, json::Value(1));
  EXPECT_FALSE(json::from_text<MetadataPreset>(R"({"name":"S"})"));
  EXPECT_FALSE(json::from_text<MetadataPreset>(R"({"name":1,"fields":{}})"));
  EXPECT_FALSE(json::from_text<MetadataPreset>(R"({"name":"a","name":"b","fields":{}})"));
  // The "name" in the parameters is not carried over; only "ids" is taken from them.
  EXPECT_EQ(json::to_text(meta::preset::setmeta_params(p, parse(R"({"name":"Studio","ids":[1,2]})"))),
            R"({"addKeywords":["x"],"ids":[1,2],"title":"A"})");
  // Fields that are not an object contribute nothing, yet the result is still an object.
  EXPECT_EQ(json::to_text(meta::preset::setmeta_params(MetadataPreset{"x", json::Value(3)}, parse("{}"))), "{}");
}

}  // namespace
