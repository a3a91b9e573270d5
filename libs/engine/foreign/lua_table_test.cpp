// Lightroom's Lua table text: values, table forms, strings and numbers,
// every refusal with its position, the limits, and the develop tables and
// templates read from it.
#include "engine/foreign/lua_table.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "engine/foreign/crs.hpp"
#include "engine/foreign/lr_settings.hpp"

namespace engine::preset_import {
namespace {

// show: a compact picture of a value: nil, true, 1.5, "s", {1, 2; k=v}.
std::string show(const Lua& v) {
  if (v.is_nil()) return "nil";
  if (const bool* b = v.if_bool()) return *b ? "true" : "false";
  if (const double* d = v.if_num()) return std::signbit(*d) && *d == 0 ? "-0" : crs::shortest(*d);
  if (const std::string* s = v.if_str()) return "\"" + *s + "\"";
  const auto& t = *v.if_table();
  std::string out = "{";
  for (std::size_t i = 0; i < t.array.size(); ++i) out += (i ? ", " : "") + show(t.array[i]);
  if (!t.fields.empty()) out += "; ";
  for (std::size_t i = 0; i < t.fields.size(); ++i) out += (i ? ", " : "") + t.fields[i].key + "=" + show(t.fields[i].value);
  return out + "}";
}

std::string read(std::string_view text) {
  auto v = parse_lua(text);
  return v ? show(*v) : "error: " + v.error();
}

TEST(LuaTable, Values) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {R"(s = { a = 1, b = "x", c = { 1, 2 } })", R"({; a=1, b="x", c={1, 2}})"},
      {R"(return { a = 1 })", "{; a=1}"},
      {R"({ a = 1 } trailing words)", "{; a=1}"},
      {R"(name { a = 1 })", "{; a=1}"},
      {R"({ a = LOC "text", b = f("p"), c = bare, d = f({1}) })", R"({; a="text", b="p", c=nil, d={1}})"},
      {R"({ [1] = "a", [2.5] = 2, ["k k"] = 3, [true] = 4, after = 5 })", R"({; 1="a", 2.5=2, k k=3, after=5})"},
      {R"({ a = 1, a = 2 })", "{; a=1, a=2}"},
      {R"({ ;;, 1 2,, 3; x = 4 ,})", "{1, 2, 3; x=4}"},
      {"{ 1.5name }", "{1.5, nil}"},
      {"{ -5, - 5, -0x10, -0, 5., .5, 1e2, 2E-1, 0x7fffffffffffffff, 0x0000000000000000001 }",
       "{-5, -5, -16, -0, 5, 0.5, 100, 0.2, 9223372036854775808, 1}"},
      {R"({ "a\65\0677", 'q"\'', "x\
y", "t\tz", "\a\\" })", "{\"aAC7\", \"q\"'\", \"x\ny\", \"t\tz\", \"a\\\"}"},
      {"{ \"\\999\" }", "{\"\xEF\xBF\xBD\"}"},
      {"{ [==[\nab]]cd]==] }", "{\"ab]]cd\"}"},
      {"-- comment\n--[[ long\ncomment ]] { true, false, nil }", "{true, false, nil}"},
      {"{ --[[ open a b\n }", "{nil, nil, nil}"},
      {"{ --[[ a --[[ b --[=[ c }", "{nil, nil, nil}"},
      {"{ [[x]] }", "{\"x\"}"},
      {"x = --\n 3", "3"},
      // refusals
      {"{ a == 1 }", "error: unexpected character at byte 4"},
      {"- 'x'", "error: bad negation at byte 5"},
      {"--5", "error: unexpected end at byte 3"},
      {"", "error: unexpected end at byte 0"},
      {"{ 1, 2", "error: unterminated table at byte 6"},
      {"{ [1 = 2 }", "error: expected ] at byte 5"},
      {"{ [1] 2 }", "error: expected = at byte 6"},
      {"{ 1..2 }", "error: bad number at byte 6"},
      {"{ 1e }", "error: bad number at byte 4"},
      {"{ . }", "error: bad number at byte 3"},
      {"\"abc", "error: unterminated string at byte 4"},
      {"\"abc\\", "error: bad escape"},
      {"[==[ abc ]=]", "error: unterminated long string"},
      {"0x", "error: cannot parse integer from empty string"},
      {"0x8000000000000000", "error: number too large to fit in target type"},
      {"0x10000000000000000", "error: number too large to fit in target type"},
      {"{ @ }", "error: unexpected character at byte 2"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(read(text), want) << text;
}

TEST(LuaTable, Limits) {
  const std::string nested = std::string(64, '{') + std::string(64, '}');
  EXPECT_TRUE(parse_lua(nested));
  EXPECT_EQ(read(std::string(64, '{') + "1" + std::string(64, '}')), "error: Lua settings exceed nesting limit at byte 64");
  EXPECT_EQ(read(std::string(100000, '{')), "error: Lua settings exceed nesting limit at byte 64");
  std::string big(kLuaMaxBytes, ' ');
  big.replace(0, 3, "{1}");
  EXPECT_EQ(read(big), "{1}");
  big.push_back(' ');
  EXPECT_EQ(read(big), "error: Lua settings exceed 16 MiB");
}

TEST(LrSettings, DevelopTablesAndTemplates) {
  EXPECT_EQ(delocalize("$$$/Key/Path=Vivid"), "Vivid");
  EXPECT_EQ(delocalize("$$$/Key/Path"), "Key/Path");
  EXPECT_EQ(delocalize("$$$/Key="), "");
  EXPECT_EQ(delocalize("$$/Key=x"), "$$/Key=x");

  auto settings = parse_lua(R"({ 9, Exposure2012 = 0.35, AutoTone = true, WhiteBalance = "As Shot", Nothing = nil,
    ToneCurvePV2012 = { 0, 0, 128, 140, 255, 255 }, ToneCurvePV2012Red = { 0, 0, 255 }, Empty = {},
    Look = { Name = "x" }, Mixed = { 1, "a" }, Tint = -0, Tint = 5, Label = "$$$/L=Warm",
    GradientBasedCorrections = {}, PaintBasedCorrections = { { CorrectionActive = true, CorrectionAmount = 1,
      LocalExposure2012 = 0.25, CorrectionMasks = { { What = "Mask/Paint", Dabs = { "d 0.5 0.5" }, Radius = 0.1,
      Radius = 0.2, 7 } } } } })");
  ASSERT_TRUE(settings) << settings.error();
  auto maps = lua_settings_props(*settings);
  ASSERT_TRUE(maps);
  const crs::Props want{{"crs:AutoTone", {"True"}},
                        {"crs:Exposure2012", {"0.35"}},
                        {"crs:Label", {"Warm"}},
                        {"crs:Look", {"(table)"}},
                        {"crs:Mixed", {"(table)"}},
                        {"crs:PaintBasedCorrections", {"(table)"}},
                        {"crs:Tint", {"5"}},
                        {"crs:ToneCurvePV2012", {"0, 0", "128, 140", "255, 255"}},
                        {"crs:ToneCurvePV2012Red", {"0, 0"}},
                        {"crs:WhiteBalance", {"As Shot"}}};
  EXPECT_EQ(maps->first, want);
  ASSERT_EQ(maps->second.size(), 2u);
  EXPECT_TRUE(maps->second.at("crs:GradientBasedCorrections").as_array()->empty());
  const auto& correction = maps->second.at("crs:PaintBasedCorrections").as_array()->front();
  EXPECT_EQ(*correction.field("crs:CorrectionActive")->as_text(), "true");
  EXPECT_EQ(*correction.field("crs:CorrectionAmount")->as_text(), "1");
  const auto& mask = correction.field("crs:CorrectionMasks")->as_array()->front();
  EXPECT_EQ(*mask.field("crs:Radius")->as_text(), "0.2");
  EXPECT_EQ(*mask.field("crs:Dabs")->as_array()->front().as_text(), "d 0.5 0.5");
  // The same corrections convert like XMP ones.
  auto [masks, notes] = crs_masks::masks(maps->second, 1.5);
  ASSERT_EQ(masks.size(), 1u);
  EXPECT_EQ(*masks[0].find("adjust")->find("exposure"), json::Value(1.0));
  EXPECT_EQ(crs_masks::from_lua(Lua{}), meta::xmp::XmpValue::text_value(""));
  EXPECT_EQ(lua_settings_props(Lua{1.0}).error(), "no develop settings in this template");

