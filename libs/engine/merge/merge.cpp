#include "engine/merge/merge.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>

#include "base/ledger.hpp"
#include "base/parallel.hpp"
#include "catalog/path_text.hpp"
#include "develop/settings.hpp"
#include "engine/cmd/command.hpp"
#include "engine/files/regular.hpp"
#include "engine/media/files.hpp"
#include "engine/media/render_job.hpp"
#include "engine/session/memory.hpp"
#include "geom/geom.hpp"
#include "merge/output.hpp"
#include "pipeline/automatic.hpp"
#include "pipeline/render.hpp"

namespace engine::merge {

namespace {

using ::merge::MergeError;
using ::merge::frame::Frame;

std::string kind_name(const json::Value& v) {
  if (v.is_null()) return "null";
  if (v.is_bool()) return "boolean";
  if (v.is_number()) return "number";
  if (v.is_string()) return "string";
  if (v.is_array()) return "list";
  return "object";
}

// variant_of reads the JSON form of an enumeration: a string naming the
// variant, or an object whose only key names it with a null value.
std::expected<std::size_t, std::string> variant_of(const json::Value& v, std::span<const std::string_view> names) {
  const std::string* name = v.if_string();
  if (const auto* o = v.if_object()) {
    if (o->size() != 1) return std::unexpected("expected an object with exactly one key");
    const auto& m = *o->begin();
    if (!m.value.is_null()) return std::unexpected("invalid type: " + kind_name(m.value) + ", expected null");
    name = &m.key;
  }
  if (!name) return std::unexpected("invalid type: " + kind_name(v) + ", expected a string");
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (*name == names[i]) return i;
  }
  std::string expected;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) expected += ", ";
    expected += "`" + std::string(names[i]) + "`";
  }
  return std::unexpected("unknown variant `" + *name + "`, expected one of " + expected);
}

bool bool_or(const json::Value& params, std::string_view key, bool fallback) {
  const auto* v = params.find(key);
  if (v && v->is_bool()) return v->as_bool();
  return fallback;
}

