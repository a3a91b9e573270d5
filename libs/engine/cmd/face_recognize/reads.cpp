// The read-only recognition commands: the unnamed faces arranged by
// likeness with suggested names, and one person's faces with look-alikes.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "base/simd.hpp"
#include "catalog/text.hpp"
#include "engine/cmd/command.hpp"
#include "engine/cmd/face_models/face_models.hpp"
#include "engine/cmd/face_recognize/face_recognize.hpp"
#include "engine/session/session.hpp"
#include "faces/matching/matching.hpp"
#include "faces/runtime/embedder.hpp"

namespace engine::cmd::face_recognize {

namespace imp {

using Clock = std::chrono::steady_clock;


bool reads_is_face(const meta::Region& r) { return std::holds_alternative<meta::region::Face>(r.kind); }

// A value that is missing and one that is not an unsigned whole number look the same to the
// caller, so a badly typed parameter falls back to the caller's default instead of failing the
// command.
std::optional<std::uint64_t> reads_whole_param(const json::Value& p, std::string_view key) {
  const json::Value* v = p.find(key);
  if (v && v->if_u64()) return *v->if_u64();
  return std::nullopt;
}

json::Value reads_view_of(const Session& s, PhotoId photo, const geom::Rect& rect) {
  return rect_json(s.faces.index.view(photo, rect).value_or(rect));
}

// The settings are read again at most once per second of the session's clock, since pump asks on
// each call. duration_cast drops the fraction, so at 0.9 s the cached value still answers, and a
// changed setting can take about a second to be seen. Without a model folder the answer is false
// and the cache is left alone.
bool recognition_enabled(Session& s) {
  if (!s.face_model_dir) return false;
  auto& st = s.faces;
  if (!st.settings_read_at ||
      std::chrono::duration_cast<std::chrono::seconds>(st.now() - *st.settings_read_at).count() >= 1) {
    st.enabled = face_models::read_settings(*s.face_model_dir).enabled;
    st.settings_read_at = st.now();
  }
  return st.enabled;
}

namespace {

// best_from: the face the one-by-one rule picks from the scores `row` of
// faces [lo, hi) (a score that is not finite counts as −1, a placed face,
// whose `gone` is −∞ rather than 0, as −∞): the greatest, the earliest of
// equals. W lanes at a time from lo rounded down to W (the faces before lo
// are placed): each lane keeps its greatest value and the first face
// holding it, and the earliest face among the lanes holding the greatest
// of all is the one the rule picks.
using f4 = float __attribute__((vector_size(16)));
using i4 = std::int32_t __attribute__((vector_size(16)));
using f8 = float __attribute__((vector_size(32)));
using i8 = std::int32_t __attribute__((vector_size(32)));

// fv and iv must have the same number of lanes. With W = 4, lo = 6 and hi = 11, k starts at 4, one
// vector covers 4 to 7 (4 and 5 are placed, so their −∞ rules them out), and 8 to 10 go through
// the scalar loop. If no face in the range is free, the result is hi, which is not a valid face.
template <class fv, class iv>
[[gnu::always_inline]] inline std::size_t best_from(const float* row, const float* gone, std::size_t lo,
                                                    std::size_t hi) {
  constexpr std::size_t W = sizeof(fv) / sizeof(float);
  const float never = -std::numeric_limits<float>::infinity();
  fv top = fv{} + never;
  // hi stands for "nothing found yet": a lane that meets only placed faces keeps it, and as it is
  // greater than every real index it cannot win a tie.
  iv at = iv{} + static_cast<std::int32_t>(hi), lane{};
  for (std::size_t l = 0; l < W; ++l) lane[l] = static_cast<std::int32_t>(l);
  std::size_t k = lo / W * W;
  lane += static_cast<std::int32_t>(k);
  for (; k + W <= hi; k += W, lane += static_cast<std::int32_t>(W)) {
    fv v, g;
    std::memcpy(&v, row + k, sizeof v);
    std::memcpy(&g, gone + k, sizeof g);
    // This relies on IEEE arithmetic, where ∞ − ∞ and NaN − NaN are both NaN. Compiling with
    // options that assume finite numbers, such as -ffast-math, could fold the difference to 0 and
    // let such scores through.
    const fv finite = v - v;  // 0 where finite, NaN elsewhere
    // The −1 replaces the bad score before g is added, so a placed face with a NaN score still
    // ends at −∞ rather than becoming eligible again.
    v = (finite == 0.0f ? v : fv{} - 1.0f) + g;
    // Strictly greater, so that within a lane the earlier of two equal scores stays, and a placed
    // face at −∞ never replaces the starting value.
    const iv above = v > top;
    top = above ? v : top;
    at = above ? lane : at;
  }
  float best_score = never;
  std::size_t best = hi;
  // Lanes are not in face order once they have advanced by different amounts, so ties are settled
  // by index: 0.8 at face 9 in lane 1 and 0.8 at face 6 in lane 2 give face 6.
  for (std::size_t l = 0; l < W; ++l)
    if (top[l] > best_score || (top[l] == best_score && static_cast<std::size_t>(at[l]) < best)) {
      best_score = top[l];
      best = static_cast<std::size_t>(at[l]);
    }
  // The faces left over all come after those seen in vectors, so a plain greater-than is enough to
  // keep the earliest of equals.
  for (; k < hi; ++k) {
    const float v = (std::isfinite(row[k]) ? row[k] : -1.0f) + gone[k];
    if (v > best_score) best_score = v, best = k;
  }
  return best;
}

std::size_t best_from_base(const float* row, const float* gone, std::size_t lo, std::size_t hi) {
  return best_from<f4, i4>(row, gone, lo, hi);
}
#if defined(__x86_64__)
// The shared body is force-inlined so that it is compiled for this function's AVX2 target. Call it
// only after the processor check in chain_of; elsewhere it could stop on an illegal instruction.
// The lane count affects speed, not which face is picked.
__attribute__((target("avx2"))) std::size_t best_from_avx2(const float* row, const float* gone, std::size_t lo,
                                                           std::size_t hi) {
  return best_from<f8, i8>(row, gone, lo, hi);
}
#endif

// chain_of: the greedy chain of likeness over the faces (the first, then
// each time the most similar face not yet placed, the earliest of equals;
// a score that is not finite counts as −1), when every vector has one
// length. The scores of every pair are made at once; each step reads the
// current face's row once, over the faces from the first to the last not
// yet placed.
std::vector<std::size_t> chain_of(std::span<const std::span<const float>> vectors) {
  // There must be at least one vector: face 0 is placed without a check, and vectors[0] gives the
  // length for all the pairs. unnamed_answer tests both this and the equal lengths before calling.
  const std::size_t n = vectors.size();
  std::vector<std::size_t> chain;
  chain.reserve(n);
  chain.push_back(0);
  if (n == 1) return chain;
  const faces::matching::PairScores pairs = faces::matching::pair_scores(vectors, vectors[0].size());
  auto best_of = best_from_base;
#if defined(__x86_64__)
  if (base::simd::form() != base::simd::Form::Scalar) best_of = best_from_avx2;
#endif
  // 0 for a face not yet placed, −∞ once placed (added to its score).
  std::vector<float> gone(n, 0.0f);
  gone[0] = -std::numeric_limits<float>::infinity();
  std::size_t lo = 1, hi = n;
  while (chain.size() < n) {
    const float* row = pairs.row(chain.back()).data();
    // The row is read from memory (the scores outgrow the caches): every
    // line of it asked for at once rather than one after another.
    for (std::size_t k = lo; k < hi; k += 16) __builtin_prefetch(row + k);
    // While the chain is shorter than n, at least one free face lies in [lo, hi), and its score is
    // above −∞, so best is a real index here and not hi.
    const std::size_t best = best_of(row, gone.data(), lo, hi);
    chain.push_back(best);
    // The range shrinks only at its ends; a face placed in the middle stays inside and is ruled
    // out by its −∞. With 6 faces, placing 3 leaves lo at 1, placing 1 moves it to 2, and placing
    // 2 then moves it past 3 to 4.
    gone[best] = -std::numeric_limits<float>::infinity();
    while (lo < hi && gone[lo] != 0.0f) ++lo;
    while (hi > lo && gone[hi - 1] != 0.0f) --hi;
  }
  return chain;
}

}  // namespace

// Gathers from the session what unnamed_answer needs, which then works from this struct alone.
// Without a usable model the faces are still listed, but with no vectors, no gallery and arrange
// false.
UnnamedInput unnamed_input(Session& s, const json::Value& p) {
  UnnamedInput in;
  // A limit of 0 becomes 1 and 10000 becomes 3000; without the parameter the struct's own default
  // stands.
  if (auto l = reads_whole_param(p, "limit")) in.limit = static_cast<std::size_t>(std::clamp<std::uint64_t>(*l, 1, 3000));
  std::vector<FaceRef> list;
  // Photo, region number and rectangle are noted down instead of pointers into the library,
  // because current_with below may change the faces. Each one is looked up again after that.
  for (const auto& f : library_faces(s).unnamed()) list.push_back({f.photo, f.face->region, f.face->rect});
  std::optional<Model> model;
  if (s.face_model_dir && recognition_enabled(s))
    if (auto m = current_with(s, "faces.unnamed", false, !s.in_desktop_app)) model = std::move(*m);
  // Choosing the model may have brought the faces up to date (another one).
  const auto& library = library_faces(s);
  in.arrange = model.has_value();
  if (model) in.threshold = (*model)->manifest().thresholds.match_cosine.value_or(0.45f);
  in.faces.reserve(list.size());
  for (const FaceRef& f : list) {
    const auto* face = library.find(f.photo, f.index);
    const bool embedded = face && face->entry.vector;
    in.faces.push_back({f, embedded && model ? face->entry.vector : nullptr,
                        embedded ? faces_index::dequantise(face->entry.view) : f.rect});
  }
  if (!model) return in;
  // The named faces with a vector, photo by photo and region by region.
  for (const auto& [id, photo] : library.photos())
    for (const faces_index::LibraryFace& f : photo.faces) {
      if (!f.name || !f.entry.vector) continue;
      // A new entry is made only when the name differs from the previous face's, so a name can
      // occur more than once: Ann, Ann, Bob, Ann gives the names Ann, Bob, Ann and the gallery
      // indices 0, 0, 1, 2.
      if (in.names.empty() || in.names.back() != *f.name) in.names.push_back(*f.name);
      in.gallery.emplace_back(in.names.size() - 1, f.entry.vector);
    }
  return in;
}

json::Value unnamed_answer(const UnnamedInput& in) {
  using Face = UnnamedInput::Face;
  std::vector<const Face*> embedded, bare;
  for (const Face& f : in.faces) (f.vector ? embedded : bare).push_back(&f);
  std::vector<std::size_t> chain;
  std::unordered_map<std::pair<std::uint64_t, std::uint64_t>, std::pair<std::string, float>, PairHash> suggestions;
  if (in.arrange) {
    // Chaining grows with the square of the number of faces: 1500 faces already mean 2.25 million
    // scores. Embedded faces beyond that follow the chain in their input order.
    constexpr std::size_t kChain = 1500;
    const std::size_t n = std::min(embedded.size(), kChain);
    chain.reserve(n);
    std::vector<std::span<const float>> vectors;
    for (std::size_t i = 0; i < n; ++i) vectors.push_back(*embedded[i]->vector);
    // chain_of can score only vectors of one length. A mixture, or an empty first vector, takes
    // the slower branch below, which follows the same rule for choosing the next face.
    const bool one_length = n > 0 && !vectors[0].empty() &&
                            std::all_of(vectors.begin(), vectors.end(),
                                        [&](const auto& v) { return v.size() == vectors[0].size(); });
    if (one_length) {
      chain = chain_of(vectors);
    } else if (n > 0) {
      // The faces not yet placed, in chain-set order, scored against the
      // current face all at once (the same sums as cosine).
      std::vector<faces::matching::Reference> rest;
      std::vector<std::size_t> rest_index;
      for (std::size_t i = 1; i < n; ++i) {
        rest.push_back({{}, *embedded[i]->vector});
        rest_index.push_back(i);
      }
      chain.push_back(0);
      std::vector<float> scores;
      while (!rest.empty()) {
        const auto& cur = *embedded[chain.back()]->vector;
        faces::matching::scores(cur, rest, scores);
        std::size_t best = 0;
        float best_score = 0;
        for (std::size_t k = 0; k < rest.size(); ++k) {
          // scores[k] belongs to rest[k]. A pair of differing lengths has no meaningful score and
          // counts as −1, so such a face sinks towards the end of the chain but is still placed.
          const bool valid = !cur.empty() && rest[k].vector.size() == cur.size() && std::isfinite(scores[k]);
          const float c = valid ? scores[k] : -1.0f;
          if (k == 0 || c > best_score) {
            best = k;
            best_score = c;
          }
        }
        chain.push_back(rest_index[best]);
        // Both lists are erased at the same position and keep their order. Moving the last element
        // into the gap would be cheaper, but would break the rule that the earliest of equals
        // wins.
        rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(best));
        rest_index.erase(rest_index.begin() + static_cast<std::ptrdiff_t>(best));
      }
    }
    std::vector<faces::matching::Reference> gallery;
    gallery.reserve(in.gallery.size());
    for (const auto& [name, vector] : in.gallery) gallery.push_back({in.names[name], *vector});
    if (!gallery.empty() && in.limit > 0) {
      const faces::matching::Gallery prepared(gallery);
      std::vector<std::span<const float>> queries;
      // The chain heads the final list, which is cut at the limit, so ranking further faces would
      // be wasted. With 2000 embedded faces and a limit of 3000, the first 1500 are ranked and the
      // other 500 have a null suggestion.
      for (std::size_t k = 0; k < chain.size() && k < in.limit; ++k) queries.push_back(*embedded[chain[k]]->vector);
      const auto ranked = prepared.rank_many(queries, 2);
      for (std::size_t k = 0; k < queries.size(); ++k) {
        const FaceRef& f = embedded[chain[k]]->ref;
        if (auto sug = faces::matching::suggest(ranked[k], in.threshold, 0.06f))
          suggestions[{f.photo.value, f.index}] = {sug->name, sug->score};
      }
    }
  }
  std::vector<const Face*> list;
  if (in.arrange) {
    for (const std::size_t i : chain) list.push_back(embedded[i]);
    for (std::size_t i = chain.size(); i < embedded.size(); ++i) list.push_back(embedded[i]);
    for (const Face* f : bare) list.push_back(f);
  } else {
    for (const Face& f : in.faces) list.push_back(&f);
  }
  // The cut comes after the ordering, so it drops the tail of the arrangement, and "total" below
  // still counts all the unnamed faces.
  if (list.size() > in.limit) list.resize(in.limit);
  json::Array faces;
  for (const Face* face : list) {
    const FaceRef& f = face->ref;
    json::Value suggestion;
    if (auto it = suggestions.find({f.photo.value, f.index}); it != suggestions.end()) {
      suggestion = json::Value(json::Object{{"name", it->second.first}, {"score", static_cast<double>(it->second.second)}});
    }
    faces.push_back(json::Value(json::Object{{"photo", f.photo.value},
                                             {"index", f.index},
                                             {"rect", rect_json(f.rect)},
                                             {"view", rect_json(face->view)},
                                             {"suggestion", std::move(suggestion)}}));
  }
  return json::Value(json::Object{{"total", static_cast<std::uint64_t>(in.faces.size())},
                                  {"faces", json::Value(std::move(faces))},
                                  {"ordered", in.arrange && !chain.empty()},
                                  {"ready", in.arrange}});
}

// name must already be trimmed and in lower case, as person passes it, because each region's name
// is brought to that form before comparing. When the person has no embedded face, the result is
// ready but holds no faces.
Similar similar(Session& s, const std::string& name, std::size_t limit) {
  Similar out;
  if (!s.face_model_dir || !recognition_enabled(s)) return out;
  auto model = current_with(s, "faces.person", false);
  if (!model) return out;
  const auto& index = s.faces.index;
  out.pending = s.faces.pending.size() + s.faces.in_flight.size();
  out.ready = true;
  struct Candidate {
    PhotoId photo;
    std::uint64_t index;
    geom::Rect rect;
    faces_index::Vector vector;
    float score = 0;
  };
  std::vector<Candidate> candidates;
  std::vector<faces_index::Vector> refs;
  for (const auto& [id, photo] : s.catalog.photos()) {
    if (photo->deleted || photo->local) continue;
    for (std::size_t i = 0; i < photo->meta.regions.size(); ++i) {
      const auto& r = photo->meta.regions[i];
      if (!reads_is_face(r)) continue;
      const auto* e = index.get(id, r.rect);
      if (e == nullptr) continue;
      // One pass sorts the embedded faces into two groups: unnamed ones may be look-alikes, those
      // bearing this name are the references. Faces with another name are left out.
      if (!r.name) candidates.push_back({id, i, r.rect, e->vector});
      else if (catalog::text::lower(catalog::text::trim(*r.name)) == name) refs.push_back(e->vector);
    }
  }
  if (refs.empty()) return out;
  // Look-alikes are let in at 80% of the model's match threshold, so 0.5 gives 0.4. Without one
  // the fixed value is 0.8 × 0.45 in float arithmetic, 0.45 being the fallback used by the other
  // commands here.
  const auto t = (*model)->manifest().thresholds.match_cosine;
  const float threshold = t ? 0.8f * *t : 0.35999998f;
  std::vector<faces::matching::Reference> gallery;
  for (const auto& v : refs) gallery.push_back({"person", *v});
  std::vector<Candidate> kept;
  for (auto& c : candidates) {
    const auto ranked = faces::matching::rank(*c.vector, gallery);
    if (!ranked.empty() && ranked[0].score >= threshold) {
      c.score = ranked[0].score;
      kept.push_back(c);
    }
  }
  // Photo and region index settle equal scores, so the order, and with it what the limit cuts off,
  // does not vary between calls on the same data.
  std::stable_sort(kept.begin(), kept.end(), [](const Candidate& a, const Candidate& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.photo != b.photo) return a.photo < b.photo;
    return a.index < b.index;
  });
  if (kept.size() > limit) kept.resize(limit);
  for (const auto& c : kept) {
    out.faces.push_back(json::Value(json::Object{{"photo", c.photo.value},
                                                 {"index", c.index},
                                                 {"rect", rect_json(c.rect)},
                                                 {"view", reads_view_of(s, c.photo, c.rect)},
                                                 {"score", static_cast<double>(c.score)}}));
  }
  return out;
}

}  // namespace imp

