// Our readers of foreign settings against real peers: packets exiftool
// writes read back as exiftool reads them, Lightroom templates evaluate as
// the Lua interpreter evaluates them, and property lists Python's plistlib
// writes read as the same tree. Each peer is skipped when not installed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>

#include "base/testing.hpp"
#include "engine/foreign/internal/crs_read.hpp"
#include "engine/foreign/lua_table.hpp"
#include "engine/foreign/plist.hpp"
#include "json/json.hpp"
#include "meta/xmp.hpp"

namespace engine {
namespace {

// Seventeen significant digits tell any two doubles apart, so equal text means equal numbers. The
// Lua and Python scripts below print with the same format, which lets whole dumps be compared as
// strings.
std::string g17(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

// Single quotes keep the shell from touching the spaces, brackets and braces in the arguments. The
// text must not hold a single quote itself.
std::string quoted(const std::string& s) { return "'" + s + "'"; }

// --- exiftool ---------------------------------------------------------------

// agrees: exiftool's typed JSON value and our text of the same property.
bool agrees(const json::Value& theirs, const std::string& ours) {
  if (theirs.is_string()) return theirs.as_string() == ours;
  // Our side keeps the text of the packet, where a boolean may be spelled either way; any other
  // text counts as false.
  if (theirs.is_bool()) return (ours == "True" || ours == "true") == theirs.as_bool();
  if (auto n = theirs.number()) {
    auto v = crs::number_text(ours);
    // Numbers are compared by value because the spelling differs: exiftool prints 1.25 where the
    // packet may say +1.25. The tolerance is relative above 1 and absolute below it, so 140 may be
    // off by 1.4e-10.
    return v && std::abs(*v - *n) <= 1e-12 * std::max(1.0, std::abs(*n));
  }
  return false;
}

// Compares a structure exiftool printed (-struct) with our structured view.
void same_tree(const json::Value& theirs, const meta::xmp::XmpValue& ours, const std::string& at) {
  // Walks both trees in step, with exiftool's side deciding which kind is expected. The fatal
  // assertions leave just the current call, so a mismatch in one branch still lets the callers
  // compare its siblings. The path in at grows with each level and names the place in a failure.
  if (theirs.is_array()) {
    ASSERT_TRUE(ours.is_array()) << at;
    // Must come before the loop, which indexes our array by the positions of theirs.
    ASSERT_EQ(theirs.as_array().size(), ours.as_array()->size()) << at;
    for (std::size_t i = 0; i < theirs.as_array().size(); ++i) {
      same_tree(theirs.as_array()[i], (*ours.as_array())[i], at + "[" + std::to_string(i) + "]");
    }
  } else if (theirs.is_object()) {
    ASSERT_TRUE(ours.is_struct()) << at;
    // Equal sizes together with the lookup by name below also catch a field that we have and
    // exiftool does not.
    ASSERT_EQ(theirs.as_object().size(), ours.as_struct()->size()) << at;
    for (const auto& [k, v] : theirs.as_object()) {
      // exiftool prints field names bare, while our fields are keyed with their namespace prefix.
      const auto* field = ours.field("crs:" + k);
      ASSERT_TRUE(field) << at << "/" << k;
      same_tree(v, *field, at + "/" + k);
    }
  } else {
    ASSERT_TRUE(ours.is_text()) << at;
    EXPECT_TRUE(agrees(theirs, *ours.as_text())) << at << ": " << json::to_text(theirs) << " vs " << *ours.as_text();
  }
}

TEST(ForeignPeers, ExiftoolPacketsReadTheSame) {
  if (!base::testing::has_tool("exiftool")) GTEST_SKIP() << "exiftool not installed";
  base::testing::TempDir dir("ov-crs-peer");
  // Three shapes: plain values, lists made by repeating an argument for the same property, and
  // nested structures in exiftool's own bracket syntax.
  const std::vector<std::vector<std::string>> writes{
      {"-XMP-crs:Exposure2012=+1.25", "-XMP-crs:Contrast2012=-12", "-XMP-crs:WhiteBalance=As Shot",
       "-XMP-crs:Tint=+5", "-XMP-crs:HasCrop=True", "-XMP-crs:CameraProfile=Adobe Standard"},
      {"-XMP-crs:ToneCurvePV2012=0, 0", "-XMP-crs:ToneCurvePV2012=128, 140", "-XMP-crs:ToneCurvePV2012=255, 255",
       "-XMP-crs:ToneCurvePV2012Red=0, 10", "-XMP-crs:ToneCurvePV2012Red=255, 250", "-XMP-crs:Sharpness=40"},
      {"-XMP-crs:MaskGroupBasedCorrections=[{CorrectionAmount=1,CorrectionActive=true,LocalExposure2012=0.5,"
       "CorrectionName=Sky,CorrectionMasks=[{What=Mask/Gradient,MaskValue=1,FullX=0.2,ZeroY=0.75},"
       "{What=Mask/Paint,MaskBlendMode=1,Radius=0.1,Dabs=[d 0.1 0.2,d 0.3 0.4]}]},"
       "{CorrectionAmount=0.5,CorrectionMasks=[{What=Mask/CircularGradient,Top=0.1,Left=0.2,Bottom=0.9,Right=0.8}]}]"},
  };
  for (std::size_t i = 0; i < writes.size(); ++i) {
    const auto file = dir / ("p" + std::to_string(i) + ".xmp");
    // With -o and no source file exiftool creates the packet from the arguments alone.
    std::string cmd = "exiftool -q -o " + quoted(file.string());
    for (const auto& w : writes[i]) cmd += " " + quoted(w);
    // The output is not looked at here: if the write fails there is no packet to print, and the
    // assertion on the printed JSON stops the test.
    base::testing::run(cmd + " 2>&1");
    // The JSON is an array with one object for each file, hence the check for exactly one. -struct
    // keeps the corrections nested instead of flattening them into separate tags.
    auto printed = json::parse(base::testing::run("exiftool -j -struct -XMP-crs:all " + quoted(file.string())));
    ASSERT_TRUE(printed && printed->is_array() && printed->as_array().size() == 1) << cmd;
    auto x = meta::xmp::parse_xmp(base::testing::read_file(file));
    ASSERT_TRUE(x) << x.error().message();
    std::size_t compared = 0;
    for (const auto& [name, value] : printed->as_array()[0].as_object()) {
      // exiftool adds this entry to name the file; it is not a property of the packet.
      if (name == "SourceFile") continue;
      const std::string prop = "crs:" + name;
      // Lists of structures are looked up in the tree view, everything else in the flat view,
      // which holds a list of texts for each property.
      if (value.is_array() && !value.as_array().empty() && value.as_array()[0].is_object()) {
        auto tree = x->tree.find(prop);
        ASSERT_NE(tree, x->tree.end()) << prop;
        same_tree(value, tree->second, prop);
      } else {
        auto it = x->props.find(prop);
        ASSERT_NE(it, x->props.end()) << prop;
        if (value.is_array()) {
          ASSERT_EQ(it->second.size(), value.as_array().size()) << prop;
          for (std::size_t k = 0; k < it->second.size(); ++k) {
            EXPECT_TRUE(agrees(value.as_array()[k], it->second[k])) << prop << "[" << k << "]";
          }
        } else {
          // A single value must be a list of one on our side; a second entry would mean that
          // something was split or read twice.
          ASSERT_EQ(it->second.size(), 1u) << prop;
          EXPECT_TRUE(agrees(value, it->second.front())) << prop << ": " << json::to_text(value);
        }
      }
      ++compared;
    }
    // Guards against a property that exiftool never wrote and so never printed, which the loop
    // above could not notice. Repeated arguments collapse into one name: the second packet has six
    // arguments but three properties.
    std::set<std::string> written;
    for (const auto& w : writes[i]) written.insert(w.substr(0, w.find('=')));
    EXPECT_EQ(compared, written.size()) << cmd;
  }
}

// --- lua5.4 -----------------------------------------------------------------

// The canonical dump both sides print: tables with sorted keys ("#n" for
// integer keys), numbers in %.17g, strings with their length.
constexpr std::string_view kLuaDump = R"(
local function dump(v)
  local t = type(v)
  if t == "table" then
    local keys = {}
    for k in pairs(v) do keys[#keys + 1] = k end
    local function name(k) if math.type(k) == "integer" then return string.format("#%d", k) end return tostring(k) end
    table.sort(keys, function(a, b) return name(a) < name(b) end)
    local parts = {}
    for _, k in ipairs(keys) do parts[#parts + 1] = name(k) .. "=" .. dump(v[k]) end
    return "{" .. table.concat(parts, ",") .. "}"
  elseif t == "number" then return string.format("%.17g", v)
  elseif t == "string" then return "s" .. #v .. ":" .. v
  else return tostring(v) end
end
-- ZSTR is Lightroom's own function of localised texts: here it gives its text.
local env = { ZSTR = function(s) return s end }
local chunk = assert(loadfile(arg[1], "t", env))
local r = chunk()
if r == nil then for _, v in pairs(env) do if type(v) == "table" then r = v end end end
io.write(dump(r))
)";

// Has to print exactly what dump in kLuaDump prints, character for character, since the test
// compares the two strings.
std::string dump(const preset_import::Lua& v) {
  if (v.is_nil()) return "nil";
  if (const auto* b = v.if_bool()) return *b ? "true" : "false";
  if (const auto* n = v.if_num()) return g17(*n);
  if (const auto* s = v.if_str()) return "s" + std::to_string(s->size()) + ":" + *s;
  std::vector<std::pair<std::string, std::string>> entries;
  // The other kinds have returned by now, so what is left is a table.
  const auto* t = v.if_table();
  for (std::size_t i = 0; i < t->array.size(); ++i) {
    // Lua counts from 1, so index 0 prints as #1. A nil slot is left out because in Lua a key with
    // a nil value does not exist and pairs() never reports it.
    if (!t->array[i].is_nil()) entries.emplace_back("#" + std::to_string(i + 1), dump(t->array[i]));
  }
  // A number key is kept as its text; the interpreter's integer keys are
  // the same entries.
  auto integer = [](const std::string& k) {
    return !k.empty() && std::all_of(k.begin(), k.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // In the second template the explicit key 3 arrives as the field "3" and prints as #3, next to
  // the positional 'first', which is #1.
  for (const auto& f : t->fields) entries.emplace_back(integer(f.key) ? "#" + f.key : f.key, dump(f.value));
  // Both sides sort by the printed key as text, not as a number, so #10 comes before #2 in both
  // dumps.
  std::sort(entries.begin(), entries.end());
  std::string out = "{";
  for (std::size_t i = 0; i < entries.size(); ++i) out += (i ? "," : "") + entries[i].first + "=" + entries[i].second;
  return out + "}";
}

TEST(ForeignPeers, LuaTemplatesEvaluateAsLuaDoes) {
  if (!base::testing::has_tool("lua5.4")) GTEST_SKIP() << "lua5.4 not installed";
  base::testing::TempDir dir("ov-lua-peer");
  base::testing::write_file(dir / "dump.lua", kLuaDump);
  // The first template assigns a global and returns nothing, so the script picks the table out of
  // its environment; the second returns its table directly. Between them they cover hex, exponent
  // and bare-point numbers, both separators, trailing commas, escapes, long strings and comments.
  // The big integer is above 2^53 and prints as 12345678901234568 once it is a double.
  const std::vector<std::string> templates{
      R"(s = {
	id = "5D7F2E0A-1111-4C4C-9A9A-0123456789AB",
	internalName = "Film Warm",
	title = ZSTR "$$$/Film=Film Warm",
	type = "Develop",
	value = {
		settings = {
			Exposure2012 = 0.35, Contrast2012 = -12, AutoTone = true, ConvertToGrayscale = false,
			WhiteBalance = "As Shot", Temperature = 5.5e3, Tint = -0x0A, Sharpness = .5,
			ToneCurvePV2012 = { 0, 0, 128, 140, 255, 255, },
			ToneCurvePV2012Red = { 0; 10; 255; 250 },
			PaintBasedCorrections = { { CorrectionActive = true, CorrectionAmount = 1,
				CorrectionMasks = { { What = "Mask/Paint", Dabs = { "d 0.5 0.5", "d 0.6 0.6" }, Radius = 0.1 } } } },
		},
		uuid = "5D7F2E0A",
	},
	version = 0,
}
)",
      "return { name = 'quote \\' and \\\\ and \\n', long = [==[\nline ]] still]==], -- a comment\n"
      "  --[[ a long\n comment ]] n = -1.25e-3, big = 12345678901234567, ['key with space'] = 1, [3] = 'third', 'first' }",
  };
  for (std::size_t i = 0; i < templates.size(); ++i) {
    const auto file = dir / ("t" + std::to_string(i) + ".lrtemplate");
    base::testing::write_file(file, templates[i]);
    auto ours = preset_import::parse_lua(templates[i]);
    ASSERT_TRUE(ours) << ours.error();
    // Error output is merged in, so a template that the interpreter rejects shows its message in
    // the mismatch.
    const std::string theirs =
        base::testing::run("lua5.4 " + quoted((dir / "dump.lua").string()) + " " + quoted(file.string()) + " 2>&1");
    EXPECT_EQ(dump(*ours), theirs) << "template " << i;
  }
}

// --- plistlib ---------------------------------------------------------------

std::string dump(const preset_luminar::Plist& v) {
  if (const auto* d = v.dict()) {
    std::string out = "{";
    // Entries print in file order without sorting. That matches because the script writes the file
    // with sorted keys and sorts again in its own dump.
    for (std::size_t i = 0; i < d->size(); ++i) out += (i ? "," : "") + (*d)[i].first + "=" + dump((*d)[i].second);
    return out + "}";
  }
  if (const auto* a = v.array()) {
    std::string out = "[";
    for (std::size_t i = 0; i < a->size(); ++i) out += (i ? "," : "") + dump((*a)[i]);
    return out + "]";
  }
  // The length is in bytes, as in the script, which encodes before counting: "Layer é 1" has nine
  // characters but prints as s10.
  if (const auto* s = v.string()) return "s" + std::to_string(s->size()) + ":" + *s;
  if (const auto* b = v.boolean()) return *b ? "true" : "false";
  if (auto n = v.num()) return g17(*n);
  // Binary content is compared by kind alone; the script prints the same word for its bytes.
  return "data";
}

// Writes the property list and prints the dump of the same tree in one run, so the two cannot
// drift apart. In its dump the test for bool must come before the one for int, because a Python
// bool is also an int and True would print as 1.
constexpr std::string_view kPlistWrite = R"(
import plistlib, sys
tree = {
  "Name": "Warm & <Soft>", "uuid": "ABCD-1234", "Version": 3, "Favourite": True, "Hidden": False,
  "Thumb": b"\x00\x01binary", "Ratio": 0.1, "Big": 12345678901234, "Negative": -2.5e-7,
  "AdjustmentLayers": [
    {"Enabled": True, "Amount": 0.5, "Identifier": "Layer \u00e9 1",
     "Effects": [{"Identifier": "MIPLDevelopCommonEffectID",
                  "Parameters": {"Exposure": 50.0, "Temperature": {"Value": 5500}, "Curve": [3, 0.0, 0.0, 0.5, 0.6]}}],
     "Sublayers": {"AdjustmentLayers": []}}],
}
with open(sys.argv[1], "wb") as f:
  plistlib.dump(tree, f, fmt=plistlib.FMT_XML, sort_keys=True)
def dump(v):
  if isinstance(v, dict): return "{" + ",".join(k + "=" + dump(v[k]) for k in sorted(v)) + "}"
  if isinstance(v, list): return "[" + ",".join(dump(e) for e in v) + "]"
  if isinstance(v, bool): return "true" if v else "false"
  if isinstance(v, (int, float)): return "%.17g" % v
  if isinstance(v, bytes): return "data"
  return "s%d:%s" % (len(v.encode()), v)
sys.stdout.buffer.write(dump(tree).encode())
)";

TEST(ForeignPeers, PlistlibLooksReadTheSameTree) {
  if (!base::testing::has_tool("python3")) GTEST_SKIP() << "python3 not installed";
  base::testing::TempDir dir("ov-plist-peer");
  base::testing::write_file(dir / "write.py", kPlistWrite);
  const auto file = dir / "look.lmp";
  // Has to run before the file is read below, since this command creates it. Error output is not
  // merged in, so just the dump is compared.
  const std::string theirs =
      base::testing::run("python3 " + quoted((dir / "write.py").string()) + " " + quoted(file.string()));
  auto ours = preset_luminar::parse_plist(base::testing::read_file(file));
  ASSERT_TRUE(ours) << ours.error();
  EXPECT_EQ(dump(*ours), theirs);
}

}  // namespace
}  // namespace engine
