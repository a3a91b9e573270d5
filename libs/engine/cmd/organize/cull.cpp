// Assisted culling (photo.analyze) and the similar-photo search
// (library.findSimilar): both measure photos on their thumbnail-level
// source with the culling measures of the render pipeline.
#include <algorithm>
#include <cmath>
#include <map>

#include "catalog/catalog.hpp"
#include "catalog/stacks.hpp"
#include "engine/cmd/command.hpp"
#include "engine/cmd/handlers.hpp"
#include "engine/session/session.hpp"
#include "pipeline/cull.hpp"

namespace engine::cmd::cull {
namespace {

using R = std::expected<json::Value, EngineError>;
using catalog::model::PhotoId;
using Signature = pipeline::cull::Signature;

// Burst rules: neighbours in capture order at most this many seconds apart
// that look at least this alike.
constexpr std::int64_t kBurstSeconds = 10;
constexpr double kBurstSimilarity = 0.93;

// One measured photo, kept for the length of one analyze call. An empty seconds means no usable
// capture time: such a sample sorts behind the dated ones and joins no burst.
struct Sample {
  PhotoId id;
  std::optional<std::int64_t> seconds;
  float sharpness = 0;
  float clipped = 0;
  Signature signature{};
};

// Rounds to the decimals given by scale: at 10, 12.34 becomes 123.4, then 123, then 12.3. It
// shapes numbers for the answer only; thresholds and bursts are judged on the unrounded values.
float rounded(float v, float scale) { return std::round(v * scale) / scale; }

// A missing key and a value that is not a boolean both read as false.
bool flag_on(const json::Value& p, std::string_view key) {
  const json::Value* v = p.find(key);
  return v && v->if_bool() && *v->if_bool();
}

// Works in passes over one list of samples: measure, sort by capture time, number the bursts, find
// each burst's sharpest, then gather the analyses and flags in one batch. The later passes share
// indexes into the sorted list, so it must not be reordered after the sort.
R analyze(Session& s, const json::Value& p) {
  const bool explicit_ids = p.find("ids") != nullptr;
  // The condition reads as (ids given or at least two selected). A single selected photo therefore
  // does not narrow the run: the visible photos are taken instead.
  const std::vector<PhotoId> ids = explicit_ids || s.selection.ids.size() >= 2 ? s.targets(p) : s.visible_cloned();
  // Stays empty when the parameter is absent or not a number, and then no photo is rejected.
  std::optional<float> reject_below;
  if (const json::Value* v = p.find("rejectBelow"); v && v->number()) reject_below = static_cast<float>(*v->number());
  const bool pick_best = flag_on(p, "pickBest");

  std::vector<Sample> samples;
  json::Array failed;
  for (PhotoId id : ids) {
    auto source = s.source_now(id, media::SourceLevel::Thumb);
    if (!source) {
      // An unreadable photo is reported as a pair of id and error, and the run goes on with the
      // others. It gets no sample, so its stored analysis and flag are left alone.
      failed.emplace_back(json::Array{json::Value(id.value), json::Value(source.error())});
      continue;
    }
    Sample sample;
    sample.id = id;
    if (const auto* photo = s.catalog.photo(id); photo && photo->captured) {
      // Seconds on the real calendar, as auto-stacking counts them.
      sample.seconds = catalog::stacks::iso_seconds(*photo->captured);
    }
    const auto& image = **source;
    sample.sharpness = static_cast<float>(pipeline::cull::sharpness(image));
    sample.clipped = static_cast<float>(pipeline::cull::clipped(image));
    sample.signature = pipeline::cull::signature(image);
    samples.push_back(sample);
  }
  // Dated samples first, by time, with the id settling equal times and ordering the undated ones.
  // The burst pass compares direct neighbours only, so it depends on this order.
  std::stable_sort(samples.begin(), samples.end(), [](const Sample& a, const Sample& b) {
    if (a.seconds.has_value() != b.seconds.has_value()) return a.seconds.has_value();
    if (a.seconds && *a.seconds != *b.seconds) return *a.seconds < *b.seconds;
    return a.id < b.id;
  });

  // Runs parallel to samples; an empty entry is a photo outside any burst.
  std::vector<std::optional<std::uint32_t>> group(samples.size());
  std::uint32_t groups = 0;
  // Bursts grow as chains, since each photo is compared with the one before it and not with the
  // first. Alike shots at 0, 8 and 16 seconds form one burst although its ends are 16 seconds
  // apart.
  for (std::size_t i = 1; i < samples.size(); ++i) {
    const Sample& prev = samples[i - 1];
    const Sample& cur = samples[i];
    if (!prev.seconds || !cur.seconds) continue;
    const std::int64_t gap = *cur.seconds >= *prev.seconds ? *cur.seconds - *prev.seconds : *prev.seconds - *cur.seconds;
    if (gap > kBurstSeconds) continue;
    const double alike = pipeline::cull::similarity(prev.signature, cur.signature);
    // Written as a negated >= so that a NaN similarity also counts as not alike.
    if (!(alike >= kBurstSimilarity)) continue;
    // The earlier photo gets a number only once a second one joins it, so numbers start at 1, have
    // no gaps and stand for at least two photos.
    if (!group[i - 1]) group[i - 1] = ++groups;
    group[i] = group[i - 1];
  }
  // Maps a burst number to the index and sharpness of its best sample so far. The -1 start lets a
  // sharpness of 0 win, and the strict comparison below leaves a tie with the earlier photo.
  std::map<std::uint32_t, std::pair<std::size_t, float>> best_of;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (!group[i]) continue;
    auto [it, fresh] = best_of.try_emplace(*group[i], i, -1.0f);
    if (samples[i].sharpness > it->second.second) it->second = {i, samples[i].sharpness};
  }

