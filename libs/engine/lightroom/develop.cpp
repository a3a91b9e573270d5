#include "engine/lightroom/develop.hpp"

#include <bit>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "develop/presets.hpp"
#include "engine/foreign/crs.hpp"
#include "engine/foreign/lr_settings.hpp"
#include "catalog/path_text.hpp"
#include "engine/lightroom/catalog.hpp"

namespace engine::lightroom_catalog {

namespace {

struct Pt {
  double x, y;
};

double nan_min(double a, double b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::min(a, b); }
double nan_max(double a, double b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::max(a, b); }

json::Value finite_or_null(double v) { return std::isfinite(v) ? json::Value(v) : json::Value(nullptr); }

// int_of: a row number truncated toward zero (0 for none, NaN, infinities).
double int_of(const json::Value& row, std::string_view key) {
  const json::Value* v = row.is_object() ? row.find(key) : nullptr;
  if (!v || !v->is_number()) return 0;
  const double d = v->number().value_or(0);
  if (!std::isfinite(d)) return 0;
  return std::trunc(d);
}

// The inputs develop_image reads besides the photo's starting record.
struct MemoKey {
  std::string_view text;
  const void* start = nullptr;
  const json::Value* tree = nullptr;
  crs::Target target;
  LrOrientation orientation = LrOrientation::Normal;
  std::uint64_t photo_aspect = 0, aspect = 0;  // bits
  bool operator==(const MemoKey&) const = default;
};

struct MemoHash {
  std::size_t operator()(const MemoKey& k) const {
    std::size_t h = std::hash<std::string_view>{}(k.text);
    auto mix = [&h](std::uint64_t v) { h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2); };
    mix(reinterpret_cast<std::uintptr_t>(k.start));
    mix(reinterpret_cast<std::uintptr_t>(k.tree));
    mix(static_cast<std::uint64_t>(k.target.kind) * 2 + k.target.relative_wb);
    mix(static_cast<std::uint64_t>(k.orientation));
    mix(k.photo_aspect);
    mix(k.aspect);
    return h;
  }
};

struct MemoEntry {
  catalog::model::Settings start;  // kept, so its address names it while the memo lives
  catalog::model::Settings settings;
  std::vector<std::string> report;
  bool cut = false;  // a text held a NUL character
};

// cut_at_nul: every string of converted settings cut just before a NUL
// character in it (a Lua string may hold one, raw or as "\0"); whether any
// was.
bool cut_at_nul(json::Value& v) {
  bool cut = false;
  if (std::string* s = v.if_string()) {
    if (const std::size_t nul = s->find('\0'); nul != std::string::npos) {
      s->resize(nul);
      cut = true;
    }
  } else if (v.is_array()) {
    for (auto& e : v.as_array()) cut = cut_at_nul(e) || cut;
  } else if (v.is_object()) {
    for (auto& m : v.as_object()) cut = cut_at_nul(m.value) || cut;
  }
  return cut;
}

constexpr std::string_view kCutAtNul = "texts holding a NUL character are read up to it";

}  // namespace

struct DevelopMemo::State {
  static constexpr std::size_t kShards = 16;
  static constexpr std::size_t kMaxEntries = 4096;  // per shard
  struct Shard {
    std::mutex mutex;
    std::unordered_map<MemoKey, MemoEntry, MemoHash> entries;
  };
  Shard shards[kShards];
  Shard& shard(std::size_t hash) { return shards[(hash >> 9) % kShards]; }
};

DevelopMemo::DevelopMemo() : state_(std::make_unique<State>()) {}
DevelopMemo::~DevelopMemo() = default;

LrOrientation orientation_of(const json::Value& image_row) {
  const std::string t = text(image_row, "orientation");
  static constexpr std::pair<std::string_view, LrOrientation> kCodes[] = {
      {"AB", LrOrientation::Normal},    {"BA", LrOrientation::FlipH},    {"CD", LrOrientation::Rotate180},
      {"DC", LrOrientation::FlipV},     {"AD", LrOrientation::Transpose}, {"BC", LrOrientation::Rotate90},
      {"CB", LrOrientation::Transverse}, {"DA", LrOrientation::Rotate270}};
  for (const auto& [code, o] : kCodes) {
    if (t == code) return o;
  }
  return LrOrientation::Normal;
}

