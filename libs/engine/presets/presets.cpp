/*
 * Supplies the built-in presets and turns preset files into the same Preset values and back. The
 * built-ins are JSON texts in a table, parsed anew on each request. For imports,
 * expand_preset_paths turns the chosen files and folders into a list of paths, and
 * parse_preset_file takes the bytes of one file, decides between XMP and JSON, and returns its
 * presets or a message. to_zvpreset writes the format that parse_preset_file reads back. Presets
 * read from JSON or written out have their favorite and built-in flags cleared, so those flags
 * don't travel with a file.
 */
#include "engine/presets/presets.hpp"

#include "engine/foreign/internal/text_read.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "catalog/path_text.hpp"
#include "catalog/text.hpp"
#include "develop/settings_json.hpp"
#include "engine/foreign/crs.hpp"
#include "engine/session/services.hpp"
#include "engine/files/walk.hpp"
#include "base/panic.hpp"
#include "json/json.hpp"

namespace engine::presets {
namespace fs = std::filesystem;

std::atomic<std::uint64_t> PRESET_GENERATION{1};

namespace {

// doubles: every number of the value as a double (the built-in settings are
// written with plain numbers below; 8 stands for 8.0).
json::Value doubles(json::Value v) {
  // Each child is moved out, converted and put back in its place, so keys and order are kept.
  // Strings, booleans and null pass through unchanged.
  if (v.is_object()) {
    for (auto& m : v.as_object()) m.value = doubles(std::move(m.value));
  } else if (v.is_array()) {
    for (auto& e : v.as_array()) e = doubles(std::move(e));
  } else if (v.is_number()) {
    // The number is read out before v is overwritten, so "temp":7200 ends up holding the double
    // 7200.0.
    v = json::Value(*v.number());
  }
  return v;
}

// The views point at string literals, which live as long as the program, so a row owns nothing.
struct Row {
  std::string_view group;
  std::string_view slug;
  std::string_view name;
  std::string_view settings;  // JSON text
};

// The row order is the order builtin() returns, and rows of one group need not stand together. The
// size has to match the rows: one too many doesn't compile, and one too few leaves an empty row
// whose settings text fails to parse and stops the program. Each slug becomes part of the preset's
// id, so changing a slug changes the id, while a name can change freely. A settings text lists
// just the values the preset sets.
constexpr std::array<Row, 41> kBuiltins{{
    {"Color", "warm-glow", "Warm Glow",
     R"({"wb":{"mode":"custom","temp":7200,"tint":8},"light":{"contrast":8,"shadows":12},"color":{"vibrance":18}})"},
    {"Color", "cool-morning", "Cool Morning",
     R"({"wb":{"mode":"custom","temp":5600,"tint":-4},"light":{"highlights":-20},"color":{"vibrance":10},
         "grading":{"shadows":{"hue":215,"sat":12,"lum":0}}})"},
    {"Color", "teal-orange", "Teal & Orange",
     R"({"grading":{"shadows":{"hue":195,"sat":28,"lum":0},"highlights":{"hue":35,"sat":22,"lum":0},"balance":10},
         "color":{"vibrance":12},"light":{"contrast":14}})"},
    {"Color", "vivid-pop", "Vivid Pop",
     R"({"color":{"vibrance":40,"saturation":8},"light":{"contrast":18,"whites":10,"blacks":-10},
         "effects":{"clarity":12}})"},
    {"Color", "soft-pastel", "Soft Pastel",
     R"({"light":{"contrast":-25,"highlights":-30,"shadows":35,"blacks":20},"color":{"saturation":-18,"vibrance":10},
         "curve":{"shadows":25}})"},
    {"Film", "faded-matte", "Faded Matte",
     R"({"curve":{"shadows":40,"highlights":-15},"light":{"contrast":-10},"color":{"saturation":-12},
         "grain":{"amount":18,"size":25,"roughness":50}})"},
    {"Film", "warm-film", "Warm Film",
     R"({"wb":{"mode":"custom","temp":6900,"tint":5},"curve":{"shadows":22},
         "grading":{"highlights":{"hue":45,"sat":15,"lum":0}},"grain":{"amount":22,"size":30,"roughness":55},
         "vignette":{"amount":-12}})"},
    {"Film", "muted-film", "Muted Film",
     R"({"color":{"saturation":-25,"vibrance":5},"light":{"contrast":10},"curve":{"shadows":18},"grain":{"amount":15}})"},
    {"B&W", "bw-high-contrast", "High Contrast B&W",
     R"({"treatment":"bw","light":{"contrast":45,"whites":20,"blacks":-25},"effects":{"clarity":20},
         "bw_mix":{"blue":-30,"red":15}})"},
    {"B&W", "bw-soft", "Soft B&W", R"({"treatment":"bw","light":{"contrast":-15,"shadows":25},"curve":{"shadows":15}})"},
    {"B&W", "bw-selenium", "Selenium Tone",
     R"({"treatment":"bw","light":{"contrast":20},
         "grading":{"shadows":{"hue":285,"sat":18,"lum":0},"highlights":{"hue":40,"sat":10,"lum":0}}})"},
    {"Landscape", "crisp-landscape", "Crisp Landscape",
     R"({"light":{"highlights":-45,"shadows":30,"contrast":12},"effects":{"clarity":22,"dehaze":12,"texture":15},
         "color":{"vibrance":25}})"},
    {"Landscape", "golden-hour", "Golden Hour",
     R"({"wb":{"mode":"custom","temp":7600,"tint":12},"light":{"highlights":-35,"shadows":20},
         "grading":{"highlights":{"hue":38,"sat":25,"lum":5}},"vignette":{"amount":-15}})"},
    {"Landscape", "blue-hour", "Blue Hour Boost",
     R"({"wb":{"mode":"custom","temp":5200,"tint":6},"light":{"shadows":25,"exposure":0.2},
         "mixer":{"blue":{"hue":0,"sat":25,"lum":0},"purple":{"hue":0,"sat":15,"lum":0}}})"},
    {"Portrait", "soft-skin", "Soft Skin",
     R"({"effects":{"texture":-25,"clarity":-10},"light":{"contrast":-5,"shadows":15},
         "mixer":{"orange":{"hue":0,"sat":-8,"lum":10}}})"},
    {"Portrait", "bright-airy", "Bright & Airy",
     R"({"light":{"exposure":0.45,"contrast":-15,"highlights":-40,"shadows":40,"whites":15},
         "color":{"vibrance":8,"saturation":-8}})"},
    {"Style", "moody", "Moody",
     R"({"light":{"exposure":-0.3,"contrast":20,"highlights":-30,"blacks":-15},"color":{"saturation":-20},
         "grading":{"shadows":{"hue":200,"sat":15,"lum":-5}},"vignette":{"amount":-30}})"},
    {"Style", "cinematic", "Cinematic",
     R"({"curve":{"shadows":20,"highlights":-10},
         "grading":{"shadows":{"hue":190,"sat":25,"lum":0},"highlights":{"hue":30,"sat":18,"lum":0}},
         "light":{"contrast":15},"vignette":{"amount":-20}})"},
    {"Portrait", "moody-portrait", "Moody Portrait",
     R"({"light":{"exposure":-0.25,"contrast":20,"highlights":-30,"blacks":-12},"color":{"saturation":-15},
         "vignette":{"amount":-25,"midpoint":40},"mixer":{"orange":{"sat":6}}})"},
    {"Portrait", "golden-glow", "Golden Glow",
     R"({"grading":{"highlights":{"hue":40,"sat":18,"lum":0},"midtones":{"hue":35,"sat":8,"lum":0}},
         "light":{"shadows":15},"effects":{"clarity":-8}})"},
    {"Portrait", "clean-studio", "Clean Studio",
     R"({"light":{"contrast":10,"whites":15,"blacks":-8},"effects":{"texture":-10},"color":{"vibrance":5}})"},
    {"Landscape", "crisp-vista", "Crisp Vista",
     R"({"effects":{"dehaze":15,"clarity":18,"texture":12},"light":{"contrast":12,"highlights":-25,"shadows":18},
         "color":{"vibrance":20}})"},
    {"Landscape", "deep-sky", "Deep Sky",
     R"({"mixer":{"blue":{"lum":-25,"sat":15},"aqua":{"lum":-10}},"light":{"highlights":-30},"effects":{"dehaze":10}})"},
    {"Landscape", "lush-greens", "Lush Greens",
     R"({"mixer":{"green":{"hue":12,"sat":18,"lum":8},"yellow":{"hue":10,"sat":10}},"color":{"vibrance":12},
         "effects":{"clarity":8}})"},
    {"Landscape", "desert-warmth", "Desert Warmth",
     R"({"mixer":{"orange":{"sat":15,"lum":5},"yellow":{"hue":-8,"sat":10},"blue":{"sat":-10}},
         "grading":{"highlights":{"hue":38,"sat":12,"lum":0}},"light":{"contrast":10}})"},
    {"Landscape", "misty-morning", "Misty Morning",
     R"({"effects":{"dehaze":-18,"clarity":-12},"light":{"contrast":-18,"highlights":-10},
         "grading":{"shadows":{"hue":210,"sat":10,"lum":0}},"color":{"saturation":-10}})"},
    {"Urban", "gritty-street", "Gritty Street",
     R"({"effects":{"clarity":35,"texture":20},"light":{"contrast":25,"blacks":-15},"color":{"saturation":-30},
         "vignette":{"amount":-18}})"},
    {"Urban", "neon-night", "Neon Night",
     R"({"mixer":{"magenta":{"sat":20},"purple":{"sat":18},"blue":{"sat":12},"aqua":{"sat":15}},
         "light":{"contrast":18,"blacks":-12},"color":{"vibrance":15},"grading":{"shadows":{"hue":250,"sat":15,"lum":0}}})"},
    {"Urban", "concrete-cool", "Concrete Cool",
     R"({"grading":{"shadows":{"hue":205,"sat":14,"lum":0},"highlights":{"hue":200,"sat":6,"lum":0}},
         "color":{"saturation":-20},"light":{"contrast":12},"effects":{"clarity":15}})"},
    {"Urban", "faded-urban", "Faded Urban",
     R"({"curve":{"shadows":30},"color":{"saturation":-22},"light":{"contrast":-8},
         "grain":{"amount":12,"size":25,"roughness":45}})"},
    {"Food", "fresh-bright", "Fresh & Bright",
     R"({"light":{"exposure":0.25,"shadows":20,"whites":10},"color":{"vibrance":22},"effects":{"texture":15}})"},
    {"Food", "warm-table", "Warm Table",
     R"({"grading":{"midtones":{"hue":32,"sat":10,"lum":0}},"mixer":{"orange":{"sat":10},"red":{"sat":8}},
         "light":{"contrast":8}})"},
    {"Food", "dark-moody-food", "Dark & Moody",
     R"({"light":{"exposure":-0.3,"contrast":22,"highlights":-20,"blacks":-15},"effects":{"texture":18},
         "vignette":{"amount":-22}})"},
    {"Seasons", "autumn-gold", "Autumn Gold",
     R"({"mixer":{"green":{"hue":-30,"sat":-10},"yellow":{"hue":-15,"sat":15},"orange":{"sat":18}},
         "grading":{"highlights":{"hue":40,"sat":10,"lum":0}}})"},
    {"Seasons", "winter-blue", "Winter Blue",
     R"({"grading":{"shadows":{"hue":215,"sat":18,"lum":0},"highlights":{"hue":205,"sat":8,"lum":0}},
         "color":{"saturation":-12},"light":{"whites":12}})"},
    {"Seasons", "spring-fresh", "Spring Fresh",
     R"({"mixer":{"green":{"hue":10,"sat":12,"lum":10},"magenta":{"sat":10}},"light":{"shadows":15},
         "color":{"vibrance":15}})"},
    {"Seasons", "summer-haze", "Summer Haze",
     R"({"effects":{"dehaze":-12},"curve":{"shadows":18},"grading":{"highlights":{"hue":45,"sat":14,"lum":0}},
         "light":{"contrast":-10}})"},
    {"Vintage", "instant-70s", "Instant \u2019" "70s",
     R"({"curve":{"shadows":28,"highlights":-18},
         "grading":{"shadows":{"hue":170,"sat":14,"lum":0},"highlights":{"hue":45,"sat":18,"lum":0}},
         "color":{"saturation":-10},"vignette":{"amount":-15},"grain":{"amount":20,"size":30,"roughness":55}})"},
    {"Vintage", "cross-process", "Cross Process",
     R"({"grading":{"shadows":{"hue":230,"sat":25,"lum":0},"highlights":{"hue":60,"sat":25,"lum":0}},
         "light":{"contrast":22},"color":{"saturation":10}})"},
    {"Vintage", "bleach-bypass", "Bleach Bypass",
     R"({"color":{"saturation":-40},"light":{"contrast":35,"highlights":-15},"effects":{"clarity":15}})"},
    {"B&W", "bw-sepia", "Sepia Tone",
     R"({"treatment":"bw","grading":{"shadows":{"hue":32,"sat":22,"lum":0},"highlights":{"hue":42,"sat":18,"lum":0}},
         "curve":{"shadows":10}})"},
}};

