// A first part of the library family: the filter, selection and
// navigation commands, and setting ratings, flags and colour labels.

#include <cmath>
#include <limits>

#include "catalog/json_forms.hpp"
#include "develop/presets.hpp"
#include "engine/cmd/handlers.hpp"
#include "engine/session.hpp"

namespace engine::cmd::internal {
namespace {

using R = std::expected<json::Value, EngineError>;
using catalog::Op;
namespace ops = catalog::ops;

json::Value object1(std::string_view key, json::Value value) {
  json::Object o;
  o.insert_or_assign(std::string(key), std::move(value));
  return json::Value(std::move(o));
}

json::Value count(Session& s) { return object1("count", static_cast<std::uint64_t>(s.visible().size())); }

bool blank(std::string_view t) {
  return std::all_of(t.begin(), t.end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

// ---- filter

R filter(Session& s, const json::Value& params) {
  constexpr std::string_view id = "library.filter";
  json::Value merged = json::to_value(s.filter);
  ::develop::presets::deep_merge(merged, params);
  auto read = json::from_value<catalog::query::Filter>(merged);
  if (!read) return std::unexpected(bad(id, read.error().message()));
  auto f = std::move(*read);
  if (f.library_folder) {
    if (blank(*f.library_folder)) {
      f.library_folder.reset();
    } else if (s.source.kind == view::LibrarySource::Kind::LibraryFolder) {
      return std::unexpected(bad(id, "a folder is already shown (library.source): show another source first"));
    }
  }
  if (f.rule_set) {
    f.rule_set->upgrade();
    const auto* given = params.find("ruleSet");
    if (given && !given->is_null()) {
      auto problems = f.rule_set->check(s.catalog);
      if (!problems.empty()) {
        std::string text;
        for (std::size_t i = 0; i < problems.size(); ++i) {
          if (i) text += "; ";
          text += problems[i].display();
        }
        return std::unexpected(bad(id, text));
      }
    }
  }
  s.filter = std::move(f);
  return count(s);
}

R clear_filter(Session& s, const json::Value&) {
  s.filter = catalog::query::Filter{};
  return count(s);
}

// ---- selection and navigation

R select(Session& s, const json::Value& params) {
  constexpr std::string_view id = "library.select";
  std::vector<PhotoId> ids;
  if (const auto* v = params.find("ids"); v && v->is_array()) {
    for (const auto& e : v->as_array()) {
      if (const auto* u = e.if_u64()) ids.push_back(PhotoId{*u});
    }
  }
  std::optional<PhotoId> active;
  if (const auto* v = params.find("active"); v && v->if_u64()) active = PhotoId{*v->if_u64()};
  std::string mode = str_param(params, "mode").value_or("replace");
  for (auto p : ids) {
    if (!s.catalog.photo(p)) return std::unexpected(bad(id, "no such photo " + std::to_string(p.value)));
  }
  if (active && !s.catalog.photo(*active)) {
    return std::unexpected(bad(id, "no such photo " + std::to_string(active->value)));
  }
  if (auto r = s.end_interaction(); !r) return std::unexpected(std::move(r.error()));
  if (mode == "replace") {
    s.selection.ids = ids;
    s.selection.active = active ? active : ids.empty() ? std::nullopt : std::optional(ids.front());
  } else if (mode == "add") {
    for (auto p : ids) {
      if (!s.selection.contains(p)) s.selection.ids.push_back(p);
      s.selection.active = p;
    }
  } else if (mode == "toggle") {
    for (auto p : ids) s.selection.toggle(p);
  } else if (mode == "range") {
    if (!ids.empty()) s.selection.extend_to(ids.front(), s.visible_cloned());
  } else {
    return std::unexpected(bad(id, "unknown mode `" + mode + "`"));
  }
  s.selected_mask.reset();
  s.selected_spot.reset();
  return object1("selected", static_cast<std::uint64_t>(s.selection.ids.size()));
}

R select_all(Session& s, const json::Value&) {
  const auto& list = s.visible();
  s.selection.ids = list;
  bool keep = s.selection.active && std::find(list.begin(), list.end(), *s.selection.active) != list.end();
  if (!keep) s.selection.active = list.empty() ? std::nullopt : std::optional(list.front());
  return object1("selected", static_cast<std::uint64_t>(s.selection.ids.size()));
}

R select_none(Session& s, const json::Value&) {
  s.selection.ids.clear();
  if (s.selection.active) s.selection.ids.push_back(*s.selection.active);
  return json::Value();
}

// step moves the active photo `n` places through the visible list.
R step(Session& s, std::int64_t n) {
  auto list = s.visible_cloned();
  if (list.empty()) return json::Value();
  std::size_t target = 0;
  if (s.selection.active) {
    auto it = std::find(list.begin(), list.end(), *s.selection.active);
    if (it != list.end()) {
      auto i = static_cast<std::int64_t>(it - list.begin());
      auto last = static_cast<std::int64_t>(list.size()) - 1;
      target = static_cast<std::size_t>(std::clamp(i + n, std::int64_t{0}, last));
    }
  }
  if (auto r = s.end_interaction(); !r) return std::unexpected(std::move(r.error()));
  s.selection = view::Selection::single(list[target]);
  s.selected_mask.reset();
  s.selected_spot.reset();
  return object1("active", list[target].value);
}

R next(Session& s, const json::Value&) { return step(s, 1); }
R previous(Session& s, const json::Value&) { return step(s, -1); }

// ---- marks

void advance(Session& s, const json::Value& params) {
  const auto* a = params.find("advance");
  if (a && a->if_bool() && *a->if_bool()) (void)step(s, 1);
}

R commit_marks(Session& s, std::string_view label, std::vector<Op> list) {
  auto n = static_cast<std::uint64_t>(list.size());
  if (!list.empty()) {
    ops::Batch batch;
    batch.ops = std::move(list);
    if (auto r = s.commit(label, Op(std::move(batch))); !r) return std::unexpected(std::move(r.error()));
  }
  return object1("changed", n);
}

R rate(Session& s, const json::Value& params) {
  constexpr std::string_view id = "photo.rate";
  auto value = f64_req(params, "rating", id);
  if (!value) return std::unexpected(std::move(value.error()));
  double t = std::trunc(*value);
  if (!(t >= 0.0 && t <= 5.0)) return std::unexpected(bad(id, "rating must be 0..5"));
  auto rating = static_cast<std::uint8_t>(t);
  std::vector<Op> list;
  for (auto p : s.targets(params)) list.emplace_back(ops::SetRating{p, rating});
  auto r = commit_marks(s, "Set Rating", std::move(list));
  if (r) advance(s, params);
  return r;
}

R set_flag_to(Session& s, const json::Value& params, catalog::model::Flag flag, std::string_view label) {
  std::vector<Op> list;
  for (auto p : s.targets(params)) list.emplace_back(ops::SetFlag{p, flag});
  return commit_marks(s, label, std::move(list));
}

R flag(Session& s, const json::Value& params) {
  auto text = str_param(params, "flag");
  auto f = text ? catalog::model::parse_flag(*text) : std::nullopt;
  if (!f) return std::unexpected(bad("photo.flag", "flag must be pick|reject|none"));
  auto r = set_flag_to(s, params, *f, "Set Flag");
  if (r) advance(s, params);
  return r;
}

R pick(Session& s, const json::Value& p) { return set_flag_to(s, p, catalog::model::Flag::Pick, "Flag as Pick"); }
R reject(Session& s, const json::Value& p) { return set_flag_to(s, p, catalog::model::Flag::Reject, "Flag as Reject"); }
R unflag(Session& s, const json::Value& p) { return set_flag_to(s, p, catalog::model::Flag::None, "Unflag"); }

R label(Session& s, const json::Value& params) {
  std::optional<catalog::model::ColorLabel> value;
  auto text = str_param(params, "label");
  if (text && *text != "none") {
    value = catalog::model::parse_label(*text);
    if (!value) return std::unexpected(bad("photo.label", "unknown label"));
  }
  std::vector<Op> list;
  for (auto p : s.targets(params)) list.emplace_back(ops::SetLabel{p, value});
  return commit_marks(s, "Set Color Label", std::move(list));
}

}  // namespace

void add_view_handlers(HandlerMap& map) {
  map.emplace("library.filter", filter);
  map.emplace("library.clearFilter", clear_filter);
  map.emplace("library.select", select);
  map.emplace("library.selectAll", select_all);
  map.emplace("library.selectNone", select_none);
  map.emplace("library.next", next);
  map.emplace("library.previous", previous);
}

void add_mark_handlers(HandlerMap& map) {
  map.emplace("photo.rate", rate);
  map.emplace("photo.flag", flag);
  map.emplace("photo.pick", pick);
  map.emplace("photo.reject", reject);
  map.emplace("photo.unflag", unflag);
  map.emplace("photo.label", label);
}

}  // namespace engine::cmd::internal