  catalog::ops::Batch batch;
  json::Array photos;
  std::uint64_t rejected = 0, picked = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const Sample& sm = samples[i];
    // The lookup with at() cannot miss: the loop above made an entry for each number found in
    // group.
    const bool best = group[i] && best_of.at(*group[i]).first == i;
    batch.ops.emplace_back(catalog::ops::SetAnalysis{sm.id, catalog::model::Analysis{sm.sharpness, sm.clipped, group[i], best}});
    const auto* photo = s.catalog.photo(sm.id);
    const auto flag = photo ? photo->flag : catalog::model::Flag::None;
    // The reject test comes first, so the best of a burst is still rejected when it is below the
    // threshold. Rejecting replaces a Pick flag, while picking touches unflagged photos only.
    // Photos that are already rejected are not counted again.
    if (reject_below && sm.sharpness < *reject_below && flag != catalog::model::Flag::Reject) {
      batch.ops.emplace_back(catalog::ops::SetFlag{sm.id, catalog::model::Flag::Reject});
      ++rejected;
    } else if (pick_best && best && flag == catalog::model::Flag::None) {
      batch.ops.emplace_back(catalog::ops::SetFlag{sm.id, catalog::model::Flag::Pick});
      ++picked;
    }
    json::Object o;
    o.insert_or_assign("best", best);
    o.insert_or_assign("clipped", sm.clipped);
    o.insert_or_assign("group", group[i] ? json::Value(static_cast<std::uint64_t>(*group[i])) : json::Value());
    o.insert_or_assign("id", sm.id.value);
    o.insert_or_assign("sharpness", rounded(sm.sharpness, 10.0f));
    photos.emplace_back(std::move(o));
  }
  // One commit holds the analyses and the flags, so they are undone together. With no sample
  // measured there is no commit and no empty undo step.
  if (!samples.empty()) {
    if (auto c = s.commit("Assisted Culling", catalog::Op(std::move(batch))); !c) return std::unexpected(std::move(c.error()));
  }
  json::Object out;
  out.insert_or_assign("failed", json::Value(std::move(failed)));
  out.insert_or_assign("groups", static_cast<std::uint64_t>(groups));
  out.insert_or_assign("photos", json::Value(std::move(photos)));
  out.insert_or_assign("picked", picked);
  out.insert_or_assign("rejected", rejected);
  return json::Value(std::move(out));
}