std::expected<json::Value, EngineError> unnamed(Session& s, const json::Value& p) {
  return imp::unnamed_answer(imp::unnamed_input(s, p));
}

std::expected<json::Value, EngineError> person(Session& s, const json::Value& p) {
  constexpr std::string_view kId = "faces.person";
  const json::Value* n = p.find("name");
  const std::string_view trimmed = n && n->if_string() ? catalog::text::trim(*n->if_string()) : std::string_view();
  // A missing name, one that is not a string and one of blanks only all arrive here as an empty
  // view and are refused alike.
  if (trimmed.empty()) return std::unexpected(bad(kId, "missing `name`"));
  const std::string key = catalog::text::lower(trimmed);
  std::size_t more = 120;
  if (auto m = imp::reads_whole_param(p, "more")) more = static_cast<std::size_t>(std::min<std::uint64_t>(*m, 1000));
  std::string shown(trimmed);
  bool first = true;
  std::uint64_t total = 0;
  json::Array confirmed;
  for (const auto& [id, photo] : s.catalog.photos()) {
    if (photo->deleted || photo->local) continue;
    for (std::size_t i = 0; i < photo->meta.regions.size(); ++i) {
      const auto& r = photo->meta.regions[i];
      if (!imp::reads_is_face(r) || !r.name) continue;
      const std::string_view own = catalog::text::trim(*r.name);
      if (catalog::text::lower(own) != key) continue;
      // The answer shows the name as spelled on the first matching face, not as the caller typed
      // it: asking for "ann" can return "Ann".
      if (first) shown = std::string(own), first = false;
      ++total;
      // Counting goes on past the cap: a person with 6000 faces gets a total of 6000 and 5000
      // entries.
      if (confirmed.size() < 5000) {
        confirmed.push_back(json::Value(json::Object{
            {"photo", id.value}, {"index", i}, {"rect", rect_json(r.rect)}, {"view", imp::reads_view_of(s, id, r.rect)}}));
      }
    }
  }
  imp::Similar sim;
  // A name that no face carries skips the search, and the answer then takes its readiness and
  // pending count from the defaults of Similar.
  if (total > 0) sim = imp::similar(s, key, more);
  return json::Value(json::Object{{"name", shown},
                                  {"total", total},
                                  {"confirmed", json::Value(std::move(confirmed))},
                                  {"more", json::Value(std::move(sim.faces))},
                                  {"ready", sim.ready},
                                  {"pendingPhotos", static_cast<std::uint64_t>(sim.pending)}});
}

}  // namespace engine::cmd::face_recognize

