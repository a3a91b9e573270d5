/*
 * Views raw bytes as text, hands them to one reader and aborts when the result breaks a promise of
 * that reader, so a broken promise shows up as a crash. A refused parse is a normal outcome as
 * long as it carries an error text; an accepted one has its nesting measured against the reader's
 * own limit. The property-list path goes on to walk the adjustment layers and checks what the walk
 * collected. The seed functions supply the starting inputs that are mutated.
 */
#include "engine/foreign/fuzz/target.hpp"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "base/fuzz_seeds.hpp"
#include "engine/foreign/lua_table.hpp"
#include "engine/foreign/luminar.hpp"
#include "engine/foreign/plist.hpp"

namespace engine::fuzz {

namespace {

// Aborts instead of using assert, so the checks also hold in builds with NDEBUG.
void check(bool ok) {
  if (!ok) std::abort();
}

// A literal passed here ends at its first NUL, because string_view measures it that way.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// A scalar or an empty table counts as 1 and a filled table as one more than its deepest item: {1}
// gives 2, {{1}} gives 3.
std::size_t lua_depth(const preset_import::Lua& v) {
  const auto* t = v.if_table();
  if (!t) return 1;
  std::size_t deepest = 0;
  for (const auto& a : t->array) deepest = std::max(deepest, lua_depth(a));
  for (const auto& f : t->fields) deepest = std::max(deepest, lua_depth(f.value));
  return deepest + 1;
}

// Same count as lua_depth: a dict holding one string gives 2. Dict keys add nothing.
std::size_t plist_depth(const preset_luminar::Plist& v) {
  std::size_t deepest = 0;
  if (const auto* d = v.dict()) {
    for (const auto& [k, e] : *d) deepest = std::max(deepest, plist_depth(e));
  }
  if (const auto* a = v.array()) {
    for (const auto& e : *a) deepest = std::max(deepest, plist_depth(e));
  }
  return deepest + 1;
}

}  // namespace

int run_lua(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = preset_import::parse_lua(text);
  if (!v) {
    check(!v.error().empty());
    return 0;
  }
  check(lua_depth(*v) <= preset_import::kLuaMaxDepth);
  return 0;
}

int run_plist(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = preset_luminar::parse_plist(text);
  if (!v) {
    check(!v.error().empty());
    return 0;
  }
  check(plist_depth(*v) <= preset_luminar::kPlistMaxDepth);
  preset_luminar::Acc acc;
  // A list without this key, or with something other than an array under it, is still valid input,
  // so the walk is skipped and not counted as a failure.
  if (const auto* stack = v->get("AdjustmentLayers"); stack && stack->array()) acc.layers(*stack->array(), 1.0);
  for (const auto& [name, entry] : acc.values) check(!name.empty());
  // One point cannot span a segment, so a shorter curve leaving the walk is a failure.
  for (const auto& [name, points] : acc.curves) check(points.size() >= 2);
  return 0;
}

// The first seed has the shape of a develop template; the second packs in rarer syntax: numeric
// keys, negative hex, calls, escapes and a comment. Its level-two long string holds "]]", which
// must not close it.
std::vector<Seed> lua_seeds() {
  return {
      {"template.lrtemplate", bytes(R"(s = {
	id = "5D7F2E0A",
	internalName = "Film",
	title = "$$$/Film=Film",
	type = "Develop",
	value = {
		settings = {
			Exposure2012 = 0.35, AutoTone = true, WhiteBalance = "As Shot",
			ToneCurvePV2012 = { 0, 0, 128, 140, 255, 255, },
			PaintBasedCorrections = { { CorrectionActive = true, CorrectionAmount = 1,
				CorrectionMasks = { { What = "Mask/Paint", Dabs = { "d 0.5 0.5" }, Radius = 0.1 } } } },
		},
		uuid = "5D7F2E0A",
	},
	version = 0,
}
)")},
      {"forms.lua", bytes("return { [1] = 'a', [2.5] = -0x10, [\"k\"] = [==[\nlong]]x]==], f(\"p\"), g{1}, "
                          "'\\65\\n\\\\', --[[ c ]] 1e3; .5, nil }")},
  };
}

// The second seed starts with a byte order mark, has no XML prolog, and uses decimal and hex
// character references and an empty key element.
std::vector<Seed> plist_seeds() {
  return {
      {"look.lmp", bytes(R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>Name</key><string>Warm &amp; Soft</string>
  <key>uuid</key><string>ABCD-1234</string>
  <key>AdjustmentLayers</key>
  <array>
    <dict>
      <key>Enabled</key><true/>
      <key>Amount</key><real>0.5</real>
      <key>BlendModeIdentifier</key><string>Normal</string>
      <key>Identifier</key><string>Layer 1</string>
      <key>Effects</key>
      <array>
        <dict>
          <key>Identifier</key><string>MIPLDevelopCommonEffectID</string>
          <key>Parameters</key>
          <dict>
            <key>Exposure</key><real>50</real>
            <key>Temperature</key><dict><key>Value</key><integer>5500</integer></dict>
          </dict>
        </dict>
        <dict>
          <key>Identifier</key><string>MIPLCurveEffect</string>
          <key>Parameters</key>
          <dict><key>RGB</key><dict><key>OptionalData</key>
            <array><integer>3</integer><real>0</real><real>0</real><real>0.5</real><real>0.6</real><real>1</real><real>1</real></array>
          </dict></dict>
        </dict>
      </array>
      <key>Sublayers</key><dict><key>AdjustmentLayers</key><array><dict><key>layer mask</key><data>AAAA</data></dict></array></dict>
    </dict>
  </array>
</dict>
</plist>
)")},
      {"info.plist", bytes("\xEF\xBB\xBF<plist><dict><key>GroupName</key><string> &#65;&#x42;&#X43; </string>"
                           "<key/><false/><key>d</key><date>2024-01-01</date></dict></plist>")},
  };
}

int write_seeds_from_env(const std::vector<Seed>& seeds) {
  return base::fuzz::write_seeds_from_env(seeds);
}

}  // namespace engine::fuzz