std::optional<double> number_at(const json::Value& params, std::string_view key) {
  const auto* v = params.find(key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->number();
}

constexpr std::array<std::string_view, 4> kDeghost{"none", "low", "medium", "high"};
constexpr std::array<std::string_view, 4> kProjection{"auto", "spherical", "cylindrical", "perspective"};

std::string_view projection_name(::merge::pano::project::Projection p) {
  return kProjection[static_cast<std::size_t>(p)];
}

std::string file_name_of(const std::string& path) {
  const std::filesystem::path p = catalog::native_path(path);
  if (!p.has_filename()) return path;
  return catalog::path_text(p.filename().native());
}

// scaled passes a stage's fractions on inside [lo, hi].
::merge::hdr::Progress scaled(const Progress& progress, float lo, float hi) {
  return [&progress, lo, hi](float f, std::string_view stage) { return progress(lo + f * (hi - lo), stage); };
}

json::Value alignment_json(const ::merge::align::Alignment& a) {
  json::Object o;
  o.insert_or_assign("inliers", static_cast<std::uint64_t>(a.inliers));
  o.insert_or_assign("model", a.model);
  o.insert_or_assign("rmsPx", finite_or_null(a.rms));
  return json::Value(std::move(o));
}

json::Value number_list(const std::vector<double>& values) {
  json::Array a;
  for (double v : values) a.push_back(finite_or_null(v));
  return json::Value(std::move(a));
}

// Flow: what a merge flow hands the DNG writer.
struct Flow {
  raster::Image<raster::Rgb> image;
  ::merge::frame::FrameColor color;
  meta::Metadata meta;
  double baseline_exposure = 0.0;
  std::uint8_t orientation = 0;
  std::vector<raw::opcodes::Opcode> opcodes;
  ::merge::output::SampleFormat format = ::merge::output::SampleFormat::Float16;
  std::optional<std::array<double, 4>> crop;
  raster::Image<float> overlay;
  json::Object info;
};


// hdr_error: an HDR merge's failure in words, the photos it names (by
// their place among the sources from `first` on) by their files' names.
std::string hdr_error(const MergeError& error, const std::vector<Source>& sources, std::size_t first = 0) {
  if (error.frames().empty()) return err(error);
  std::vector<std::string> names;
  for (const std::size_t k : error.frames()) {
    names.push_back(first + k < sources.size() ? file_name_of(sources[first + k].path) : "photo " + std::to_string(k + 1));
  }
  return ::merge::faults_text(names, error.faults());
}

// ids_of: the ids of the sources at `frames` (from `first` on).
json::Array ids_of(const std::vector<Source>& sources, const std::vector<std::size_t>& frames, std::size_t first = 0) {
  json::Array ids;
  for (std::size_t i : frames) {
    if (first + i < sources.size()) ids.emplace_back(sources[first + i].id.value);
  }
  return ids;
}

// Named: what a merge left out of the sources (by their place), and why,
// and whose EXIF exposure it set aside for their pixels'. An HDR merge
// leaves out photos of another scene (`strangers`), photos that alone show
// nothing to measure (`unusable`: black, white, no usable pixels) and
// photos whose exposure the pixels could not tie to the others'; a
// panorama, views it could not place: that overlap too little (`apart`)
// or hold too few features (`featureless`).
struct Named {
  std::vector<std::size_t> strangers;
  std::vector<std::pair<std::size_t, ::merge::FrameFault>> unusable;
  std::vector<std::size_t> unmeasured;
  std::vector<std::size_t> apart;
  std::vector<std::size_t> plain_shared;  // too few features in the part they share
  std::vector<std::size_t> featureless;
  std::vector<std::size_t> exif_set_aside;
  // folded: views placed on top of others (used, not left out).
  std::vector<std::size_t> folded;

  std::size_t count() const {
    return strangers.size() + unusable.size() + unmeasured.size() + apart.size() + plain_shared.size() +
           featureless.size();
  }
  // add: an HDR merge's of its frames, frame k being source `sources[k]`.
  void add(const ::merge::hdr::HdrResult& r, const std::vector<std::size_t>& sources) {
    auto in = [](const auto& list, std::size_t k) { return std::ranges::find(list, k) != list.end(); };
    for (std::size_t k : r.left_out) {
      const bool fault = std::ranges::any_of(r.unusable, [k](const auto& u) { return u.first == k; });
      if (!fault && !in(r.unmeasured, k)) strangers.push_back(sources[k]);
    }
    for (const auto& [k, why] : r.unusable) unusable.emplace_back(sources[k], why);
    for (std::size_t k : r.unmeasured) unmeasured.push_back(sources[k]);
    for (std::size_t k : r.exif_set_aside) exif_set_aside.push_back(sources[k]);
  }
  void sort() {
    for (auto* list : {&strangers, &unmeasured, &apart, &plain_shared, &featureless, &exif_set_aside, &folded}) {
      std::ranges::sort(*list);
    }
    std::ranges::sort(unusable);
  }
};

// with_faults: the sources `named` whose fault is `fault`.
std::vector<std::size_t> with_fault(const Named& named, ::merge::FrameFault fault) {
  std::vector<std::size_t> out;
  for (const auto& [k, why] : named.unusable) {
    if (why == fault) out.push_back(k);
  }
  return out;
}

// name_in: the info's keys of what the merge left out or set aside:
// "leftOut" (and "used", unless `used` is given already) with "unmatched",
// "black", "white", "noUsablePixels", "unmeasured", "fewSharedFeatures"
// and "featureless" for the sources of each reason, "exifSetAside",
// "folded" (views placed on top of others), and the "warning" that names
// their files and why: "4 of 5 photos: IMG_2.jpg is black; …".
void name_in(json::Object& info, const std::vector<Source>& sources, Named named, bool used_given) {
  named.sort();
  const std::size_t out = named.count();
  if (out > 0) {
    std::vector<bool> left(sources.size(), false);
    auto mark = [&](const std::vector<std::size_t>& list) {
      for (std::size_t k : list) {
        if (k < left.size()) left[k] = true;
      }
    };
    for (const auto* list : {&named.strangers, &named.unmeasured, &named.apart, &named.plain_shared, &named.featureless}) {
      mark(*list);
    }
    for (const auto& [k, why] : named.unusable) mark({k});
    json::Array used;
    json::Array ids;
    for (std::size_t i = 0; i < sources.size(); ++i) (left[i] ? ids : used).emplace_back(sources[i].id.value);
    if (!used_given) info.insert_or_assign("used", json::Value(std::move(used)));
    info.insert_or_assign("leftOut", json::Value(std::move(ids)));
  }
  const std::pair<const char*, std::vector<std::size_t>> keys[] = {
      {"unmatched", named.strangers},
      {"black", with_fault(named, ::merge::FrameFault::black)},
      {"white", with_fault(named, ::merge::FrameFault::white)},
      {"noUsablePixels", with_fault(named, ::merge::FrameFault::no_pixels)},
      {"unmeasured", named.unmeasured},
      {"fewSharedFeatures", named.plain_shared},
      {"featureless", named.featureless},
      {"exifSetAside", named.exif_set_aside},
      {"folded", named.folded}};
  for (const auto& [key, list] : keys) {
    if (!list.empty()) info.insert_or_assign(key, json::Value(ids_of(sources, list)));
  }
  auto names = [&](const std::vector<std::size_t>& list) {
    std::string text;
    for (std::size_t k : list) text += (text.empty() ? "" : ", ") + (k < sources.size() ? file_name_of(sources[k].path) : "");
    return text;
  };
  std::vector<std::string> parts;
  auto part = [&](const std::vector<std::size_t>& list, const char* one, const char* more) {
    if (!list.empty()) parts.push_back(names(list) + (list.size() == 1 ? one : more));
  };
  part(named.strangers, " does not match the others", " do not match the others");
  for (const auto fault : {::merge::FrameFault::black, ::merge::FrameFault::white, ::merge::FrameFault::no_pixels}) {
    const auto list = with_fault(named, fault);
    if (!list.empty()) parts.push_back(::merge::fault_part(names(list), list.size(), fault));
  }
  if (!named.unmeasured.empty()) {
    parts.push_back(::merge::fault_part(names(named.unmeasured), named.unmeasured.size(), ::merge::FrameFault::unmeasured));
  }
  part(named.apart, " does not overlap enough", " do not overlap enough");
  part(named.plain_shared, " has too few features in the part it shares", " have too few features in the parts they share");
  part(named.featureless, " has too few features to be placed", " have too few features to be placed");
  if (!parts.empty()) {
    parts.front() = std::to_string(sources.size() - out) + " of " + std::to_string(sources.size()) + " photos: " + parts.front();
  }
  const std::size_t aside = named.exif_set_aside.size();
  if (aside > 0) {
    parts.push_back(aside == 1 ? "the EXIF exposure of " + names(named.exif_set_aside) + " was set aside: its pixels say otherwise"
                               : "the EXIF exposures of " + names(named.exif_set_aside) + " were set aside: their pixels say otherwise");
  }
  if (!named.folded.empty()) {
    parts.push_back(names(named.folded) +
                    (named.folded.size() == 1 ? " lies on top of another photo" : " lie on top of other photos"));
  }
  if (parts.empty()) return;
  std::string text;
  for (const std::string& p : parts) text += (text.empty() ? "" : "; ") + p;
  info.insert_or_assign("warning", std::move(text));
}

std::expected<Flow, std::string> hdr_flow(const MergeJob& job, std::vector<Frame> frames,
                                          const ::merge::hdr::HdrResult* plan, const Progress& progress) {
  auto r = plan ? ::merge::hdr::merge_planned(std::move(frames), job.options.hdr, scaled(progress, 0.3f, 0.9f), *plan)
                : ::merge::hdr::merge_hdr(std::move(frames), job.options.hdr, scaled(progress, 0.3f, 0.9f));
  if (!r) return std::unexpected(hdr_error(r.error(), job.sources));
  Flow f;
  if (r->reference < job.sources.size()) f.info.insert_or_assign("reference", job.sources[r->reference].id.value);
  f.info.insert_or_assign("ev", number_list(r->ev));
  f.info.insert_or_assign("evExif", r->ev_exif ? number_list(*r->ev_exif) : json::Value());
  json::Array al;
  for (const auto& a : r->alignments) al.push_back(alignment_json(a));
  f.info.insert_or_assign("alignment", json::Value(std::move(al)));
  // Photos left out are named as a panorama's unplaced views are, each
  // with its reason.
  Named named;
  std::vector<std::size_t> all(job.sources.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  named.add(*r, all);
  name_in(f.info, job.sources, std::move(named), false);
  f.image = std::move(r->image);
  f.color = std::move(r->color);
  f.meta = std::move(r->meta);
  f.baseline_exposure = r->baseline_exposure;
  f.orientation = r->orientation;
  f.opcodes = std::move(r->opcodes);
  f.format = ::merge::output::SampleFormat::Float16;
  if (!r->overlay.pixels.empty()) {
    const auto o = geom::orientation_from_code(r->orientation).value_or(geom::Orientation::Normal);
    f.overlay = std::move(r->overlay).into_oriented(o);
  }
  return f;
}

// Panoramas are written with half-float samples as HDR results are: raw
// developers such as darktable read deflate-coded DNG data only when its
// samples are floating point, and refuse 16-bit integers coded that way.
Flow from_pano(::merge::pano::PanoResult r, const std::vector<Source>& sources) {
  Flow f;
  f.info = pano_info(r, sources);
  f.image = std::move(r.image);
  f.color = std::move(r.color);
  f.meta = std::move(r.meta);
  f.baseline_exposure = r.baseline_exposure;
  f.orientation = 0;
  f.format = ::merge::output::SampleFormat::Float16;
  f.crop = r.crop;
  return f;
}

using Groups = std::vector<std::vector<std::size_t>>;

// Grouped: an HDR panorama's brackets (frames by their place among the
// sources) and the frames left out of all of them as they alone show
// nothing to measure.
struct Grouped {
  Groups groups;
  std::vector<std::pair<std::size_t, ::merge::FrameFault>> unusable;
};

// bracket_groups: the frames' brackets: as their pictures group them, of
// any size and count per view, in any order they are handed over; where
// the pictures cannot tell, b frames after another in the order handed
// over, b given or detected from the EXIF values' repeats.
std::expected<Grouped, std::string> bracket_groups(std::uint64_t given, const std::vector<Frame>& frames) {
  if (auto grouped = ::merge::hdr::brackets(frames, given)) return Grouped{std::move(grouped->groups), std::move(grouped->unusable)};
  std::uint64_t b = given;
  if (b < 2) {
    auto d = detect_bracket(frames);
    if (!d) return std::unexpected("could not detect the bracket size from EXIF; set it");
    b = *d;
  }
  const std::uint64_t n = frames.size();
  if (n % b != 0 || n / b < 2) {
    return std::unexpected(std::to_string(n) + " photos don't form brackets of " + std::to_string(b) +
                           " for at least two positions");
  }
  Grouped out;
  out.groups.resize(n / b);
  for (std::uint64_t k = 0; k < n; ++k) out.groups[k / b].push_back(k);
  return out;
}

// merged_brackets: each bracket of the frames merged into one panorama
// frame, over [lo, hi] of progress; with `plans` each bracket merged as its
// plan decided, else its merge kept in `plans`. What each bracket's merge
// left out or set aside is named in `named`, by source, as an HDR merge
// names it.
std::expected<std::vector<Frame>, std::string> merged_brackets(const MergeJob& job, const Groups& groups,
                                                               std::vector<Frame> frames, const Progress& progress,
                                                               float lo, float hi,
                                                               std::vector<::merge::hdr::HdrResult>& plans,
                                                               Named& named) {
  const bool planned = !plans.empty();
  std::vector<Frame> merged;
  merged.reserve(groups.size());
  for (std::size_t g = 0; g < groups.size(); ++g) {
    std::vector<Frame> bracket;
    bracket.reserve(groups[g].size());
    for (std::size_t k : groups[g]) bracket.push_back(std::move(frames[k]));
    const float G = static_cast<float>(groups.size());
    const float from = lo + (hi - lo) * static_cast<float>(g) / G;
    const float to = lo + (hi - lo) * static_cast<float>(g + 1) / G;
    if (bracket.size() == 1) {
      // A view of one frame goes into the panorama as it is.
      Frame f = std::move(bracket.front());
      f.exposure = std::nullopt;
      f.lens_ops.clear();
      f.orient();
      merged.push_back(std::move(f));
      if (!planned) plans.emplace_back();
      if (!progress(to, "Merging")) return std::unexpected("cancelled");
      continue;
    }
    auto r = planned ? ::merge::hdr::merge_planned(std::move(bracket), job.options.hdr, scaled(progress, from, to), plans[g])
                     : ::merge::hdr::merge_hdr(std::move(bracket), job.options.hdr, scaled(progress, from, to));
    // The photos an error names, by their place among the sources.
    if (!r) return std::unexpected(hdr_error(r.error().renamed(groups[g]), job.sources));
    named.add(*r, groups[g]);
    Frame f;
    f.image = std::move(r->image);
    f.frame_color = std::move(r->color);
    f.metadata = std::move(r->meta);
    f.from_raw = r->raw;
    f.orientation = r->orientation;
    f.baseline_exposure = r->baseline_exposure;
    f.exposure = std::nullopt;
    f.clip_level = std::numeric_limits<float>::infinity();
    f.orient();
    merged.push_back(std::move(f));
    if (!planned) {
      r->image = {};
      r->overlay = {};
      plans.push_back(std::move(*r));
    }
  }
  return merged;
}

// unplaced: a panorama's views it could not place, by source, in `named`:
// those holding too few features to be placed, those a side of which is
// plain (the part they share may hold too few features), the others as
// overlapping too little (`already` named, none).
void unplaced(Named& named, const std::vector<bool>& placed, const std::vector<bool>& featureless,
              const std::vector<bool>& plain_shared, const std::vector<bool>& already) {
  for (std::size_t i = 0; i < placed.size(); ++i) {
    if (placed[i] || already[i]) continue;
    if (i < featureless.size() && featureless[i]) {
      named.featureless.push_back(i);
    } else if (i < plain_shared.size() && plain_shared[i]) {
      named.plain_shared.push_back(i);
    } else {
      named.apart.push_back(i);
    }
  }
}

// flags: one flag per source, set at the positions listed.
std::vector<bool> flags(std::size_t n, const std::vector<std::size_t>& at) {
  std::vector<bool> out(n, false);
  for (std::size_t i : at) {
    if (i < n) out[i] = true;
  }
  return out;
}

std::expected<Flow, std::string> pano_flow(const MergeJob& job, std::vector<Frame> frames, std::vector<Frame> placing,
                                           const Progress& progress, const ::merge::pano::PanoOptions& pano) {
  auto r = ::merge::pano::stitch(std::move(frames), pano, scaled(progress, 0.25f, 0.9f), std::move(placing));
  if (!r) return std::unexpected(err(r.error()));
  const std::vector<bool> placed = flags(job.sources.size(), r->used);
  const std::vector<bool> featureless = flags(job.sources.size(), r->featureless);
  const std::vector<bool> plain_shared = flags(job.sources.size(), r->plain_shared);
  const std::vector<std::size_t> folded = r->folded;
  Flow f = from_pano(std::move(*r), job.sources);
  Named named;
  unplaced(named, placed, featureless, plain_shared, std::vector<bool>(job.sources.size(), false));
  named.folded = folded;
  name_in(f.info, job.sources, std::move(named), true);
  return f;
}

// hdr_pano_flow: the brackets merged, then stitched; `placing`, the
// sources as the preview loads them, groups the brackets, decides each
// bracket's merge and gives the panorama its placement.
std::expected<Flow, std::string> hdr_pano_flow(const MergeJob& job, std::uint64_t given, std::vector<Frame> frames,
                                               std::vector<Frame> placing, const Progress& progress,
                                               const ::merge::pano::PanoOptions& pano) {
  const auto grouped = bracket_groups(given, placing.empty() ? frames : placing);
  if (!grouped) return std::unexpected(grouped.error());
  const Groups& groups = grouped->groups;
  std::vector<Frame> placing_brackets;
  std::vector<::merge::hdr::HdrResult> plans;
  if (!placing.empty()) {
    // Merged before the full-size frames are read: their progress waits at
    // the end of the small frames' reading.
    const Progress held = [&progress](float, std::string_view stage) { return progress(0.05f, stage); };
    Named decided;
    auto m = merged_brackets(job, groups, std::move(placing), held, 0.0f, 1.0f, plans, decided);
    if (!m) return std::unexpected(m.error());
    placing_brackets = std::move(*m);
  }
  // What the brackets' merges leave out or set aside, by source: the
  // frames that alone show nothing, then each bracket's own.
  Named named;
  named.unusable = grouped->unusable;
  auto merged = merged_brackets(job, groups, std::move(frames), progress, 0.2f, 0.6f, plans, named);
  if (!merged) return std::unexpected(merged.error());
  auto r = ::merge::pano::stitch(std::move(*merged), pano, scaled(progress, 0.6f, 0.9f), std::move(placing_brackets));
  if (!r) return std::unexpected(err(r.error()));
  // The stitcher names brackets; each bracket stands for its sources, of
  // which those its merge left out are named for why, the others of a
  // bracket not placed as the views it could not place.
  std::vector<bool> left(job.sources.size(), false);
  for (const auto* list : {&named.strangers, &named.unmeasured}) {
    for (std::size_t k : *list) left[k] = true;
  }
  for (const auto& [k, why] : named.unusable) left[k] = true;
  std::vector<bool> placed(job.sources.size(), false);
  std::vector<bool> featureless(job.sources.size(), false);
  std::vector<std::size_t> used;
  for (std::size_t g : r->used) {
    for (std::size_t i : groups[g]) {
      placed[i] = true;
      if (!left[i]) used.push_back(i);
    }
  }
  std::vector<bool> plain_shared(job.sources.size(), false);
  for (std::size_t g : r->featureless) {
    for (std::size_t i : groups[g]) featureless[i] = true;
  }
  for (std::size_t g : r->plain_shared) {
    for (std::size_t i : groups[g]) plain_shared[i] = true;
  }
  for (std::size_t g : r->folded) {
    for (std::size_t i : groups[g]) {
      if (!left[i]) named.folded.push_back(i);
    }
  }
  std::ranges::sort(used);
  std::vector<bool> unplaced_left = left;
  for (std::size_t i = 0; i < placed.size(); ++i) unplaced_left[i] = left[i] || placed[i];
  unplaced(named, std::vector<bool>(job.sources.size(), false), featureless, plain_shared, unplaced_left);
  Flow f = from_pano(std::move(*r), job.sources);
  f.info.insert_or_assign("used", json::Value(ids_of(job.sources, used)));
  // The photos per bracket, where every bracket holds as many (else 0).
  std::uint64_t size = groups[0].size();
  for (const auto& g : groups) size = g.size() == size ? size : 0;
  f.info.insert_or_assign("bracket", size);
  name_in(f.info, job.sources, std::move(named), true);
  return f;
}

}  // namespace

json::Value finite_or_null(double v) { return std::isfinite(v) ? json::Value(v) : json::Value(); }

std::expected<MergeOptions, EngineError> parse(std::string_view command, const json::Value& params) {
  MergeOptions o;
  {
    const json::Value fallback("none");
    const auto* v = params.find("deghost");
    auto d = variant_of(v ? *v : fallback, kDeghost);
    if (!d) return std::unexpected(cmd::bad(command, "deghost: " + d.error()));
    o.hdr.deghost = static_cast<::merge::hdr::Deghost>(*d);
  }
  o.hdr.align = bool_or(params, "align", true);
  ::merge::pano::PanoOptions pano;
  {
    const json::Value fallback("auto");
    const auto* v = params.find("projection");
    auto p = variant_of(v ? *v : fallback, kProjection);
    if (!p) return std::unexpected(cmd::bad(command, "projection: " + p.error()));
    pano.projection = static_cast<::merge::pano::project::Projection>(*p);
  }
  pano.boundary_warp = std::min(100.0, std::max(0.0, number_at(params, "boundaryWarp").value_or(0.0)));
  pano.auto_crop = bool_or(params, "autoCrop", false);
  pano.fill_edges = bool_or(params, "fillEdges", false);
  pano.max_megapixels = number_at(params, "maxMegapixels").value_or(40.0);
  if (command == "merge.panorama") {
    o.kind = Panorama{pano};
  } else if (command == "merge.hdr") {
    o.kind = Hdr{};
  } else {
    std::uint64_t bracket = 0;
    if (const auto* v = params.find("bracket"); v && v->if_u64()) bracket = *v->if_u64();
    o.kind = HdrPanorama{bracket, pano};
  }
  o.auto_settings = bool_or(params, "autoSettings", true);
  o.stack = bool_or(params, "stack", false);
  o.show_overlay = bool_or(params, "showOverlay", false);
  return o;
}

std::string_view suffix(const MergeKind& kind) {
  switch (kind.index()) {
    case 0:
      return "HDR";
    case 1:
      return "Pano";
    default:
      return "HDR-Pano";
  }
}

std::string err(const MergeError& error) {
  if (error.kind() == MergeError::Kind::Cancelled) return "cancelled";
  return error.message();
}

std::shared_ptr<const ReadFile> plain_read() {
  return std::make_shared<const ReadFile>(
      [](const std::string& path) { return regular::read_photo_reserved(path); });
}

std::optional<std::uint64_t> detect_bracket(const std::vector<std::optional<double>>& e) {
  const std::size_t n = e.size();
  if (n < 4) return std::nullopt;
  for (const auto& v : e) {
    if (!v) return std::nullopt;
  }
  for (std::size_t m = 2; m <= n / 2; ++m) {
    if (n % m != 0) continue;
    bool repeats = true;
    for (std::size_t k = 0; k < n && repeats; ++k) repeats = std::abs(*e[k] - *e[k % m]) < 0.2;
    if (!repeats) continue;
    bool spans = false;
    for (std::size_t j = 1; j < m; ++j) spans = spans || std::abs(*e[j] - *e[0]) > 0.5;
    if (spans) return m;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> detect_bracket(const std::vector<Frame>& frames) {
  std::vector<std::optional<double>> e;
  e.reserve(frames.size());
  for (const auto& f : frames) e.push_back(f.exposure);
  return detect_bracket(e);
}

json::Object pano_info(const ::merge::pano::PanoResult& r, const std::vector<Source>& sources) {
  json::Object o;
  o.insert_or_assign("projection", std::string(projection_name(r.projection)));
  json::Array used;
  for (std::size_t i : r.used) {
    if (i < sources.size()) used.emplace_back(sources[i].id.value);
  }
  o.insert_or_assign("used", json::Value(std::move(used)));
  json::Array fov;
  fov.push_back(finite_or_null(r.fov[0]));
  fov.push_back(finite_or_null(r.fov[1]));
  o.insert_or_assign("fov", json::Value(std::move(fov)));
  o.insert_or_assign("rmsPx", finite_or_null(r.rms_px));
  o.insert_or_assign("gains", number_list(r.gains));
  if (r.crop) {
    o.insert_or_assign("crop", number_list({(*r.crop)[0], (*r.crop)[1], (*r.crop)[2], (*r.crop)[3]}));
  } else {
    o.insert_or_assign("crop", json::Value());
  }
  return o;
}

std::expected<std::vector<Frame>, std::string> MergeJob::load(const MergeJob& job, bool orient, float lo, float hi,
                                                              const Progress& progress) {
  return load_at(job, job.preview ? std::optional<std::uint64_t>(job.preview_size) : std::nullopt, orient, lo, hi,
                 progress);
}

std::expected<std::vector<Frame>, std::string> MergeJob::load_at(const MergeJob& job,
                                                                 std::optional<std::uint64_t> max_size, bool orient,
                                                                 float lo, float hi, const Progress& progress) {
  const std::size_t n = job.sources.size();
  std::vector<std::optional<Frame>> loaded(n);
  std::mutex mutex;
  std::optional<std::string> first_error;
  std::atomic<bool> failed{false};
  std::atomic<std::size_t> finished{0};
  // A stop asked for during loading skips the sources not yet read.
  std::atomic<bool> stopped{false};
  // The reads on the pool take the room of the merge's cover, when it has
  // one, as its own thread's would.
  const base::ledger::Cover::Room room = base::ledger::Cover::current();
  base::parallel_for_each(n, [&](std::size_t i) {
    if (failed.load() || stopped.load()) return;
    const base::ledger::Cover::Join joined(room);
    const auto& source = job.sources[i];
    // Each decode holds its expected working memory against the budget.
    const std::uint64_t at_most = max_size ? *max_size * *max_size * 12 : source.expected_bytes;
    auto permit = memory::work_gate().acquire(std::min(source.expected_bytes, at_most));
    // The file's bytes are reserved beside its decode while they are held.
    auto bytes = (*job.read_file)(source.path);
    if (!bytes) {
      std::lock_guard lock(mutex);
      if (!first_error) first_error = bytes.error();
      failed = true;
      return;
    }
    auto frame = ::merge::frame::load_frame_with(bytes->bytes, max_size, orient, {});
    std::vector<std::uint8_t>().swap(bytes->bytes);  // let go before their reservation
    bytes->hold.reset();
    const std::size_t done = ++finished;
    if (!progress(lo + (hi - lo) * static_cast<float>(done) / static_cast<float>(n), "Reading photos")) stopped = true;
    std::lock_guard lock(mutex);
    if (!frame) {
      if (!first_error) first_error = source.path + ": " + err(frame.error());
      failed = true;
      return;
    }
    loaded[i] = std::move(*frame);
  });
  if (first_error) return std::unexpected(*first_error);
  if (stopped.load()) return std::unexpected("cancelled");
  std::vector<Frame> frames;
  frames.reserve(n);
  for (auto& f : loaded) frames.push_back(std::move(*f));
  return frames;
}

std::uint64_t MergeJob::cover_bytes(const MergeJob& job) {
  using base::ledger::sat_add;
  using base::ledger::sat_mul;
  // Every frame at three floats a pixel; beside them the reads of all at
  // once (each file's samples, a raw's mosaic) or an HDR merge's result;
  // and the alignment's and the merge's buffers of the pool's threads and
  // the libraries' state (measured: 40 MiB on one thread, 120 on four or
  // more, whatever the size). A panorama's stitch reserves as it goes.
  std::uint64_t frames = 0, largest = 0;
  for (const auto& source : job.sources) {
    frames = sat_add(frames, source.expected_bytes);
    largest = std::max(largest, source.expected_bytes / 12);
  }
  const std::uint64_t reads = sat_mul(sat_mul(job.sources.size(), largest), 6);
  const std::uint64_t result = std::holds_alternative<Hdr>(job.options.kind) ? sat_mul(largest, 12) : 0;
  return sat_add(sat_add(frames, std::max(reads, result)), std::uint64_t{128} << 20);
}

std::expected<MergeOutput, std::string> MergeJob::run(const MergeJob& job, const Progress& progress) {
  const bool hdr_pano = std::holds_alternative<HdrPanorama>(job.options.kind);
  const std::size_t least = hdr_pano ? 4 : 2;
  if (job.sources.size() < least) return std::unexpected("select at least " + std::to_string(least) + " photos");
  if (!progress(0.0f, "Reading photos")) return std::unexpected("cancelled");
  // A full merge takes the room of its frames and of its work at once,
  // before it reads anything: it waits for other work, or is refused when
  // it cannot fit the memory budget at all. (A preview's small frames
  // reserve as they are read.)
  std::unique_ptr<base::ledger::Cover> cover;
  if (!job.preview) {
    const Source* most = &job.sources.front();
    for (const auto& source : job.sources)
      if (source.width * source.height > most->width * most->height) most = &source;
    auto made = base::ledger::Cover::make(most->width, most->height, cover_bytes(job));
    if (!made) {
      const std::string first = job.sources.empty() ? std::string() : file_name_of(job.sources.front().path) + ": ";
      return std::unexpected(first + made.error().message());
    }
    cover = std::move(*made);
  }

  std::expected<Flow, std::string> flow = std::unexpected(std::string());
  if (std::holds_alternative<Hdr>(job.options.kind)) {
    // A full merge decides on the sources as its preview loads them (which
    // frames, their order, their exposures), so that it files what the
    // preview showed; then merges the full frames as decided.
    std::optional<::merge::hdr::HdrResult> plan;
    const float start = job.preview ? 0.0f : 0.1f;
    if (!job.preview) {
      auto small = load_at(job, job.preview_size, false, 0.0f, 0.05f, progress);
      if (!small) return std::unexpected(small.error());
      auto planned = ::merge::hdr::merge_hdr(std::move(*small), job.options.hdr, scaled(progress, 0.05f, 0.1f));
      if (!planned) return std::unexpected(hdr_error(planned.error(), job.sources));
      planned->image = {};
      planned->overlay = {};
      plan = std::move(*planned);
    }
    auto frames = load(job, false, start, 0.3f, progress);
    if (!frames) return std::unexpected(frames.error());
    flow = hdr_flow(job, std::move(*frames), plan ? &*plan : nullptr, progress);
  } else {
    // A full-size panorama places its photos on the sources as the preview
    // loads them, so that it places what the preview showed.
    const bool pano = std::holds_alternative<Panorama>(job.options.kind);
    const float end = pano ? 0.25f : 0.2f;
    const float start = job.preview ? 0.0f : 0.05f;
    std::vector<Frame> placing;
    if (!job.preview) {
      auto small = load_at(job, job.preview_size, pano, 0.0f, start, progress);
      if (!small) return std::unexpected(small.error());
      placing = std::move(*small);
    }
    auto frames = load(job, pano, start, end, progress);
    if (!frames) return std::unexpected(frames.error());
    if (const auto* p = std::get_if<Panorama>(&job.options.kind)) {
      flow = pano_flow(job, std::move(*frames), std::move(placing), progress, p->pano);
    } else {
      const auto& hp = std::get<HdrPanorama>(job.options.kind);
      flow = hdr_pano_flow(job, hp.bracket, std::move(*frames), std::move(placing), progress, hp.pano);
    }
  }
  if (!flow) return std::unexpected(flow.error());

  if (!progress(0.9f, "Writing DNG")) return std::unexpected("cancelled");
  if (job.stack) {
    std::string names;
    for (const auto& s : job.sources) {
      if (!names.empty()) names += ", ";
      names += file_name_of(s.path);
    }
    flow->meta.caption = "Merged from " + names;
  }
  flow->meta.software = "Kessimbra Veloro Photo Merge";
  auto dng = ::merge::output::write_linear_dng(flow->image, flow->color, flow->orientation, flow->meta, flow->format,
                                               flow->baseline_exposure, flow->opcodes);
  if (!dng) return std::unexpected(err(dng.error()));
  flow->info.insert_or_assign("width", flow->image.width);
  flow->info.insert_or_assign("height", flow->image.height);
  flow->image = {};

  MergeOutput out;
  out.crop = flow->crop;
  out.dng = std::move(*dng);
  if (job.preview) {
    const raster::Image<float>* overlay = job.show_overlay && !flow->overlay.pixels.empty() ? &flow->overlay : nullptr;
    auto preview = render_preview(out.dng, job.preview_size, job.auto_settings, out.crop, overlay);
    if (!preview) return std::unexpected(preview.error());
    out.preview = std::move(*preview);
  }
  out.info = json::Value(std::move(flow->info));
  (void)progress(1.0f, "Done");
  return out;
}

std::expected<raster::Image<raster::Rgba8>, std::string> render_preview(std::span<const std::uint8_t> dng,
                                                                       std::uint64_t size, bool auto_settings,
                                                                       const std::optional<std::array<double, 4>>& crop,
                                                                       const raster::Image<float>* overlay) {
  auto loaded = files::load_bytes(dng, size);
  if (!loaded) return std::unexpected(loaded.error());
  const auto facts = media::pipeline_info(loaded->info);
  auto settings = ::develop::settings::DevelopSettings::for_raw(loaded->info.wb_temperature, loaded->info.wb_tint);
  if (auto_settings) {
    const auto t = pipeline::automatic::auto_tone(*loaded->image, facts, settings);
    settings.light.exposure = t.exposure;
    settings.light.contrast = t.contrast;
    settings.light.highlights = t.highlights;
    settings.light.shadows = t.shadows;
    settings.light.whites = t.whites;
    settings.light.blacks = t.blacks;
    settings.color.vibrance = t.vibrance;
    settings.color.saturation = t.saturation;
  }
  if (crop) {
    settings.crop.geometry.rect = geom::Rect{(*crop)[0], (*crop)[1], (*crop)[0] + (*crop)[2], (*crop)[1] + (*crop)[3]};
  }
  pipeline::RenderRequest request;
  request.width = size;
  request.height = size;
  auto rendered = pipeline::render(*loaded->image, facts, settings, request);
  auto image = std::move(rendered.image);
  if (overlay) tint_ghosts(image, *overlay);
  if (crop) frame_crop(image, *crop);
  return image;
}

void tint_ghosts(raster::Image<raster::Rgba8>& image, const raster::Image<float>& overlay) {
  if (overlay.pixels.empty() || image.pixels.empty()) return;
  const float W = static_cast<float>(image.width), H = static_cast<float>(image.height);
  const float Wo = static_cast<float>(overlay.width), Ho = static_cast<float>(overlay.height);
  for (std::uint64_t r = 0; r < image.height; ++r) {
    const auto oy = std::min<std::uint64_t>(overlay.height - 1,
                                            static_cast<std::uint64_t>((static_cast<float>(r) + 0.5f) / H * Ho));
    for (std::uint64_t c = 0; c < image.width; ++c) {
      const auto ox = std::min<std::uint64_t>(overlay.width - 1,
                                              static_cast<std::uint64_t>((static_cast<float>(c) + 0.5f) / W * Wo));
      const float a = std::min(1.0f, std::max(0.0f, overlay.get(ox, oy))) * 0.6f;
      if (!(a > 0.01f)) continue;
      auto& p = image.get_mut(c, r);
      const auto clamp8 = [](float v) { return static_cast<std::uint8_t>(std::min(255.0f, std::max(0.0f, v))); };
      p[0] = clamp8(a * 255.0f + static_cast<float>(p[0]) * (1.0f - a));
      p[1] = clamp8(static_cast<float>(p[1]) * (1.0f - a));
      p[2] = clamp8(static_cast<float>(p[2]) * (1.0f - a));
    }
  }
}

void frame_crop(raster::Image<raster::Rgba8>& image, const std::array<double, 4>& crop) {
  const auto to_px = [](double v) -> std::uint64_t {
    if (!(v > 0.0)) return 0;
    if (v >= 1.8e19) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(std::floor(v));
  };
  const std::uint64_t W = image.width, H = image.height;
  const std::uint64_t x0 = to_px(crop[0] * static_cast<double>(W));
  const std::uint64_t x1 = to_px((crop[0] + crop[2]) * static_cast<double>(W));
  const std::uint64_t y0 = to_px(crop[1] * static_cast<double>(H));
  const std::uint64_t y1 = to_px((crop[1] + crop[3]) * static_cast<double>(H));
  const raster::Rgba8 white{255, 255, 255, 255};
  if (x0 >= std::min(W, x1) || y0 >= std::min(H, y1)) return;
  for (std::uint64_t y = y0; y < std::min(H, y1); ++y) {
    if (y == y0 || y + 1 == y1) {
      for (std::uint64_t x = x0; x < std::min(W, x1); ++x) image.get_mut(x, y) = white;
    } else {
      if (x0 < W) image.get_mut(x0, y) = white;
      if (x1 >= 1 && x1 <= W) image.get_mut(x1 - 1, y) = white;
    }
  }
}

OutputNames::OutputNames(const std::string& first_source, std::string_view suffix) : suffix_(suffix) {
  const std::filesystem::path p = catalog::native_path(first_source);
  folder_ = p.parent_path();
  stem_ = p.has_filename() ? catalog::path_text(p.stem().native()) : std::string("Merge");
}

std::filesystem::path OutputNames::next() {
  const std::uint64_t n = n_++;
  const std::string name =
      n == 1 ? stem_ + "-" + suffix_ + ".dng" : stem_ + "-" + suffix_ + "-" + std::to_string(n) + ".dng";
  return folder_ / catalog::native_path(name);
}

OutputNames output_names(const std::string& first_source, std::string_view suffix) {
  return OutputNames(first_source, suffix);
}

}  // namespace engine::merge
