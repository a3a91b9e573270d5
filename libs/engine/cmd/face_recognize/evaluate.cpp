// faces.evaluate: leave-one-out over the named faces, to show how well the
// chosen model recognises the user's people and which threshold to trust.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <unordered_set>

#include "catalog/text.hpp"
#include "engine/cmd/face_recognize/face_recognize.hpp"
#include "engine/session/session.hpp"
#include "faces/matching/matching.hpp"

namespace engine::cmd::face_recognize::imp {

namespace {

// field: a signed decimal of one fixed byte range ("+5", "-999" allowed).
std::optional<std::int64_t> field(std::string_view t) {
  // A lone sign is refused as well: "+" is empty once the sign is taken off. The ranges passed in
  // hold at most four characters, so v cannot overflow.
  if (t.empty()) return std::nullopt;
  bool negative = false;
  if (t[0] == '+' || t[0] == '-') {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (const char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return negative ? -v : v;
}

// True for the second and later bytes of a multi-byte UTF-8 character (10xxxxxx).
bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Rounded to three decimals, so 2 of 3 gives 0.667; null rather than 0 when there is nothing to
// divide by.
json::Value ratio(std::uint64_t a, std::uint64_t b) {
  if (b == 0) return json::Value();
  return json::Value(std::round(static_cast<double>(a) / static_cast<double>(b) * 1000.0) / 1000.0);
}

}  // namespace

std::optional<std::int64_t> capture_secs(std::string_view t) {
  if (t.size() < 19) return std::nullopt;
  // These are the edges of the six number fields. A continuation byte at one of them means a cut
  // through the middle of a character, so the text is refused. The separators themselves are not
  // compared, and whatever follows the seconds is ignored.
  for (const std::size_t b : {4, 5, 7, 8, 10, 11, 13, 14, 16, 17})
    if (continuation(static_cast<unsigned char>(t[b]))) return std::nullopt;
  if (t.size() > 19 && continuation(static_cast<unsigned char>(t[19]))) return std::nullopt;
  const auto y = field(t.substr(0, 4)), mo = field(t.substr(5, 2)), d = field(t.substr(8, 2));
  const auto h = field(t.substr(11, 2)), mi = field(t.substr(14, 2)), s = field(t.substr(17, 2));
  if (!y || !mo || !d || !h || !mi || !s) return std::nullopt;
  // Only month and day are range-checked; a day past the end of a short month counts on into the
  // next one.
  if (*mo < 1 || *mo > 12 || *d < 1 || *d > 31) return std::nullopt;
  // Days from the civil date (proleptic Gregorian, years from March).
  const std::int64_t yy = *y - (*mo <= 2 ? 1 : 0);
  // Division truncates toward zero, so negative years are shifted first to round down: year -1
  // gives era -1 and yoe 399, keeping yoe within 0..399.
  const std::int64_t era = (yy >= 0 ? yy : yy - 399) / 400;
  const std::int64_t yoe = yy - era * 400;
  // Counting from March puts the leap day last in the year: 1 March gives 0, 1 January gives 306.
  const std::int64_t doy = (153 * (*mo + (*mo > 2 ? -3 : 9)) + 2) / 5 + *d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Check with 1970-01-01: yy 1969, era 4, yoe 369, doy 306, doe 135080; 584388 + 135080 - 719468
  // = 0.
  const std::int64_t days = era * 146097 + doe - 719468;
  return days * 86400 + *h * 3600 + *mi * 60 + *s;
}

std::expected<json::Value, EngineError> evaluate(Session& s, const json::Value& p) {
  // Waits until the model is loaded, since the index must be set to this model's key before
  // vectors are read from it.
  auto model = current_with(s, "faces.evaluate", true);
  if (!model) return std::unexpected(std::move(model.error()));
  (void)collect(s);
  std::int64_t burst = 5;
  if (const json::Value* v = p.find("burstSecs")) {
    // Capped at seven days. A negative number becomes 0, which still leaves out photos taken in
    // the same second; other kinds of value keep the default.
    if (v->if_u64() && *v->if_u64() <= static_cast<std::uint64_t>(INT64_MAX)) burst = static_cast<std::int64_t>(std::min<std::uint64_t>(*v->if_u64(), 604800));
    else if (v->if_i64()) burst = 0;
  }
  float margin = 0.06f;
  if (const json::Value* v = p.find("margin"); v && v->number() && std::isfinite(*v->number())) margin = static_cast<float>(*v->number());
  std::vector<float> thresholds;
  if (const json::Value* v = p.find("thresholds"); v && v->if_array()) {
    for (const auto& t : *v->if_array())
      if (t.number() && std::isfinite(*t.number()) && thresholds.size() < 64) thresholds.push_back(static_cast<float>(*t.number()));
  }
  // Without a usable threshold the sweep runs from 0.20 to 0.80 in steps of 0.05, 13 values.
  if (thresholds.empty())
    for (int i = 4; i <= 16; ++i) thresholds.push_back(static_cast<float>(i) * 0.05f);
  std::uint64_t budget = 0;
  if (const json::Value* v = p.find("budgetMs"); v && v->if_u64()) budget = std::min<std::uint64_t>(*v->if_u64(), 3'600'000);
  // The clock starts before the photos are gathered, so that time counts against the budget too.
  const auto start = std::chrono::steady_clock::now();
  std::optional<std::unordered_set<std::uint64_t>> scope;
  if (const json::Value* v = p.find("scope"); v && v->if_string() && *v->if_string() == "visible") {
    scope.emplace();
    for (const PhotoId id : s.visible()) scope->insert(id.value);
  }
  std::vector<PhotoId> list;
  for (const PhotoId id : pending(s, {}, false))
    if (!scope || scope->contains(id.value)) list.push_back(id);
  // With the default budget of 0 nothing is embedded here, and each listed photo is counted as
  // left.
  const std::size_t left = embed_now(s, list, *model, start, std::chrono::milliseconds(budget), false).left.size();
  struct Named {
    std::optional<std::int64_t> capture;
    std::string name;
    faces_index::Vector vector;
    std::uint64_t photo;
  };
  std::vector<Named> named;
  for (const auto& [id, photo] : s.catalog.photos()) {
    if (photo->deleted || photo->local || (scope && !scope->contains(id.value))) continue;
    for (const auto& r : photo->meta.regions) {
      if (!std::holds_alternative<meta::region::Face>(r.kind) || !r.name) continue;
      // A named face without an index entry is passed over, so it is neither a query nor a
      // reference.
      if (const auto* e = s.faces.index.get(id, r.rect)) {
        named.push_back({photo->captured ? capture_secs(*photo->captured) : std::nullopt, *r.name, e->vector, id.value});
      }
    }
  }
  std::vector<std::uint64_t> suggested(thresholds.size(), 0), correct(thresholds.size(), 0);
  std::uint64_t queries = 0, unmatchable = 0, top1 = 0;
  // Each named face is the query once, against a gallery built anew for it; the work grows with
  // the square of the number of named faces.
  for (const Named& q : named) {
    std::vector<faces::matching::Reference> gallery;
    bool matchable = false;
    for (const Named& g : named) {
      if (g.photo == q.photo) continue;
      // Shots of one burst are nearly the same picture and would flatter the result. With burst 5,
      // a face taken 5 seconds away is left out and one 6 seconds away stays; without both capture
      // times it stays.
      if (q.capture && g.capture && std::llabs(*q.capture - *g.capture) <= burst) continue;
      gallery.push_back({g.name, *g.vector});
      matchable = matchable || catalog::text::ascii_iequal(g.name, q.name);
    }
    // No reference left bears this name, so no ranking could be right; counted apart to keep it
    // out of top1 and recall.
    if (!matchable) {
      ++unmatchable;
      continue;
    }
    ++queries;
    const auto ranked = faces::matching::rank(*q.vector, gallery);
    if (!ranked.empty() && catalog::text::ascii_iequal(ranked[0].name, q.name)) ++top1;
    // The ranking does not depend on the threshold, so one ranking serves the whole sweep.
    for (std::size_t t = 0; t < thresholds.size(); ++t) {
      if (auto sug = faces::matching::suggest(ranked, thresholds[t], margin)) {
        ++suggested[t];
        if (catalog::text::ascii_iequal(sug->name, q.name)) ++correct[t];
      }
    }
  }
  json::Array sweep;
  for (std::size_t t = 0; t < thresholds.size(); ++t) {
    // With 10 queries, 8 suggestions and 6 of them correct, precision is 0.75 and recall 0.6.
    // Precision is null at a threshold that suggested nobody.
    sweep.push_back(json::Value(json::Object{{"threshold", static_cast<double>(thresholds[t])},
                                             {"suggested", suggested[t]},
                                             {"correct", correct[t]},
                                             {"precision", ratio(correct[t], suggested[t])},
                                             {"recall", ratio(correct[t], queries)}}));
  }
  // namedFaces equals queries plus unmatchable.
  return json::Value(json::Object{{"model", s.faces.index.key},
                                  {"namedFaces", static_cast<std::uint64_t>(named.size())},
                                  {"queries", queries},
                                  {"unmatchable", unmatchable},
                                  {"pendingPhotos", static_cast<std::uint64_t>(left)},
                                  {"top1", ratio(top1, queries)},
                                  {"margin", static_cast<double>(margin)},
                                  {"burstSecs", burst},
                                  {"sweep", json::Value(std::move(sweep))}});
}

}  // namespace engine::cmd::face_recognize::imp
