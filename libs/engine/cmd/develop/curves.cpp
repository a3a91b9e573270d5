// Point-curve presets and the curve commands: curve.reset, curve.presets,
// curve.applyPreset, curve.savePreset, curve.deletePreset,
// curve.importPresets, curve.exportPresets and develop.curve.

#include "engine/cmd/develop/curves.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "catalog/path_text.hpp"
#include "catalog/paths.hpp"
#include "catalog/safe_file.hpp"
#include "catalog/text.hpp"
#include "engine/cmd/develop/develop.hpp"
#include "engine/cmd/handlers.hpp"
#include "engine/cmd/reads.hpp"
#include "engine/exporting/write.hpp"
#include "engine/files/regular.hpp"
#include "engine/store/prefs.hpp"
#include "engine/session/session.hpp"
#include "engine/session/steps.hpp"
#include "json/json.hpp"

namespace engine::cmd::curves {

namespace fs = std::filesystem;

namespace {

// Folds just the letters A to Z, byte by byte, so accented letters in UTF-8 must match exactly.
// is_builtin_name depends on it.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Compares two channels after normalizing both, so different spellings of one curve are equal: an
// empty list and {(0,0), (1,1)} both normalize to empty. Otherwise the number of points must
// agree, and each coordinate must lie within 1e-6.
bool channel_matches(const std::vector<XY>& a, const std::vector<XY>& b) {
  const auto x = normalize(a), y = normalize(b);
  if (x.size() != y.size()) return false;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (!(std::fabs(x[i][0] - y[i][0]) < 1e-6) || !(std::fabs(x[i][1] - y[i][1]) < 1e-6)) return false;
  }
  return true;
}

// The keys of one preset as a generic value (alphabetical), without
// `builtin` unless set.
json::Value preset_value(const CurvePreset& p) { return json::to_value(p); }

}  // namespace

// The order is x, y for each point, and the four lists are master, red, green and blue. An empty
// list stands for a straight channel, which is also what normalize returns for one, so Linear has
// no points at all.
std::vector<CurvePreset> builtin_presets() {
  return {
      CurvePreset{"Linear", {}, {}, {}, {}, true},
      CurvePreset{"Medium Contrast", {{{0, 0}}, {{0.25, 0.2}}, {{0.5, 0.5}}, {{0.75, 0.8}}, {{1, 1}}}, {}, {}, {}, true},
      CurvePreset{"Strong Contrast", {{{0, 0}}, {{0.25, 0.14}}, {{0.5, 0.5}}, {{0.75, 0.86}}, {{1, 1}}}, {}, {}, {}, true},
  };
}

// Returns copies with the built-ins first. Searches that stop at the first hit, such as
// matching_preset and apply_preset, therefore prefer a built-in over an own preset.
std::vector<CurvePreset> all_presets(const Session& s) {
  auto all = builtin_presets();
  all.insert(all.end(), s.curve_presets.begin(), s.curve_presets.end());
  return all;
}

bool is_builtin_name(std::string_view name) {
  for (const auto& p : builtin_presets())
    if (ascii_iequal(p.name, name)) return true;
  return false;
}

// Brings a channel to one standard form: finite, clamped to 0..1, sorted by x, without repeated x,
// and empty for a straight line. For example {(0.5,0.7), (0,0), (0.5,0.9), (1,1)} becomes {(0,0),
// (0.5,0.7), (1,1)}. Fewer than two usable points also give an empty list.
std::vector<XY> normalize(const std::vector<XY>& points) {
  std::vector<XY> kept;
  for (const auto& p : points) {
    if (!std::isfinite(p[0]) || !std::isfinite(p[1])) continue;
    kept.push_back({std::clamp(p[0], 0.0, 1.0), std::clamp(p[1], 0.0, 1.0)});
  }
  if (kept.size() < 2) return {};
  // The sort must be stable, since the loop below keeps the first of several points at one x and
  // that should be the first one given. strong_order gives doubles a total order.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const XY& a, const XY& b) { return std::strong_order(a[0], b[0]) < 0; });
  std::vector<XY> out;
  for (const auto& p : kept) {
    // The distance is measured from the last point kept and not from the last one seen, so a run
    // of closely spaced points can't vanish as a whole: of x = 0, 0.0000006 and 0.0000012 the
    // middle one goes and the third stays.
    if (!out.empty() && std::fabs(p[0] - out.back()[0]) < 1e-6) continue;
    out.push_back(p);
  }
  // Counted again because merging can leave one point, as with two points at the same x.
  if (out.size() < 2) return {};
  // Points on the diagonal mean no change, even when they don't reach the ends: {(0.2,0.2),
  // (0.8,0.8)} becomes empty as well.
  if (std::all_of(out.begin(), out.end(), [](const XY& p) { return std::fabs(p[0] - p[1]) < 1e-9; })) return {};
  return out;
}