// True for an empty text as well as for one holding nothing but whitespace.
bool blank(std::string_view s) { return catalog::text::trim(s).empty(); }

std::string ascii_lower(std::string_view s) { return catalog::text::ascii_lower(s); }

// read_one: a preset from a value; the reader's message on failure.
std::expected<Preset, std::string> read_one(const json::Value& v) {
  auto r = json::from_value<Preset>(v);
  if (!r) return std::unexpected(r.error().message());
  // The preset is moved out of the result, which saves copying its settings tree.
  return std::move(*r);
}

}  // namespace

std::string utf8_lossy(std::string_view in) { return text_read::utf8_lossy(in); }

// Builds one built-in preset. The prefix makes the slug "moody" the id "zv.moody". The settings
// are taken over by move and are not checked here.
Preset p(std::string_view group, std::string_view slug, std::string_view name, json::Value settings) {
  Preset out;
  out.id = "zv." + std::string(slug);
  out.name = std::string(name);
  out.group = std::string(group);
  out.settings = std::move(settings);
  out.favorite = false;
  out.builtin = true;
  return out;
}

PresetList builtin_presets() { return builtin(); }

// Every call parses the whole table and returns fresh values, so a caller may change its copy
// without touching anyone else's. A caller that needs the list often should keep it.
std::vector<Preset> builtin() {
  std::vector<Preset> out;
  out.reserve(kBuiltins.size());
  for (const auto& row : kBuiltins) {
    auto settings = json::parse(row.settings);
    // The texts are compiled in, so a parse failure is a programming error. It stops the program
    // and names the row instead of quietly dropping a preset.
    if (!settings) base::panic("built-in preset " + std::string(row.slug) + ": " + settings.error().message());
    // The settings go through doubles() because the table writes whole numbers such as 12.
    out.push_back(p(row.group, row.slug, row.name, doubles(std::move(*settings))));
  }
  return out;
}

