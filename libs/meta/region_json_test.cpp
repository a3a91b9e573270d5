/*
 * Pins the JSON form of regions from both sides: the exact bytes written, and the inputs accepted
 * or refused when reading. The written form has to stay stable because hashes are taken over
 * regions, so a changed field order or number format shows up here.
 */
#include "meta/region_json.hpp"

#include <gtest/gtest.h>

#include "json/json.hpp"

namespace {

using meta::Region;

// Folds both outcomes into one string, so that a case which wrongly parses shows up as "ok" in the
// failure output.
std::string read_error(std::string_view text) {
  auto r = json::from_text<Region>(text);
  return r ? std::string("ok") : r.error().message();
}

TEST(RegionJson, WritesTheStableForm) {
  Region face{{0.1, 0.2, 0.3, 0.4}, meta::region::Face{}, "Ann", std::nullopt};
  EXPECT_EQ(json::to_text(face),
            R"({"rect":{"x0":0.1,"y0":0.2,"x1":0.3,"y1":0.4},"kind":"Face","name":"Ann","description":null})");
  Region other{{0, 0, 1, 1}, meta::region::Other{""}, std::nullopt, "Detected by x"};
  EXPECT_EQ(json::to_text(other),
            R"({"rect":{"x0":0.0,"y0":0.0,"x1":1.0,"y1":1.0},"kind":{"Other":""},"name":null,"description":"Detected by x"})");
  for (const Region& r : {face, other, Region{{0.5, 0.5, 0.6, 0.6}, meta::region::BarCode{}, {}, {}}}) {
    EXPECT_EQ(json::from_text<Region>(json::to_text(r)).value(), r);
    // Equal values are not enough: writing again after reading must give the same bytes.
    EXPECT_EQ(json::to_text(json::from_text<Region>(json::to_text(r)).value()), json::to_text(r));
  }
  // Renaming changes the bytes (and so a fingerprint over them).
  Region renamed = face;
  renamed.name = "Bob";
  EXPECT_NE(json::hash64(renamed), json::hash64(face));
}

TEST(RegionJson, Reading) {
  // The unknown key is skipped, and the two absent texts read as empty optionals.
  auto minimal = json::from_text<Region>(R"({"rect":{"x0":0,"y0":0,"x1":1,"y1":1},"kind":"Pet","extra":[1,2]})");
  ASSERT_TRUE(minimal) << minimal.error().message();
  EXPECT_EQ(minimal->kind, meta::RegionKind(meta::region::Pet{}));
  EXPECT_FALSE(minimal->name);
  EXPECT_FALSE(minimal->description);
  // The array form is positional, in the field order of json_describe, and needs all four
  // elements, with null for an absent text.
  EXPECT_EQ(json::from_text<Region>(R"([[0,0,1,1],{"Other":"Animal"},"n",null])").value().kind,
            meta::RegionKind(meta::region::Other{"Animal"}));
  // A kind without content may also be written as an object whose value is null.
  EXPECT_EQ(json::from_text<Region>(R"({"rect":[0,0,1,1],"kind":{"Focus":null}})").value().kind,
            meta::RegionKind(meta::region::Focus{}));
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"kind":"Face"})", "missing field `rect`"},
      {R"({"rect":[0,0,1,1]})", "missing field `kind`"},
      {R"({"rect":[0,0,1,1],"kind":"face"})", "unknown variant `face`, expected one of `Face`, `Pet`, `Focus`, `BarCode`, `Other`"},
      {R"({"rect":[0,0,1,1],"kind":"Person"})", "unknown variant `Person`"},
      {R"({"rect":[0,0,1,1],"kind":"Other"})", "invalid type: unit variant, expected newtype variant"},
      {R"({"rect":[0,0,1,1],"kind":"Face","rect":[0,0,1,1]})", "duplicate field `rect`"},
      {R"({"rect":{"x0":0,"y0":0,"x1":1},"kind":"Face"})", "missing field `y1`"},
      {R"(5)", "invalid type: integer `5`, expected struct Region"},
      {R"([[0,0,1,1],"Face"])", "invalid length 2, expected struct Region with 4 elements"},
  };
  EXPECT_NE(read_error(R"([[0,0,1,1],"Face",null,null,null])"), "ok");
  // Only the start of the message is compared, so a case may give a shortened text, as the one for
  // `Person` does.
  for (const auto& c : cases) EXPECT_TRUE(read_error(c.text).starts_with(c.error)) << c.text << " -> " << read_error(c.text);
}

}  // namespace