std::vector<XY> from_points(const std::vector<geom::Point>& points) {
  std::vector<XY> xy;
  for (const auto& p : points) xy.push_back({p.x, p.y});
  return normalize(xy);
}

// Normalizes on the way out too, so presets that were read from a file with unsorted or
// out-of-range points still reach the settings in standard form.
std::vector<geom::Point> to_points(const std::vector<XY>& points) {
  std::vector<geom::Point> out;
  for (const auto& p : normalize(points)) out.push_back(geom::Point{p[0], p[1]});
  return out;
}

// Takes just the four point lists; the parametric amounts and split positions aren't part of a
// preset.
CurvePreset from_curve(std::string name, const ::develop::settings::ToneCurve& c) {
  return CurvePreset{std::move(name), from_points(c.master), from_points(c.red), from_points(c.green),
                     from_points(c.blue), false};
}

// Overwrites the four point channels and leaves the parametric part of the curve as it is. A
// channel that is empty in the preset is cleared, so applying Linear removes the points from all
// four.
void apply(const CurvePreset& p, ::develop::settings::ToneCurve& c) {
  c.master = to_points(p.master);
  c.red = to_points(p.red);
  c.green = to_points(p.green);
  c.blue = to_points(p.blue);
}

// All four channels must agree. The parametric amounts aren't looked at, so a photo with those
// changed can still match a preset.
bool matches(const CurvePreset& p, const ::develop::settings::ToneCurve& c) {
  auto xy = [](const std::vector<geom::Point>& pts) {
    std::vector<XY> out;
    for (const auto& q : pts) out.push_back({q.x, q.y});
    return out;
  };
  return channel_matches(p.master, xy(c.master)) && channel_matches(p.red, xy(c.red)) &&
         channel_matches(p.green, xy(c.green)) && channel_matches(p.blue, xy(c.blue));
}

// The first match wins, so a photo without curve points reports Linear even if an own preset has
// the same shape.
std::optional<CurvePreset> matching_preset(const Session& s, const ::develop::settings::ToneCurve& curve) {
  for (auto& p : all_presets(s))
    if (matches(p, curve)) return p;
  return std::nullopt;
}

std::string to_file(const std::vector<CurvePreset>& presets) {
  json::Array list;
  for (auto p : presets) {
    // Works on a copy and drops the built-in mark, so an exported Medium Contrast is an ordinary
    // preset in the file.
    p.builtin = false;
    list.push_back(preset_value(p));
  }
  json::Object o;
  o.insert_or_assign("format", "ombrevalis.curvePresets");
  o.insert_or_assign("presets", json::Value(std::move(list)));
  o.insert_or_assign("version", std::uint64_t{1});
  return json::to_pretty(json::Value(std::move(o)));
}

// Accepts three layouts: a bare array of presets, an object with a `presets` array as to_file
// writes it, or one preset object on its own. A preset that can't be converted fails the whole
// file, while one with a blank name is skipped.
std::expected<std::vector<CurvePreset>, std::string> parse_file(std::string_view bytes) {
  auto doc = json::parse(bytes);
  if (!doc) return std::unexpected("not a curve preset file: " + doc.error().message());
  json::Array items;
  if (doc->is_array()) {
    items = doc->as_array();
  } else if (doc->is_object()) {
    if (const auto* list = doc->find("presets")) {
      if (!list->is_array()) {
        // The conversion is run for its error message, which tells what was found in place of a
        // list; the fixed text covers the case where it succeeds.
        auto bad = json::from_value<std::vector<CurvePreset>>(*list);
        return std::unexpected("not a curve preset file: " + (bad ? std::string("`presets` is not a list") : bad.error().message()));
      }
      items = list->as_array();
    } else {
      items.push_back(*doc);
    }
  } else {
    return std::unexpected(std::string("not a curve preset file"));
  }
  std::vector<CurvePreset> out;
  for (const auto& item : items) {
    auto p = json::from_value<CurvePreset>(item);
    if (!p) return std::unexpected("not a curve preset file: " + p.error().message());
    if (catalog::text::trim(p->name).empty()) continue;
    out.push_back(std::move(*p));
  }
  // A file with an empty list, or with nothing but blank names, is an error, so a successful
  // result holds at least one preset.
  if (out.empty()) return std::unexpected(std::string("no curve presets in the file"));
  return out;
}

}  // namespace engine::cmd::curves