// Keeps ASCII letters, in lower case, and digits, and turns each run of other bytes into one dash.
// "Teal & Orange" gives "teal-orange": the first blank adds the dash, then "&" and the second
// blank find it already there. The bytes of a non-ASCII letter count as other bytes, so "Café 2"
// gives "caf-2". Different texts can give the same slug, so the result alone is not a unique key.
std::string slug(std::string_view text) {
  std::string out;
  for (char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(c);
    } else if (c >= 'A' && c <= 'Z') {
      // Done by arithmetic on ASCII codes, so the process locale has no influence.
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (!out.empty() && out.back() != '-') {
      out.push_back('-');
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  // A text without any ASCII letter or digit leaves nothing, and the fixed word keeps the result
  // from being empty.
  return out.empty() ? std::string("preset") : out;
}

// The one description serves both directions, to_pretty in to_zvpreset and from_value in
// parse_preset_file. Renaming a field here changes the files written and stops older ones from
// being read.
const json::Record<PresetFile>& json_describe(json::tag<PresetFile>) {
  static const auto r = json::Record<PresetFile>("PresetFile")
                            .field("format", &PresetFile::format)
                            .field("version", &PresetFile::version)
                            .field("presets", &PresetFile::presets);
  return r;
}

std::string to_zvpreset(const std::vector<Preset>& presets) {
  // The presets are copied into the file value, so clearing the flags below leaves the caller's
  // list as it was.
  PresetFile file{std::string(kPresetFormat), 1, presets};
  for (auto& one : file.presets) {
    one.favorite = false;
    one.builtin = false;
  }
  return json::to_pretty(file);
}

// Works on bytes already read; the path serves only for its extension and for a name. The result
// is all or nothing: one bad preset in a JSON file turns the whole file into an error.
std::expected<std::vector<Preset>, std::string> parse_preset_file(const fs::path& path, std::string_view bytes) {
  // The file name without its extension stands in for a missing name: "looks/Soft Fade.json" gives
  // "Soft Fade".
  const std::string fallback = path.has_filename() ? utf8_lossy(path.stem().native()) : std::string("Preset");
  // The extension includes its dot, so substr(1) is valid whenever has_extension() holds. Lower
  // case lets ".XMP" match.
  const std::string ext =
      path.has_extension() ? ascii_lower(utf8_lossy(path.extension().native().substr(1))) : std::string();
  std::string text = utf8_lossy(bytes);
  // Counts past any number of byte order marks, three bytes each, then erases them in one go. A
  // mark left in front would hide the leading "<" from the test below and get in the way of the
  // JSON parser.
  std::size_t bom = 0;
  while (text.compare(bom, 3, "\xEF\xBB\xBF") == 0) bom += 3;
  text.erase(0, bom);

  bool xmp = ext == "xmp";
  // The two known extensions decide by themselves, so a .zvpreset file is read as JSON even if it
  // starts with "<". With another extension or none, the first character that isn't blank decides.
  if (ext != "xmp" && ext != "zvpreset") {
    const std::string_view t = catalog::text::trim(text);
    xmp = !t.empty() && t.front() == '<';
  }
  if (xmp) {
    // This branch returns directly, so the checks and defaults at the end of the function don't
    // apply to a preset from XMP. The fallback name is handed over instead.
    auto preset = crs::preset_from_xmp(text, fallback);
    if (!preset) return std::unexpected(std::string("no develop settings in this XMP file"));
    return std::vector<Preset>{std::move(*preset)};
  }

  auto value = json::parse(text);
  if (!value) return std::unexpected("not a preset file: " + value.error().message());
  std::vector<Preset> out;
  // Three JSON shapes are accepted: a bare array of presets, an object with a "presets" member,
  // and a single preset object. The array carries no format name to check.
  if (value->is_array()) {
    for (const auto& e : value->as_array()) {
      auto one = read_one(e);
      if (!one) return std::unexpected(std::move(one.error()));
      out.push_back(std::move(*one));
    }
  } else if (value->is_object() && value->find("presets")) {
    // The "presets" key alone selects this shape. A file that has it but doesn't fit PresetFile is
    // an error and is not tried again as a single preset.
    auto file = json::from_value<PresetFile>(*value);
    if (!file) return std::unexpected(file.error().message());
    if (file->format != kPresetFormat) return std::unexpected("unknown preset format `" + file->format + "`");
    out = std::move(file->presets);
  } else {
    // Values that are neither an array nor an object also arrive here, and the reader's message
    // becomes the error.
    auto one = read_one(*value);
    if (!one) return std::unexpected(std::move(one.error()));
    out.push_back(std::move(*one));
  }
  for (auto& one : out) {
    // Checked before the name is filled in, so the message shows the name as it stood in the file,
    // even when that was blank.
    if (!one.settings.is_object()) return std::unexpected("preset `" + one.name + "` has no settings object");
    // Whatever the file claims, an imported preset starts as neither a favourite nor a built-in
    // one.
    one.favorite = false;
    one.builtin = false;
    // Several unnamed presets in one file all receive the same file name; nothing here makes them
    // distinct.
    if (blank(one.name)) one.name = fallback;
    if (blank(one.group)) one.group = std::string(kImportedGroup);
  }
  return out;
}

// Judges by name alone and doesn't open the file. Cutting at the last slash first keeps a dot in a
// folder name from counting, so "set.zip/readme" is refused.
bool is_preset_file_name(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  // A dot in first place marks a hidden file, so ".xmp" has no extension here, while "a.XMP"
  // passes after lowering.
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string ext = ascii_lower(name.substr(dot + 1));
  return ext == "xmp" || ext == "zip" || ext == "lmp" || ext == "zvpreset" || ext == "mplumpack" ||
         ext == "lrtemplate";
}

// Replaces each folder by the preset files found in it and keeps the order of the arguments.
// Duplicates stay: a file named directly and found again through its folder is listed twice.
std::vector<std::string> expand_preset_paths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& text : paths) {
    const fs::path p(catalog::native_path(text));
    struct stat st{};
    // stat follows symbolic links, so a link to a folder is searched like the folder. A path that
    // can't be examined is passed on unchanged, which leaves the failure to whoever opens it.
    if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      out.push_back(text);
      continue;
    }
    // The name filter applies just to files found in a folder. A file named directly has been
    // passed on above whatever its extension, which is why parse_preset_file also looks at the
    // content.
    auto walked = walk::files_in(p, std::nullopt, 32, 1'000'000,
                                 [](const std::string& f) { return is_preset_file_name(f); });
    for (auto& f : walked.files) out.push_back(catalog::path_text(f));
  }
  return out;
}

}  // namespace engine::presets
