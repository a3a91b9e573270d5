// Camera Raw local corrections, retouch spots and their mask components,
// turned into develop-settings masks and spots.
#include <algorithm>
#include <cmath>
#include <map>

#include "base/decimal.hpp"
#include "catalog/text.hpp"
#include "engine/foreign/internal/crs_read.hpp"

namespace engine::crs_masks {

using meta::xmp::XmpValue;

namespace {

// number: the number rule of structure fields: the text present and not
// empty, one leading "+" dropped, a finite decimal number.
std::optional<double> number(const XmpValue& v, std::string_view field) {
  // text() has already turned a missing or empty field into nullopt, so front() below always has a
  // character to read.
  auto t = text(v, field);
  if (!t) return std::nullopt;
  std::string_view s = *t;
  if (s.front() == '+') s.remove_prefix(1);
  auto d = base::parse_decimal(s);
  if (!d || !std::isfinite(*d)) return std::nullopt;
  return d;
}

// The accepted words are "1" and "true" in any ASCII letter case. Everything else, such as "yes",
// counts as false.
bool flag_text(std::string_view t) { return t == "1" || (t.size() == 4 && catalog::text::ascii_iequal(t, "true")); }

bool flag(const XmpValue& v, std::string_view field) {
  auto t = text(v, field);
  return t && flag_text(*t);
}

// items: a list's items, or the value itself when it is not a list.
std::vector<const XmpValue*> items(const XmpValue& v) {
  // The pointers refer into v, so v has to outlive the result and stay unchanged while it is used.
  std::vector<const XmpValue*> out;
  if (const auto* a = v.as_array()) {
    for (const auto& one : *a) out.push_back(&one);
  } else {
    out.push_back(&v);
  }
  return out;
}

// floats: the tokens of a text (split at white space) that parse as
// decimal numbers.
std::vector<double> floats(std::string_view s) {
  // Words that do not parse are dropped without a trace, so a caller that needs a fixed number of
  // values has to check the size: "0 0.5 1" comes back as three.
  std::vector<double> out;
  for (auto token : catalog::text::split_white(s)) {
    if (auto d = base::parse_decimal(token)) out.push_back(*d);
  }
  return out;
}

// dabs: the points of a structure's crs:Dabs, in order.
json::Array dabs(const XmpValue& v) {
  json::Array out;
  const XmpValue* d = v.field("crs:Dabs");
  if (!d) return out;
  for (const XmpValue* item : items(*d)) {
    auto t = item->text();
    if (!t) continue;
    auto tokens = catalog::text::split_white(*t);
    std::vector<double> xy;
    // The first token is skipped whatever it holds, and then the first two tokens that parse
    // become x and y. "d 0.5 0.3" gives (0.5, 0.3), "0.5 0.3 0.2" gives (0.3, 0.2), and "d 0.7
    // word 0.8" gives (0.7, 0.8).
    for (std::size_t i = 1; i < tokens.size() && xy.size() < 2; ++i) {
      if (auto f = base::parse_decimal(tokens[i])) xy.push_back(*f);
    }
    // An entry with fewer than two numbers, such as "d 0.1", adds no point, so the result can be
    // empty even when crs:Dabs is present.
    if (xy.size() == 2) out.push_back(pt(xy[0], xy[1]));
  }
  return out;
}

// min1 and g are the horizontal and vertical size factors for an aspect. At 1.5 they are 1 and
// 0.667, at 0.5 they are 0.5 and 1, so one of them is always 1. With width over height as the
// aspect, this turns fractions of width and height into fractions of the longer side. A NaN aspect
// gives 1 for both.
double min1(double a) { return std::isnan(a) ? 1.0 : std::min(1.0, a); }
double g(double a) { return a >= 1 ? 1 / a : 1.0; }

// The prefix is removed as often as it repeats: "Mask/Mask/Object" becomes "Object".
std::string strip_mask_prefix(std::string_view kind) {
  while (kind.starts_with("Mask/")) kind.remove_prefix(5);
  return std::string(kind);
}

// Places a luminance value on a log scale where 2^-8 maps to 0 and 2^4 to 1, after raising it to
// the power 2.2. For 0.5 the log is -2.2, and (-2.2 + 8) / 12 is 0.4833; for 1.0 the result is 8 /
// 12, or 0.6667.
double luminance_point(double v) {
  // The lower bound keeps zero away from log2 and negative numbers away from pow, which would give
  // NaN for them with this exponent.
  const double w = std::clamp(v, 0.0001, 1.0);
  return std::clamp((std::log2(std::pow(w, 2.2)) + 8) / 12, 0.0, 1.0);
}

json::Value object(std::initializer_list<json::Member> members) { return json::Value(json::Object(members)); }

}  // namespace

json::Value pt(double x, double y) { return object({{"x", x}, {"y", y}}); }

// Missing and empty fields both come back as nullopt, so callers can supply their default with
// value_or and need no separate test for an empty string.
std::optional<std::string> text(const XmpValue& value, std::string_view field) {
  const XmpValue* f = value.field(field);
  if (!f) return std::nullopt;
  auto t = f->text();
  if (!t || t->empty()) return std::nullopt;
  return t;
}

// Returns a component object on success and a short note when the mask cannot be expressed. The
// caller tells the two apart by the variant's type. The aspect matters only for the radii of
// circular gradients.
std::variant<json::Value, std::string> component(const XmpValue& v, double aspect) {
  const std::string kind = text(v, "crs:What").value_or("");
  std::string op = "add";
  if (auto blend = number(v, "crs:MaskBlendMode")) {
    // The fraction is cut off before the comparison, so "1.9" still means subtract. A missing or
    // unreadable mode, and any whole part other than 1 or 2, stays at "add".
    const double b = std::trunc(*blend);
    if (b == 1) op = "subtract";
    if (b == 2) op = "intersect";
  }
  const bool invert = flag(v, "crs:MaskInverted");
  json::Value shape;
  if (kind.empty()) return std::string("unknown mask");
  if (kind == "Mask/Gradient") {
    // The Full point becomes the start and the Zero point the end. With no coordinates given, the
    // gradient runs down the middle from (0.5, 0) to (0.5, 1).
    shape = object({{"kind", "linear"},
                    {"start", pt(number(v, "crs:FullX").value_or(0.5), number(v, "crs:FullY").value_or(0))},
                    {"end", pt(number(v, "crs:ZeroX").value_or(0.5), number(v, "crs:ZeroY").value_or(1))}});
  } else if (kind == "Mask/CircularGradient") {
    const double l = number(v, "crs:Left").value_or(0.25), r = number(v, "crs:Right").value_or(0.75),
                 t = number(v, "crs:Top").value_or(0.25), b = number(v, "crs:Bottom").value_or(0.75);
    // The edges may come in either order because the radii use absolute differences. Each radius
    // is at least 0.001, so Left and Right both at 0.4 still give a usable shape. With the default
    // top and bottom at aspect 1.5, ry is 0.5 * 0.5 / 1.5, or 0.1667. The shape's own invert comes
    // from crs:Flipped and is independent of the component's invert.
    shape = object({{"kind", "radial"},
                    {"center", pt((l + r) * 0.5, (t + b) * 0.5)},
                    {"rx", std::max(std::abs(r - l) * 0.5 * min1(aspect), 0.001)},
                    {"ry", std::max(std::abs(b - t) * 0.5 * g(aspect), 0.001)},
                    {"angle", number(v, "crs:Angle").value_or(0)},
                    {"feather", std::clamp(number(v, "crs:Feather").value_or(50), 0.0, 100.0)},
                    {"invert", flag(v, "crs:Flipped")}});
  } else if (kind == "Mask/Paint") {
    json::Array points = dabs(v);
    // A brush without a readable point is reported instead of kept, so a brush component has at
    // least one stroke with at least one point.
    if (points.empty()) return std::string("empty brush");
    const auto weight = number(v, "crs:CenterWeight");
    const auto flow = number(v, "crs:Flow");
    const auto value = number(v, "crs:MaskValue");
    // The sign and the size of crs:MaskValue are used separately: -0.5 gives density 50 with erase
    // on, and 0 gives density 0, also with erase on. When the value is missing or unreadable, the
    // stroke paints at density 100.
    json::Value stroke = object({{"points", json::Value(std::move(points))},
                                 {"size", std::clamp(number(v, "crs:Radius").value_or(0.03), 0.001, 1.0)},
                                 {"feather", std::clamp(weight ? 100 * *weight : 50.0, 0.0, 100.0)},
                                 {"flow", std::clamp(flow ? 100 * *flow : 100.0, 0.0, 100.0)},
                                 {"density", value ? std::min(100 * std::abs(*value), 100.0) : 100.0},
                                 {"erase", value && *value <= 0}});
    shape = object({{"kind", "brush"}, {"strokes", json::Value(json::Array{std::move(stroke)})}});
  } else if (kind == "Mask/Image") {
    const auto sub = text(v, "crs:MaskSubType");
    // A missing subtype compares unequal to both texts and ends in the last branch, where the note
    // shows "?" in its place.
    if (sub == "1") {
      shape = object({{"kind", "subject"}});
    } else if (sub == "2") {
      shape = object({{"kind", "sky"}});
    } else {
      return "AI mask (" + sub.value_or("?") + ")";
    }
  } else if (kind == "Mask/RangeMask") {
    // The range settings may sit in a nested structure or directly on the mask itself. The nested
    // one wins when both exist.
    const XmpValue* params = v.field("crs:CorrectionRangeMask");
    if (!params) params = &v;
    const auto type = text(*params, "crs:Type");
    if (type == "2") {
      // The default stands in only for a missing or empty text. A text that is present but does
      // not hold exactly four numbers is reported, not replaced.
      const auto n = floats(text(*params, "crs:LumRange").value_or("0 0 1 1"));
      if (n.size() != 4) return std::string("luminance range");
      // The four numbers are outer low, inner low, inner high and outer high. The inner pair
      // becomes the range and the gaps to the outer pair become the feathers. These gaps are taken
      // after the log mapping, so "0 0.5 0.5 1" gives 0.4833 below and 0.1833 above.
      const double a = luminance_point(n[0]), b = luminance_point(n[1]), c = luminance_point(n[2]),
                   d = luminance_point(n[3]);
      shape = object({{"kind", "luminanceRange"},
                      {"lo", b},
                      {"hi", c},
                      {"lo_feather", std::max(b - a, 0.0)},
                      {"hi_feather", std::max(d - c, 0.0)}});
    } else if (type == "3") {
      const auto n = floats(text(*params, "crs:DepthRange").value_or("0 0 1 1"));
      if (n.size() != 4) return std::string("depth range");
      // Depth values are used as they stand, without the log mapping, and the one feather comes
      // from the lower gap: 0.1 and 0.2 give 0.1.
      shape = object({{"kind", "depthRange"}, {"lo", n[1]}, {"hi", n[2]}, {"feather", std::max(n[1] - n[0], 0.0)}});
    } else {
      return std::string("colour range");
    }
  } else {
    // Kinds are matched with their letter case, so "mask/gradient" lands here as well and is
    // returned whole as the note.
    return strip_mask_prefix(kind);
  }
  // masks() reads op, invert and shape from this object without checking for them, so all three
  // have to be written for every kind.
  return object({{"op", op}, {"invert", invert}, {"shape", std::move(shape)}});
}

namespace {

// One local adjustment: the field read, the key written, the factor applied to the number, and the
// limits that hold after scaling.
struct LocalRow {
  std::string_view field;
  std::string_view key;
  double scale;
  double lo;
  double hi;
};

// Order matters where two rows share a key: the first one that yields a number wins, so the 2012
// rows have to stand before the older exposure, contrast and clarity rows. The array size has to
// match the number of rows, since a larger one would compile and add rows with empty names.
constexpr std::array<LocalRow, 22> kLocal{{
    {"crs:LocalExposure2012", "exposure", 4, -4, 4},
    {"crs:LocalContrast2012", "contrast", 100, -100, 100},
    {"crs:LocalHighlights2012", "highlights", 100, -100, 100},
    {"crs:LocalShadows2012", "shadows", 100, -100, 100},
    {"crs:LocalWhites2012", "whites", 100, -100, 100},
    {"crs:LocalBlacks2012", "blacks", 100, -100, 100},
    {"crs:LocalClarity2012", "clarity", 100, -100, 100},
    {"crs:LocalTexture", "texture", 100, -100, 100},
    {"crs:LocalDehaze", "dehaze", 100, -100, 100},
    {"crs:LocalTemperature", "temp", 100, -100, 100},
    {"crs:LocalTint", "tint", 100, -100, 100},
    {"crs:LocalSaturation", "saturation", 100, -100, 100},
    {"crs:LocalHue", "hue", 100, -100, 100},
    {"crs:LocalSharpness", "sharpness", 100, -100, 100},
    {"crs:LocalLuminanceNoise", "noise", 100, -100, 100},
    {"crs:LocalMoire", "moire", 100, -100, 100},
    {"crs:LocalDefringe", "defringe", 100, -100, 100},
    {"crs:LocalToningSaturation", "color_sat", 100, -100, 100},
    {"crs:LocalToningHue", "color_hue", 1, 0, 360},
    {"crs:LocalExposure", "exposure", 4, -4, 4},
    {"crs:LocalContrast", "contrast", 100, -100, 100},
    {"crs:LocalClarity", "clarity", 100, -100, 100},
}};

// This order decides the order of the masks in the result, and with it their ids and default
// names.
constexpr std::array<std::string_view, 4> kCorrectionKeys{
    "crs:MaskGroupBasedCorrections", "crs:GradientBasedCorrections", "crs:CircularGradientBasedCorrections",
    "crs:PaintBasedCorrections"};

// A missing shape, a missing kind or a kind that is not a string gives an empty view. The view
// refers to text inside the component, so it must not outlive it.
std::string_view shape_kind(const json::Value& component) {
  const json::Value* shape = component.find("shape");
  const json::Value* kind = shape ? shape->find("kind") : nullptr;
  return kind && kind->is_string() ? std::string_view(kind->as_string()) : std::string_view();
}

void sort_unique(std::vector<std::string>& notes) {
  // std::unique removes only neighbours that are equal, so the sort has to come first. The order
  // in which the notes arose is lost.
  std::sort(notes.begin(), notes.end());
  notes.erase(std::unique(notes.begin(), notes.end()), notes.end());
}

}  // namespace

// Turns each usable correction into one mask and collects a note for each component that had to be
// left out. A correction can lose some components and still be kept with the rest.
std::pair<json::Array, std::vector<std::string>> masks(const crs::Structures& structures, double aspect) {
  json::Array out;
  std::vector<std::string> notes;
  for (auto key : kCorrectionKeys) {
    auto found = structures.find(key);
    if (found == structures.end()) continue;
    for (const XmpValue* correction : items(found->second)) {
      // Without the field, or with an empty text, the correction counts as active. Only a text
      // that is neither "1" nor "true" switches it off, and it then leaves no note.
      if (const XmpValue* active = correction->field("crs:CorrectionActive")) {
        auto t = active->text();
        if (t && !t->empty() && !flag_text(*t)) continue;
      }
      const XmpValue* list = correction->field("crs:CorrectionMasks");
      // An absent or empty list is skipped silently, unlike a list whose components all fail,
      // which has left notes by the time it is dropped.
      if (!list || (list->as_array() && list->as_array()->empty())) continue;
      json::Array components;
      for (const XmpValue* c : items(*list)) {
        auto one = component(*c, aspect);
        if (auto* note = std::get_if<std::string>(&one)) {
          notes.push_back(std::move(*note));
        } else {
          components.push_back(std::move(std::get<json::Value>(one)));
        }
      }
      if (components.empty()) continue;
      json::Array merged;
      for (auto& c : components) {
        // Brushes with the same op and invert are folded into one component with several strokes.
        // The later brush joins the place of the earlier one, even with other components between
        // them: add, subtract, add becomes an add with two strokes followed by a subtract.
        if (shape_kind(c) == "brush") {
          auto partner = std::find_if(merged.begin(), merged.end(), [&](const json::Value& m) {
            return shape_kind(m) == "brush" && *m.find("op") == *c.find("op") && *m.find("invert") == *c.find("invert");
          });
          if (partner != merged.end()) {
            json::Value& strokes = (*partner)["shape"]["strokes"];
            for (const auto& s : c["shape"]["strokes"].as_array()) strokes.push_back(s);
            continue;
          }
        }
        merged.push_back(std::move(c));
      }
      // Numbers count the masks that are kept, so skipped corrections leave no gap in the ids or
      // in names like "Mask 2".
      const std::size_t n = out.size() + 1;
      json::Value adjust = json::Value::object();
      for (const auto& row : kLocal) {
        // The key is set only after a number was read, so an unreadable 2012 field leaves the way
        // open for the older one: "x" followed by 0.25 gives an exposure of 1.0. Fields without a
        // number are left out, not written as 0.
        if (adjust.find(row.key)) continue;
        if (auto v = number(*correction, row.field)) {
          adjust[row.key] = std::clamp(*v * row.scale, row.lo, row.hi);
        }
      }
      const auto amount = number(*correction, "crs:CorrectionAmount");
      // The amount is a percentage with its own limits: 3 becomes 300 and is cut to 200, -1
      // becomes 0, and a missing value means 100.
      adjust["amount"] = std::clamp(amount ? 100 * *amount : 100.0, 0.0, 200.0);
      out.push_back(object({{"id", n},
                            {"name", text(*correction, "crs:CorrectionName").value_or("Mask " + std::to_string(n))},
                            {"visible", true},
                            {"invert", false},
                            {"components", json::Value(std::move(merged))},
                            {"adjust", std::move(adjust)}}));
    }
  }
  sort_unique(notes);
  return {std::move(out), std::move(notes)};
}

namespace {

// A missing state counts as set explicitly. Any other text, such as "sourceAutoComputed", means
// the stored source position is ignored.
bool source_set(const std::optional<std::string>& state) { return !state || *state == "sourceSetExplicitly"; }

// Both the current and the older spot format end here, so the same limits apply to both. An offset
// that was never filled in is written as null.
json::Value make_spot(std::string_view mode, json::Array points, double size, double feather, double opacity,
                      json::Value offset) {
  return object({{"mode", mode},
                 {"points", json::Value(std::move(points))},
                 {"size", std::clamp(size, 0.001, 0.25)},
                 {"feather", std::clamp(feather, 0.0, 100.0)},
                 {"opacity", std::clamp(opacity, 0.0, 100.0)},
                 {"source_offset", std::move(offset)}});
}

// Reads one text of the form "centerX = 0.5, centerY = 0.5, radius = 0.05". The pieces may come in
// any order, and nullopt is returned unless the centre and the radius are all finite numbers.
std::optional<json::Value> older_spot(std::string_view line, double s) {
  std::map<std::string, std::string, std::less<>> kv;
  std::size_t start = 0;
  // The last piece ends at the end of the line, which moves start to size + 1 and stops the loop.
  // With "<=" a trailing comma gives one empty piece, which has no "=" and is ignored. When a key
  // repeats, the last value stays.
  while (start <= line.size()) {
    std::size_t comma = line.find(',', start);
    if (comma == std::string_view::npos) comma = line.size();
    const std::string_view piece = line.substr(start, comma - start);
    if (const auto eq = piece.find('='); eq != std::string_view::npos) {
      kv[std::string(catalog::text::trim(piece.substr(0, eq)))] = std::string(catalog::text::trim(piece.substr(eq + 1)));
    }
    start = comma + 1;
  }
  auto value = [&](std::string_view key) -> std::optional<double> {
    auto it = kv.find(key);
    if (it == kv.end()) return std::nullopt;
    auto d = base::parse_decimal(it->second);
    if (!d || !std::isfinite(*d)) return std::nullopt;
    return d;
  };
  auto word = [&](std::string_view key) -> std::optional<std::string> {
    auto it = kv.find(key);
    return it == kv.end() ? std::nullopt : std::optional(it->second);
  };
  const auto cx = value("centerX"), cy = value("centerY"), radius = value("radius");
  if (!cx || !cy || !radius) return std::nullopt;
  json::Value offset;
  if (source_set(word("sourceState"))) {
    const auto sx = value("sourceX"), sy = value("sourceY");
    // A source on the centre itself is the same as no source, so the offset stays null. It is
    // written only when at least one coordinate differs.
    if (sx && sy && (*sx != *cx || *sy != *cy)) offset = pt(*sx - *cx, *sy - *cy);
  }
  const auto opacity = value("opacity");
  return make_spot(word("spotType") == "clone" ? "clone" : "heal", json::Array{pt(*cx, *cy)}, s * *radius, 0,
                   opacity ? 100 * *opacity : 100.0, std::move(offset));
}

}  // namespace

// Reads the retouch areas first and turns to the older texts only when no area produced a spot.
// Areas that cannot be used leave a note and do not stop the rest.
std::pair<json::Array, std::vector<std::string>> spots(const crs::Structures& structures, double aspect) {
  const double s = min1(aspect);
  json::Array out;
  std::vector<std::string> notes;
  if (auto areas = structures.find("crs:RetouchAreas"); areas != structures.end()) {
    for (const XmpValue* area : items(areas->second)) {
      const std::string_view mode = text(*area, "crs:SpotType") == "clone" ? "clone" : "heal";
      const XmpValue* masks = area->field("crs:Masks");
      if (!masks || (masks->as_array() && masks->as_array()->empty())) {
        notes.emplace_back("spot without a mask");
        continue;
      }
      // Only the first mask of an area is used. The empty list was turned away above, so front()
      // is valid here.
      const XmpValue& shape = masks->as_array() ? masks->as_array()->front() : *masks;
      const std::string kind = text(shape, "crs:What").value_or("");
      json::Array points;
      double size = 0;
      if (kind.empty()) {
        notes.emplace_back("unknown spot");
        continue;
      } else if (kind == "Mask/Ellipse") {
        const auto x = number(shape, "crs:X"), y = number(shape, "crs:Y"), w = number(shape, "crs:SizeX");
        if (!x || !y || !w) {
          notes.emplace_back("ellipse spot");
          continue;
        }
        points.push_back(pt(*x, *y));
        // Widths are scaled by the horizontal factor, so a SizeX of 0.02 at aspect 0.5 becomes
        // 0.01. The brush radius in the next branch is taken unscaled.
        size = s * *w;
      } else if (kind == "Mask/Paint") {
        points = dabs(shape);
        if (points.empty()) {
          notes.emplace_back("empty brushed spot");
          continue;
        }
        size = number(shape, "crs:Radius").value_or(0.02);
      } else if (kind == "Mask/CircularGradient") {
        const auto t = number(shape, "crs:Top"), l = number(shape, "crs:Left"), b = number(shape, "crs:Bottom"),
                   r = number(shape, "crs:Right");
        if (!t || !l || !b || !r) {
          notes.emplace_back("circular spot");
          continue;
        }
        points.push_back(pt((*l + *r) * 0.5, (*t + *b) * 0.5));
        // The size is half the width between Left and Right. Top and Bottom only help to place the
        // centre.
        size = s * std::abs(*r - *l) * 0.5;
      } else {
        notes.push_back(strip_mask_prefix(kind));
        continue;
      }
      json::Value offset;
      if (source_set(text(*area, "crs:SourceState"))) {
        // Both values are read as positions and turned into an offset by subtracting the first
        // point. If either is missing, the offset stays null.
        const auto sx = number(*area, "crs:SourceX"), sy = number(*area, "crs:OffsetY");
        if (sx && sy) {
          // Each branch above left at least one point, so front() is valid. The point has to be
          // read here, before the list is moved into make_spot().
          const auto px = points.front().find("x")->number(), py = points.front().find("y")->number();
          if (!px || !py) {
            notes.emplace_back("spot centre");
            continue;
          }
          const double dx = *sx - *px, dy = *sy - *py;
          // Two finite numbers can still overflow when subtracted, so the differences are checked
          // again before they are stored.
          if (std::isfinite(dx) && std::isfinite(dy) && (dx != 0 || dy != 0)) offset = pt(dx, dy);
        }
      }
      const auto feather = number(*area, "crs:Feather");
      const auto opacity = number(*area, "crs:Opacity");
      out.push_back(make_spot(mode, std::move(points), size, feather ? 100 * *feather : 0.0,
                              opacity ? 100 * *opacity : 100.0, std::move(offset)));
    }
  }
  // This also applies when areas were present but all were dropped, and their notes are still
  // returned. Older texts that cannot be read add no note.
  if (out.empty()) {
    if (auto info = structures.find("crs:RetouchInfo"); info != structures.end()) {
      for (const XmpValue* item : items(info->second)) {
        auto t = item->text();
        if (!t) continue;
        if (auto spot = older_spot(*t, s)) out.push_back(std::move(*spot));
      }
    }
  }
  sort_unique(notes);
  return {std::move(out), std::move(notes)};
}

// Changes stored radii from one aspect to another by dividing out the old factor and applying the
// new one. From 1.5 to 0.5, a default circle goes from rx 0.25 and ry 0.1667 to rx 0.125 and ry
// 0.25. Centres and other shapes do not depend on the aspect in component(), so they stay. The old
// aspect has to be above zero, or rx would be divided by zero.
void refit_radials(json::Value& settings, double from, double to) {
  json::Value* list = settings.find("masks");
  if (!list || !list->is_array()) return;
  for (auto& mask : list->as_array()) {
    json::Value* components = mask.find("components");
    if (!components || !components->is_array()) continue;
    for (auto& c : components->as_array()) {
      json::Value* shape = c.find("shape");
      if (!shape || shape_kind(c) != "radial") continue;
      if (json::Value* rx = shape->find("rx"); rx && rx->is_number()) {
        *rx = json::Value(*rx->number() / min1(from) * min1(to));
      }
      if (json::Value* ry = shape->find("ry"); ry && ry->is_number()) {
        *ry = json::Value(*ry->number() / g(from) * g(to));
      }
    }
  }
}

}  // namespace engine::crs_masks