namespace engine::cmd::internal {
namespace {

namespace curves = engine::cmd::curves;
namespace fs = std::filesystem;
using curves::CurvePreset;
using R = std::expected<json::Value, EngineError>;
using Settings = ::develop::settings::DevelopSettings;

// 16 << 20 is 16,777,216 bytes. The text in curves_too_large names this limit and has to change
// with it.
constexpr std::uint64_t kMaxCurveFile = 16ull << 20;

// name_param: the trimmed `name`, or "missing `name`".
std::expected<std::string, EngineError> name_param(const json::Value& params, std::string_view id) {
  auto name = str_param(params, "name");
  if (!name) return std::unexpected(bad(id, "missing `name`"));
  // Trimmed before the emptiness test, so a name made of spaces counts as missing.
  auto t = catalog::text::trim(*name);
  if (t.empty()) return std::unexpected(bad(id, "missing `name`"));
  return std::string(t);
}

json::Value list(const Session& s) {
  json::Array presets;
  for (const auto& p : curves::all_presets(s)) presets.push_back(json::to_value(p));
  // `current` stays null when no photo is active or when its curve matches no preset.
  json::Value current;
  if (auto a = s.active()) {
    if (auto m = curves::matching_preset(s, s.catalog.photo(*a)->develop->curve)) current = json::Value(m->name);
  }
  json::Object o;
  o.insert_or_assign("presets", json::Value(std::move(presets)));
  o.insert_or_assign("current", std::move(current));
  return json::Value(std::move(o));
}

R reset(Session& s, const json::Value& params) {
  constexpr std::string_view kId = "curve.reset";
  auto a = s.active();
  if (!a) return std::unexpected(bad(kId, "no active photo"));
  const std::string channel = str_param(params, "channel").value_or("all");
  // The edits go to a copy, and an unknown channel returns before set_develop, so a refused reset
  // stores nothing.
  Settings copy = *s.develop_of(*a);
  auto& c = copy.curve;
  // Puts the three region boundaries back at the quarter points, 25, 50 and 75. The parametric
  // case needs this besides zeroing the four amounts, because the boundaries are separate fields.
  const auto splits = [&] {
    c.split_shadows = 25;
    c.split_mid = 50;
    c.split_highlights = 75;
  };
  // "all" covers the points and the parametric part together; "point" and "parametric" each clear
  // one half and keep the other.
  if (channel == "all") {
    c = ::develop::settings::ToneCurve{};
  } else if (channel == "point") {
    c.master.clear(), c.red.clear(), c.green.clear(), c.blue.clear();
  } else if (channel == "parametric") {
    c.highlights = c.lights = c.darks = c.shadows = 0;
    splits();
  } else if (channel == "master" || channel == "rgb" || channel == "luma") {
    c.master.clear();
  } else if (channel == "red") {
    c.red.clear();
  } else if (channel == "green") {
    c.green.clear();
  } else if (channel == "blue") {
    c.blue.clear();
  } else {
    return std::unexpected(
        bad(kId, "unknown channel `" + channel + "` (one of all, point, parametric, master, red, green, blue)"));
  }
  const std::string label = channel == "all" ? std::string("Reset Tone Curve")
                                              : steps::step_name(steps::kResetCurveChannel, {std::string_view(channel)});
  if (auto r = s.set_develop(*a, catalog::model::make_settings(std::move(copy)), label); !r)
    return std::unexpected(std::move(r.error()));
  json::Object o;
  o.insert_or_assign("channel", channel);
  return json::Value(std::move(o));
}

R presets_list(Session& s, const json::Value&) { return list(s); }

// Compares names by the same rule as ascii_iequal. The two must agree, because the save, delete
// and import commands test for built-in names with one and find own presets with the other.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

R apply_preset(Session& s, const json::Value& params) {
  constexpr std::string_view kId = "curve.applyPreset";
  auto name = name_param(params, kId);
  if (!name) return std::unexpected(std::move(name.error()));
  std::optional<CurvePreset> found;
  for (auto& p : curves::all_presets(s)) {
    if (same_name(p.name, *name)) {
      // Moving out of the list is fine here: all_presets returned a temporary copy that lives
      // until the loop ends, and the session's own presets aren't touched.
      found = std::move(p);
      break;
    }
  }
  if (!found) return std::unexpected(bad(kId, "no curve preset `" + *name + "`"));
  auto a = s.active();
  if (!a) return std::unexpected(bad(kId, "no active photo"));
  Settings copy = *s.develop_of(*a);
  // Changes the point channels of the copy; the photo's other settings, with the parametric curve
  // amounts, are carried over.
  curves::apply(*found, copy.curve);
  if (auto r = s.set_develop(*a, catalog::model::make_settings(std::move(copy)), "Point Curve: " + found->name); !r)
    return std::unexpected(std::move(r.error()));
  json::Object o;
  o.insert_or_assign("name", found->name);
  return json::Value(std::move(o));
}

// put: replaces the first own preset of the same name in place, or appends.
void put(Session& s, CurvePreset preset) {
  // The mark is cleared whatever the source says, so a file that claims `builtin` can't add a
  // built-in preset.
  preset.builtin = false;
  for (auto& p : s.curve_presets) {
    if (same_name(p.name, preset.name)) {
      // The whole entry is replaced, the name's spelling included, while its place in the list
      // stays: saving "soft" over "Soft" leaves one preset, now called "soft".
      p = std::move(preset);
      return;
    }
  }
  s.curve_presets.push_back(std::move(preset));
}

R save_preset(Session& s, const json::Value& params) {
  constexpr std::string_view kId = "curve.savePreset";
  auto name = name_param(params, kId);
  if (!name) return std::unexpected(std::move(name.error()));
  // Built-ins come first in every lookup by name, so an own preset with such a name could not be
  // reached by curve.applyPreset.
  if (curves::is_builtin_name(*name))
    return std::unexpected(bad(kId, "`" + *name + "` is a built-in preset: choose another name"));
  auto a = s.active();
  if (!a) return std::unexpected(bad(kId, "no active photo"));
  auto preset = curves::from_curve(*name, s.develop_of(*a)->curve);
  // from_curve has normalized the channels, so four empty lists mean a straight curve, even when
  // the photo holds points on the diagonal. Parametric changes don't count, as a preset can't
  // store them.
  if (preset.master.empty() && preset.red.empty() && preset.green.empty() && preset.blue.empty())
    return std::unexpected(bad(kId, "the point curve is linear: shape it first"));
  put(s, std::move(preset));
  if (auto r = s.save_prefs(); !r) return std::unexpected(std::move(r.error()));
  return list(s);
}

R delete_preset(Session& s, const json::Value& params) {
  constexpr std::string_view kId = "curve.deletePreset";
  auto name = name_param(params, kId);
  if (!name) return std::unexpected(std::move(name.error()));
  if (curves::is_builtin_name(*name)) return std::unexpected(bad(kId, "built-in presets can't be deleted"));
  // Removes each own preset with this name, ignoring ASCII case, and not just the first as put
  // does when replacing. The count tells an unknown name apart from a deletion.
  const auto removed = std::erase_if(s.curve_presets, [&](const CurvePreset& p) { return same_name(p.name, *name); });
  if (removed == 0) return std::unexpected(bad(kId, "no curve preset `" + *name + "`"));
  if (auto r = s.save_prefs(); !r) return std::unexpected(std::move(r.error()));
  return list(s);
}

std::string curves_too_large(std::uint64_t) { return "larger than 16 MB, too large for a curve preset file"; }

// read_limited: a regular file of at most kMaxCurveFile bytes.
std::expected<std::string, std::string> read_limited(const std::string& path) {
  auto read = regular::read_named(path, regular::NamedKind{kMaxCurveFile, curves_too_large});
  if (!read) return std::unexpected(read.error().message());
  return std::move(*read);
}

// ReadCurves: each file's presets, or why it could not be read, in the
// order given.
using ReadCurves = std::vector<std::pair<std::string, std::expected<std::vector<CurvePreset>, std::string>>>;

// Reads and parses without touching the session; take_curves does the storing later. A file that
// fails is recorded with its error and the rest go on. Once progress is stopped the loop ends, and
// the result holds just the files handled so far.
ReadCurves read_curve_files(const std::vector<std::string>& files, reads::Progress& progress) {
  ReadCurves out;
  for (std::size_t i = 0; i < files.size() && !progress.stopped(); ++i) {
    progress.at(i, fs::path(files[i]).filename().string());
    auto bytes = read_limited(files[i]);
    if (!bytes) out.emplace_back(files[i], std::unexpected(std::move(bytes.error())));
    else out.emplace_back(files[i], curves::parse_file(*bytes));
  }
  return out;
}

// Stores what read_curve_files collected and reports both the names taken and the [file, reason]
// pairs of the failures. It moves the presets and errors out of `read`, so one list can be taken
// once.
R take_curves(Session& s, ReadCurves& read) {
  json::Array imported, failed;
  for (auto& [file, presets] : read) {
    if (!presets) {
      json::Array pair;
      pair.emplace_back(file);
      pair.emplace_back(std::move(presets.error()));
      failed.emplace_back(std::move(pair));
      continue;
    }
    for (auto& p : *presets) {
      std::string name(catalog::text::trim(p.name));
      // An imported "Linear" becomes "Linear (imported)" and so doesn't clash with the built-in.
      // Importing it again yields the same name, and put then replaces the earlier copy.
      if (curves::is_builtin_name(name)) name += " (imported)";
      imported.emplace_back(name);
      p.name = name;
      put(s, std::move(p));
    }
  }
  // The preferences are saved once, after the last file, and not at all when nothing was imported.
  if (!imported.empty()) {
    if (auto r = s.save_prefs(); !r) return std::unexpected(std::move(r.error()));
  }
  json::Object o;
  o.insert_or_assign("imported", json::Value(std::move(imported)));
  o.insert_or_assign("failed", json::Value(std::move(failed)));
  return json::Value(std::move(o));
}

R export_presets(Session& s, const json::Value& params) {
  constexpr std::string_view kId = "curve.exportPresets";
  auto given = str_param(params, "path");
  if (!given || catalog::text::trim(*given).empty()) return std::unexpected(bad(kId, "missing `path`"));
  fs::path path(catalog::native_path(*given));
  // The extension is added just where there is none: "curves" becomes "curves.zvcurve", while
  // "curves.json" is kept.
  if (!path.has_extension()) path += ".zvcurve";
  std::vector<CurvePreset> chosen;
  if (const auto* names = params.find("names"); names && names->is_array()) {
    // Walking the presets and not the names gives the export the list's order, lets built-ins be
    // exported by name, and ignores names that match nothing.
    for (const auto& p : curves::all_presets(s)) {
      bool wanted = std::any_of(names->as_array().begin(), names->as_array().end(),
                                [&](const json::Value& v) { return v.is_string() && same_name(v.as_string(), p.name); });
      if (wanted) chosen.push_back(p);
    }
  } else {
    // Without a `names` array the user's own presets are exported and the built-ins are left out.
    chosen = s.curve_presets;
  }
  if (chosen.empty()) return std::unexpected(bad(kId, "no curve presets to export (save one first, or pass names)"));
  // Never over a photo's original or its sidecar.
  if (auto refusal = s.check_write_target(path)) return std::unexpected(EngineError::message_text(*refusal));
  auto written = engine::exports::write_text(path.native(), curves::to_file(chosen));
  if (!written) return std::unexpected(EngineError::message_text(catalog::path_text(written.error())));
  json::Object o;
  // Reports the path that write_text returned, not the one that was asked for.
  o.insert_or_assign("path", catalog::path_text(*written));
  o.insert_or_assign("count", static_cast<std::uint64_t>(chosen.size()));
  return json::Value(std::move(o));
}

R develop_curve(Session& s, const json::Value& params) {
  constexpr std::string_view kId = "develop.curve";
  const std::string channel = str_param(params, "channel").value_or("master");
  const auto* points = params.find("points");
  if (!points || !points->is_array()) return std::unexpected(bad(kId, "missing points"));
  std::vector<geom::Point> list;
  for (const auto& e : points->as_array()) {
    // Entries that aren't arrays of at least two values, or whose first two values aren't numbers,
    // are skipped without an error; values after the second are ignored.
    if (!e.is_array() || e.as_array().size() < 2) continue;
    auto x = e.as_array()[0].number(), y = e.as_array()[1].number();
    if (!x || !y) continue;
    // Points outside the square are pulled to its edge: [1.2, -0.1] becomes (1, 0).
    list.push_back(geom::Point{std::clamp(*x, 0.0, 1.0), std::clamp(*y, 0.0, 1.0)});
  }
  // Sorted by x, with points at the same x left in the order given. Unlike normalize, this keeps
  // such repeats and also keeps a straight line's points. An empty list clears the channel.
  std::stable_sort(list.begin(), list.end(),
                   [](const geom::Point& a, const geom::Point& b) { return std::strong_order(a.x, b.x) < 0; });
  auto a = s.active();
  if (!a) return std::unexpected(bad(kId, "no active photo"));
  Settings copy = *s.develop_of(*a);
  // Points into `copy`, so the list must be stored through it before `copy` is moved into
  // set_develop. It stays null for an unknown channel, which is how the test below finds one.
  std::vector<geom::Point>* target = nullptr;
  if (channel == "master" || channel == "rgb") target = &copy.curve.master;
  if (channel == "red") target = &copy.curve.red;
  if (channel == "green") target = &copy.curve.green;
  if (channel == "blue") target = &copy.curve.blue;
  if (!target) return std::unexpected(bad(kId, "unknown channel `" + channel + "`"));
  *target = std::move(list);
  if (auto r = s.set_develop(*a, catalog::model::make_settings(std::move(copy)), "Tone Curve"); !r)
    return std::unexpected(std::move(r.error()));
  return json::Value();
}

}  // namespace

void add_curve_handlers(HandlerMap& map) {
  map.emplace("curve.reset", reset);
  map.emplace("curve.presets", presets_list);
  map.emplace("curve.applyPreset", apply_preset);
  map.emplace("curve.savePreset", save_preset);
  map.emplace("curve.deletePreset", delete_preset);
  // Import is registered through reads::handler with a plan, because it is split into a reading
  // step and a storing step; the other commands run in one go.
  map.emplace("curve.importPresets", reads::handler(reads::plan_curve_import));
  map.emplace("curve.exportPresets", export_presets);
  map.emplace("develop.curve", develop_curve);
}

}  // namespace engine::cmd::internal