// signature_of: a photo's signature from the session's cache, keyed by its
// content (hash, else file and size, else demo scene), decoded on a miss.
std::optional<Signature> signature_of(Session& s, PhotoId id) {
  const auto* photo = s.catalog.photo(id);
  if (photo == nullptr) return std::nullopt;
  std::string key;
  // Photos with the same content hash share one cache entry. The prefixes keep the path and demo
  // keys apart from each other.
  if (photo->content_hash) {
    key = *photo->content_hash;
  } else if (const std::string* path = catalog::model::file_path(photo->source)) {
    key = "file:" + *path + ":" + std::to_string(photo->file_size);
  } else {
    key = "demo:" + std::to_string(std::get<catalog::model::DemoSource>(photo->source).scene);
  }
  if (auto it = s.similarity_cache.find(key); it != s.similarity_cache.end()) return it->second;
  auto source = s.source_now(id, media::SourceLevel::Thumb);
  // A failed read is not cached, so a later search tries the photo again.
  if (!source) return std::nullopt;
  const Signature sig = pipeline::cull::signature(**source);
  s.similarity_cache.emplace(std::move(key), sig);
  return sig;
}

// Scores the catalog's photos against one reference and, unless told otherwise, narrows the view
// to the matches. The reference is a candidate too, so it normally appears in its own result.
R find_similar(Session& s, const json::Value& p) {
  constexpr std::string_view kId = "library.findSimilar";
  std::optional<PhotoId> ref;
  // An id that is absent or not an unsigned integer falls back to the active photo.
  if (const json::Value* v = p.find("id"); v && v->unsigned_integer()) ref = PhotoId{*v->unsigned_integer()};
  if (!ref) ref = s.active();
  if (!ref) return std::unexpected(bad(kId, "no photo"));
  float threshold = 0.8f;
  if (const json::Value* v = p.find("similarity"); v && v->number()) threshold = static_cast<float>(*v->number());
  const auto reference = signature_of(s, *ref);
  // Reached for an id the catalog does not hold as well as for a source that cannot be loaded.
  if (!reference) return std::unexpected(bad(kId, "can't read the photo"));
  std::vector<std::pair<PhotoId, float>> matches;
  std::vector<PhotoId> candidates;
  // The ids are collected first, so no source is loaded while the catalog's photos are being
  // walked.
  for (const auto& [id, photo] : s.catalog.photos()) {
    if (!photo->deleted && !photo->local) candidates.push_back(id);
  }
  for (PhotoId id : candidates) {
    const auto sig = signature_of(s, id);
    if (!sig) continue;
    const auto alike = static_cast<float>(pipeline::cull::similarity(*reference, *sig));
    if (alike >= threshold) matches.emplace_back(id, alike);
  }
  // Most alike first; equal scores keep the order in which the catalog listed them.
  std::stable_sort(matches.begin(), matches.end(), [](const auto& a, const auto& b) {
    return std::strong_order(a.second, b.second) > 0;
  });
  const json::Value* filter = p.find("filter");
  // Only an explicit false leaves the view alone; a missing or non-boolean filter still applies
  // the result. The matches replace the earlier list and are not added to it.
  if (!(filter && filter->if_bool() && !*filter->if_bool())) {
    s.filter.only.clear();
    for (const auto& m : matches) s.filter.only.push_back(m.first);
  }
  json::Array photos;
  for (const auto& [id, alike] : matches) {
    json::Object o;
    o.insert_or_assign("id", id.value);
    o.insert_or_assign("similarity", rounded(alike, 1000.0f));
    photos.emplace_back(std::move(o));
  }
  json::Object out;
  out.insert_or_assign("photos", json::Value(std::move(photos)));
  return json::Value(std::move(out));
}

}  // namespace
}  // namespace engine::cmd::cull

namespace engine::cmd::internal {

void add_cull_handlers(HandlerMap& map) {
  map.emplace("photo.analyze", cull::analyze);
  map.emplace("library.findSimilar", cull::find_similar);
}

}  // namespace engine::cmd::internal