void correct_crop(json::Value& partial, LrOrientation o, double a) {
  json::Value* crop = partial.is_object() ? partial.find("crop") : nullptr;
  json::Value* g = crop && crop->is_object() ? crop->find("geometry") : nullptr;
  if (!g || !g->is_object() || g->as_object().empty()) return;
  const json::Value* rect = g->find("rect");
  if (!rect || !rect->is_object()) return;
  double r[4];
  const char* keys[] = {"x0", "y0", "x1", "y1"};
  for (int i = 0; i < 4; ++i) {
    const json::Value* v = rect->find(keys[i]);
    if (!v || !v->is_number()) return;
    r[i] = *v->number();
  }
  const json::Value* angle_value = g->find("angle");
  const double angle = angle_value && angle_value->is_number() ? *angle_value->number() : 0.0;
  if (o == LrOrientation::Normal && angle == 0) return;
  using O = LrOrientation;
  const bool turned = o == O::Transpose || o == O::Rotate90 || o == O::Transverse || o == O::Rotate270;
  const double W = turned ? 1 : a, H = turned ? a : 1;
  const bool mirrored = o == O::FlipH || o == O::FlipV || o == O::Transpose || o == O::Transverse;
  const double new_angle = mirrored ? angle : -angle;
  const double theta = new_angle * 0.017453292519943295;
  const double cx = W / 2, cy = H / 2;
  auto carry = [&](Pt p) -> Pt {
    switch (o) {
      case O::Normal: return p;
      case O::FlipH: return {a - p.x, p.y};
      case O::Rotate180: return {a - p.x, 1 - p.y};
      case O::FlipV: return {p.x, 1 - p.y};
      case O::Transpose: return {p.y, p.x};
      case O::Rotate90: return {1 - p.y, p.x};
      case O::Transverse: return {1 - p.y, a - p.x};
      case O::Rotate270: return {p.y, a - p.x};
    }
    return p;
  };
  auto rotate = [&](Pt p) -> Pt {
    const double c = std::cos(theta), s = std::sin(theta);
    return {cx + (p.x - cx) * c - (p.y - cy) * s, cy + (p.x - cx) * s + (p.y - cy) * c};
  };
  const Pt P = rotate(carry({r[0] * a, r[1]})), Q = rotate(carry({r[2] * a, r[3]}));
  g->as_object().insert_or_assign(
      "rect", json::Value(json::Object{{"x0", finite_or_null(nan_min(P.x, Q.x) / W)},
                                       {"x1", finite_or_null(nan_max(P.x, Q.x) / W)},
                                       {"y0", finite_or_null(nan_min(P.y, Q.y) / H)},
                                       {"y1", finite_or_null(nan_max(P.y, Q.y) / H)}}));
  g->as_object().insert_or_assign("angle", finite_or_null(new_angle));
}

namespace {

// settings_named: how a warning about an image's settings begins.
std::string settings_named(const CatalogPhoto& image) {
  const std::string id = "image " + std::to_string(image.source_id);
  return (image.path.empty() ? id : id + " (" + catalog::shown_text(image.path) + ")") + " settings: ";
}

}  // namespace

const json::Value& default_tree() {
  static const json::Value tree = develop::settings::DevelopSettings{}.to_json();
  return tree;
}

void develop_image(catalog::model::Photo& photo, const CatalogPhoto& image, const std::string& clock,
                   std::vector<std::string>& warnings, std::map<std::int64_t, std::vector<std::string>>& unmapped,
                   const json::Value* tree, DevelopMemo* memo, const catalog::model::Settings& start) {
  const LrOrientation orientation = orientation_of(image.image);
  const double w = int_of(image.image, "fileWidth"), h = int_of(image.image, "fileHeight");
  double aspect = w / h;
  if (!std::isfinite(aspect) || aspect <= 0) aspect = 1;
  const crs::Target target = crs::Target::for_photo(photo);
  const double photo_aspect = static_cast<double>(std::max<std::uint32_t>(photo.width, 1)) /
                              static_cast<double>(std::max<std::uint32_t>(photo.height, 1));
  std::optional<MemoKey> key;
  DevelopMemo::State::Shard* shard = nullptr;
  if (memo && tree) {
    key = MemoKey{image.settings, start.get(), tree, target, orientation, std::bit_cast<std::uint64_t>(photo_aspect),
                  std::bit_cast<std::uint64_t>(aspect)};
    shard = &memo->state().shard(MemoHash{}(*key));
    std::lock_guard lock(shard->mutex);
    if (auto it = shard->entries.find(*key); it != shard->entries.end()) {
      photo.develop = it->second.settings;
      photo.edited = clock;
      if (!it->second.report.empty()) unmapped[image.source_id] = it->second.report;
      if (it->second.cut) warnings.push_back(settings_named(image) + std::string(kCutAtNul));
      return;
    }
  }
  const std::string prefix = settings_named(image);
  auto lua = preset_import::parse_lua(image.settings);
  if (!lua) {
    warnings.push_back(prefix + lua.error());
    return;
  }
  const std::size_t sentinels = strip_lua_sentinels(*lua);
  auto props = preset_import::lua_settings_props(*lua);
  if (!props) {
    warnings.push_back(prefix + props.error());
    return;
  }
  auto& [map, structures] = *props;
  if (!map.contains("crs:HasCrop")) {
    for (const char* k : {"crs:CropLeft", "crs:CropTop", "crs:CropRight", "crs:CropBottom", "crs:CropAngle"}) {
      if (map.contains(k)) {
        map["crs:HasCrop"] = {"True"};
        break;
      }
    }
  }
  auto [partial, report] = crs::to_partial_report(map, &structures, target, photo_aspect);
  const bool cut = cut_at_nul(partial);
  if (cut) warnings.push_back(prefix + std::string(kCutAtNul));
  correct_crop(partial, orientation, aspect);
  if (sentinels > 0) report.emplace_back("Deferred Lightroom adjustments (-999999)");
  auto applied = tree ? develop::presets::apply_partial_with_tree(*photo.develop, *tree, partial)
                      : develop::presets::apply_partial(*photo.develop, partial, 1.0);
  photo.develop = catalog::model::make_settings(std::move(applied.settings));
  photo.edited = clock;
  if (shard) {
    std::lock_guard lock(shard->mutex);
    if (shard->entries.size() < DevelopMemo::State::kMaxEntries)
      shard->entries.try_emplace(*key, MemoEntry{start, photo.develop, report, cut});
  }
  if (!report.empty()) unmapped[image.source_id] = std::move(report);
}

}  // namespace engine::lightroom_catalog