  struct Case {
    std::string text;
    std::string want;  // name|props or the error
  };
  const std::vector<Case> templates{
      {R"(s = { title = "$$$/T=Film", value = { settings = { Exposure2012 = 1 } } })", "Film|1"},
      {R"(s = { internalName = "Inner", value = { settings = { Exposure2012 = 1 } } })", "Inner|1"},
      {R"(s = { title = 3, internalName = "Inner", value = { settings = { Exposure2012 = 1 } } })", "|1"},
      {R"(s = { title = "$$$/T=  ", value = { settings = { } } })", "|0"},
      {R"(s = { title = "x", value = { uuid = "u" } })", "no develop settings in this template"},
      {R"(s = { title = "x", value = { settings = 4 } })", "no develop settings in this template"},
      {R"(s = { title = "x", value = 4 })", "no develop settings in this template"},
      {R"(s = { 1, 2 })", "no develop settings in this template"},
      {R"(s = { title = "x", )", "unterminated table at byte 19"},
  };
  for (const auto& c : templates) {
    auto t = lrtemplate_props(c.text);
    EXPECT_EQ(t ? t->name.value_or("") + "|" + std::to_string(t->props.size()) : t.error(), c.want) << c.text;
  }
}

}  // namespace
}  // namespace engine::preset_import