namespace engine::cmd::reads {

// Collects the files and returns the two steps of the import: the outer function reads them with
// no access to the session, and the function it returns stores the result in the session.
Planned plan_curve_import(Session&, const json::Value& params) {
  constexpr std::string_view kId = "curve.importPresets";
  std::vector<std::string> files;
  if (const auto* paths = params.find("paths"); paths && paths->is_array()) {
    for (const auto& v : paths->as_array())
      if (v.is_string()) files.push_back(v.as_string());
  }
  // `path` is added after the entries of `paths`, so a call may give both. The order matters,
  // since a later file replaces an earlier preset of the same name.
  if (auto p = str_param(params, "path")) files.push_back(*p);
  if (files.empty()) return std::unexpected(bad(kId, "missing `path` / `paths`"));
  // The count is taken before the list is moved into the lambda, after which `files` can no longer
  // be relied on.
  const std::uint64_t total = files.size();
  return Read{total, [files = std::move(files)](Progress& progress) -> Take {
                // Held by a shared pointer, so the returned function can be copied without copying
                // the presets, and take_curves still gets a list it may move from.
                auto read = std::make_shared<internal::ReadCurves>(internal::read_curve_files(files, progress));
                return [read](Session& s) { return internal::take_curves(s, *read); };
              }};
}

}  // namespace engine::cmd::reads