namespace engine::cmd::face_recognize::imp {

std::expected<json::Value, EngineError> suggest(Session& s, const json::Value& p) {
  constexpr std::string_view kId = "faces.suggest";
  auto model = current_with(s, kId, true);
  if (!model) return std::unexpected(std::move(model.error()));
  (void)collect(s);
  const std::vector<PhotoId> targets = s.targets(p);
  float threshold = (*model)->manifest().thresholds.match_cosine.value_or(0.45f);
  float margin = 0.06f;
  if (const json::Value* v = p.find("threshold"); v && v->number() && std::isfinite(*v->number()))
    threshold = static_cast<float>(*v->number());
  if (const json::Value* v = p.find("margin"); v && v->number() && std::isfinite(*v->number()))
    margin = static_cast<float>(*v->number());
  std::uint64_t budget = 1500;
  if (auto b = reads_whole_param(p, "budgetMs")) budget = std::min<std::uint64_t>(*b, 600'000);
  // The clock starts before the pending photos are listed, so embed_now is given a start time that
  // includes that work.
  const auto start = Clock::now();
  const auto list = pending(s, targets, false);
  // With a budget of 0 nothing is embedded here and the whole list is reported as pending;
  // otherwise only what embed_now left over is.
  const std::vector<PhotoId> waiting =
      budget > 0 ? embed_now(s, list, *model, start, std::chrono::milliseconds(budget), true).left : list;
  const auto& index = s.faces.index;
  // Taken after embed_now, so that named faces embedded a moment ago can already serve as
  // references.
  const auto gallery = library_faces(s).gallery();
  const auto f32 = [](float v) { return json::Value(static_cast<double>(v)); };
  json::Array photos;
  for (const PhotoId id : targets) {
    const auto* photo = s.catalog.photo(id);
    if (photo == nullptr) continue;
    json::Array faces;
    for (std::size_t i = 0; i < photo->meta.regions.size(); ++i) {
      const auto& r = photo->meta.regions[i];
      if (!reads_is_face(r) || r.name) continue;
      const auto* e = index.get(id, r.rect);
      // A face without a vector is reported as pending rather than dropped, so the caller can tell
      // it from a face that was compared and matched nobody.
      if (e == nullptr) {
        faces.push_back(json::Value(json::Object{{"index", i}, {"pending", true}}));
        continue;
      }
      // One ranking serves both the suggestion and the candidate list, so a face whose suggestion
      // is null can still show up to three nearest names with their scores.
      const auto ranked = faces::matching::rank(*e->vector, gallery, 3);
      json::Value suggestion;
      if (auto sug = faces::matching::suggest(ranked, threshold, margin)) {
        json::Value runner;
        if (sug->runner_up) runner = json::Value(json::Object{{"name", *sug->runner_up}, {"score", f32(sug->runner_up_score)}});
        suggestion = json::Value(json::Object{{"name", sug->name}, {"score", f32(sug->score)}, {"runnerUp", std::move(runner)}});
      }
      json::Array candidates;
      for (std::size_t k = 0; k < ranked.size() && k < 3; ++k) {
        candidates.push_back(json::Value(json::Object{{"name", ranked[k].name},
                                                      {"score", f32(ranked[k].score)},
                                                      {"faces", static_cast<std::uint64_t>(ranked[k].face_count)}}));
      }
      faces.push_back(json::Value(json::Object{
          {"index", i}, {"suggestion", std::move(suggestion)}, {"candidates", json::Value(std::move(candidates))}}));
    }
    photos.push_back(json::Value(json::Object{{"id", id.value}, {"faces", json::Value(std::move(faces))}}));
  }
  json::Array left;
  for (const PhotoId id : waiting) left.push_back(json::Value(id.value));
  return json::Value(json::Object{{"model", index.key},
                                  {"threshold", f32(threshold)},
                                  {"margin", f32(margin)},
                                  {"galleryFaces", static_cast<std::uint64_t>(gallery.size())},
                                  {"pendingPhotos", json::Value(std::move(left))},
                                  {"photos", json::Value(std::move(photos))}});
}

}  // namespace engine::cmd::face_recognize::imp
