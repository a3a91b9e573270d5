/*
 * Keeps the Select and Candidate pair in app.state.comparePair and steps through photos in Compare
 * and Survey. The Compare commands first ask compare_pair for a valid pair, work out the new one,
 * and hand it to select_pair, which stores it and selects both photos in the session. Survey
 * stores no list of its own: survey_photos rebuilds it from the selection on each call, and
 * survey_step moves only the active photo. Commands that can't act return an error text instead of
 * changing the view.
 */
#include "ui/panels/compare/compare.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "ui/app/app.hpp"
#include "ui/menus/menus.hpp"
#include "ui/widgets/labels.hpp"

namespace ui::panels::compare {
namespace {

using state::ViewMode;

// An id can outlive its photo in the stored pair, so both a missing entry and one marked deleted
// count as unusable.
bool usable(const OmbrevalisApp& app, PhotoId id) {
  const auto* p = app.session.catalog.photo(id);
  return p && !p->deleted;
}

json::Value id_list(std::initializer_list<PhotoId> ids) {
  json::Array a;
  for (const PhotoId id : ids) a.emplace_back(id.value);
  return json::Value(std::move(a));
}

json::Value pair_json(PhotoId s, PhotoId c) {
  json::Value v = json::Value::object();
  v["select"] = json::Value(s.value);
  v["candidate"] = json::Value(c.value);
  return v;
}

std::unexpected<std::string> nothing() { return std::unexpected(std::string("nothing to compare")); }

std::optional<PhotoId> active_photo(const OmbrevalisApp& app) {
  const auto a = app.session.selection.active;
  if (a && app.session.catalog.photo(*a)) return a;
  return std::nullopt;
}

}  // namespace

// The Select is the active photo, or the first visible one when none is active. The Candidate is
// the first other selected photo, else the next visible neighbour, else the previous one: with V =
// [a, b, c] and only c selected and active, the pair is (c, b). The result is empty when no second
// photo can be found.
std::optional<std::pair<PhotoId, PhotoId>> compare_pair(OmbrevalisApp& app) {
  // A pair of two equal ids or with a deleted photo is not returned but derived again below, so
  // callers can rely on two different photos here.
  if (const auto& p = app.state.comparePair; p && p->first != p->second && usable(app, p->first) && usable(app, p->second))
    return p;
  const std::vector<PhotoId> V = app.session.visible_cloned();
  const auto active = active_photo(app);
  if (V.empty() && !active) return std::nullopt;
  const PhotoId S = active ? *active : V[0];
  for (const PhotoId id : app.session.selection.ids) {
    if (id != S) {
      app.state.comparePair = std::pair{S, id};
      return app.state.comparePair;
    }
  }
  if (V.empty()) return std::nullopt;
  // Neighbours only exist for a Select that is in the visible list. An active photo hidden by the
  // filter therefore gives no pair unless another photo is selected.
  const auto at = std::find(V.begin(), V.end(), S);
  if (at == V.end()) return std::nullopt;
  const auto k = static_cast<std::size_t>(at - V.begin());
  PhotoId C;
  if (k + 1 < V.size())
    C = V[k + 1];
  else if (k > 0)
    C = V[k - 1];
  else
    return std::nullopt;
  app.state.comparePair = std::pair{S, C};
  return app.state.comparePair;
}

// The pair is stored before the command runs and the command's result is dropped, so the pair
// stands even if the selection fails.
void select_pair(OmbrevalisApp& app, PhotoId select, PhotoId candidate, PhotoId active) {
  app.state.comparePair = std::pair{select, candidate};
  json::Value args = json::Value::object();
  args["ids"] = id_list({select, candidate});
  args["active"] = json::Value(active.value);
  (void)app.session.execute("library.select", args);
}

Outcome enter_compare(OmbrevalisApp& app) {
  // Without the reset, compare_pair would return a still usable pair from an earlier visit and
  // ignore the current selection.
  app.state.comparePair.reset();
  const auto pair = compare_pair(app);
  if (!pair) return std::unexpected(std::string("Compare needs at least two photos"));
  app.state.view = ViewMode::compare;
  // The Candidate becomes active, so commands aimed at the active photo act on it first.
  select_pair(app, pair->first, pair->second, pair->second);
  return pair_json(pair->first, pair->second);
}

// Moves the Candidate and leaves the Select in place. With V = [a, b, c, d], Select b and
// Candidate c, the list without b is [a, c, d]; step 1 gives d and step -1 gives a, passing over
// b. Steps beyond either end stop there, and a list holding only the Select gives a null value,
// not an error.
Outcome compare_step(OmbrevalisApp& app, std::int64_t step) {
  const auto pair = compare_pair(app);
  if (!pair) return nothing();
  const auto [S, C] = *pair;
  std::vector<PhotoId> L = app.session.visible_cloned();
  std::erase(L, S);
  if (L.empty()) return json::Value();
  const auto at = std::find(L.begin(), L.end(), C);
  const std::int64_t k = at == L.end() ? 0 : at - L.begin();
  const std::int64_t t = std::clamp<std::int64_t>(k + step, 0, static_cast<std::int64_t>(L.size()) - 1);
  const PhotoId next = L[static_cast<std::size_t>(t)];
  select_pair(app, S, next, next);
  json::Value v = json::Value::object();
  v["candidate"] = json::Value(next.value);
  return v;
}

// Promotes the Candidate to Select and looks for a new Candidate after it, then before it. With V
// = [a, b, c] and Candidate c nothing follows, so the backward loop finds b and the pair is (c,
// b).
Outcome make_select(OmbrevalisApp& app) {
  const auto pair = compare_pair(app);
  if (!pair) return nothing();
  const PhotoId C = pair->second;
  const std::vector<PhotoId> V = app.session.visible_cloned();
  const auto at = std::find(V.begin(), V.end(), C);
  const std::size_t k = at == V.end() ? 0 : static_cast<std::size_t>(at - V.begin());
  std::optional<PhotoId> N;
  for (std::size_t i = k + 1; i < V.size() && !N; ++i)
    if (V[i] != C) N = V[i];
  for (std::size_t i = k; i > 0 && !N; --i)
    if (V[i - 1] != C) N = V[i - 1];
  if (!N) return std::unexpected(std::string("no next photo"));
  select_pair(app, C, *N, *N);
  return pair_json(C, *N);
}

Outcome swap(OmbrevalisApp& app) {
  const auto pair = compare_pair(app);
  if (!pair) return nothing();
  const auto [S, C] = *pair;
  // The same photo stays active while the sides change, so the active mark moves to the other side
  // with it.
  select_pair(app, C, S, active_photo(app).value_or(C));
  return json::Value();
}

Outcome set_photo(OmbrevalisApp& app, PhotoId id, const std::string* side) {
  if (!usable(app, id)) return std::unexpected(i18n::fill("no photo {}", {std::to_string(id.value)}));
  const auto pair = compare_pair(app);
  if (!pair) return nothing();
  const auto [S, C] = *pair;
  bool replace_select = false;
  if (side) {
    if (*side == "select")
      replace_select = true;
    else if (*side != "candidate")
      return std::unexpected(i18n::fill("unknown side `{}` (select or candidate)", {*side}));
  } else {
    // With no side named, the side holding the active photo is replaced. An empty optional never
    // equals S, so without an active photo it is the Candidate.
    replace_select = active_photo(app) == S;
  }
  // A photo already on the other side makes the two trade places, since storing it twice would
  // give a pair that compare_pair rejects. For the pair (1, 2), setting 1 as the Candidate gives
  // (2, 1).
  std::pair<PhotoId, PhotoId> next;
  if (replace_select)
    next = id == C ? std::pair{C, S} : std::pair{id, C};
  else
    next = id == S ? std::pair{C, S} : std::pair{S, id};
  select_pair(app, next.first, next.second, id);
  return pair_json(next.first, next.second);
}

Outcome select_with_modifier(OmbrevalisApp& app, PhotoId id, bool extend) {
  if (!usable(app, id)) return std::unexpected(i18n::fill("no photo {}", {std::to_string(id.value)}));
  const auto pair = compare_pair(app);
  if (!pair) return nothing();
  const auto [S, C] = *pair;
  // The change is worked out on a copy, and the session's selection changes only through
  // library.select below.
  engine::view::Selection copy = app.session.selection;
  if (extend)
    copy.extend_to(id, app.session.visible_cloned());
  else
    copy.toggle(id);
  // Toggling can remove a photo of the pair from the copy; it is put back so that both compared
  // photos stay selected.
  for (const PhotoId p : {S, C})
    if (!copy.contains(p)) copy.ids.push_back(p);
  const auto active = active_photo(app);
  const PhotoId keep = active && copy.contains(*active) ? *active : C;
  json::Array ids;
  for (const PhotoId p : copy.ids) ids.emplace_back(p.value);
  json::Value args = json::Value::object();
  args["ids"] = json::Value(std::move(ids));
  args["active"] = json::Value(keep.value);
  auto r = app.session.execute("library.select", args);
  if (!r) return std::unexpected(r.error().message());
  return std::move(*r);
}

// Selected photos come in visible order first, then those the filter hides, so the cut to
// kSurveyLimit drops hidden ones before visible ones. With nothing selected the active photo is
// shown alone.
std::vector<PhotoId> survey_photos(OmbrevalisApp& app) {
  const auto& sel = app.session.selection;
  std::vector<PhotoId> out;
  for (const PhotoId id : app.session.visible_cloned())
    if (sel.contains(id)) out.push_back(id);
  for (const PhotoId id : sel.ids)
    if (std::find(out.begin(), out.end(), id) == out.end() && app.session.catalog.photo(id)) out.push_back(id);
  if (out.empty())
    if (const auto a = active_photo(app)) out.push_back(*a);
  if (out.size() > kSurveyLimit) out.resize(kSurveyLimit);
  return out;
}

// Writes the active photo straight into the selection rather than running library.select, so the
// selected ids, and with them the tiles, stay as they are.
Outcome survey_step(OmbrevalisApp& app, std::int64_t step) {
  const std::vector<PhotoId> P = survey_photos(app);
  if (P.empty()) return json::Value();
  const auto a = app.session.selection.active;
  const auto at = a ? std::find(P.begin(), P.end(), *a) : P.end();
  const std::int64_t k = at == P.end() ? 0 : at - P.begin();
  const std::int64_t t = std::clamp<std::int64_t>(k + step, 0, static_cast<std::int64_t>(P.size()) - 1);
  app.session.selection.active = P[static_cast<std::size_t>(t)];
  json::Value v = json::Value::object();
  v["active"] = json::Value(P[static_cast<std::size_t>(t)].value);
  return v;
}

void target_active(OmbrevalisApp& app, json::Value& args) {
  if (app.state.view != ViewMode::compare && app.state.view != ViewMode::survey) return;
  // Ids given by the caller win, and arguments that are not an object are left untouched.
  if (!args.is_object() || args.find("ids")) return;
  if (const auto a = app.session.active()) args["ids"] = id_list({*a});
}

void advance(OmbrevalisApp& app) {
  if (app.state.view == ViewMode::compare)
    (void)compare_step(app, 1);
  else if (app.state.view == ViewMode::survey)
    (void)survey_step(app, 1);
  else
    (void)app.session.execute("library.next", json::Value::object());
}

// Tries each column count from 1 to n with the rows rounded up. For 3 photos in 1000 × 600 the
// scores are 300, 450 and 333, so 2 columns win. The strict comparison keeps the smaller count on
// a tie, and n = 0 gives 1.
std::size_t survey_columns(std::size_t n, float w, float h) {
  std::size_t best = 1;
  float best_score = -1;
  for (std::size_t c = 1; c <= std::max<std::size_t>(n, 1); ++c) {
    const std::size_t r = (n + c - 1) / c;
    const float cw = w / static_cast<float>(c), ch = h / static_cast<float>(std::max<std::size_t>(r, 1));
    float score = std::min(cw, 1.5f * ch);
    if (std::isnan(1.5f * ch)) score = cw;
    if (score > best_score) {
      best_score = score;
      best = c;
    }
  }
  return best;
}

// The placeholders are named because languages put the two numbers in different orders.
std::string survey_note(std::size_t shown, std::size_t selected) {
  return menus::fill(i18n::tr("Showing {shown} of {selected}"), {},
                     {{"shown", std::to_string(shown)}, {"selected", std::to_string(selected)}});
}

}  // namespace ui::panels::compare
