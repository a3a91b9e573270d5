#include "engine/cmd/metadata/photo_meta.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <unordered_set>

#include "catalog/keywords.hpp"
#include "catalog/limits.hpp"
#include "catalog/text.hpp"
#include "engine/cmd/command.hpp"
#include "engine/cmd/handlers.hpp"
#include "engine/cmd/metadata/metadata.hpp"
#include "engine/session/session.hpp"

namespace engine::cmd::library {
namespace {

namespace ops = catalog::ops;
constexpr std::string_view kId = "photo.setMeta";

// The range from tab to carriage return takes in line feed, vertical tab and form feed. Unlike
// std::isspace it ignores the locale and is defined for negative char values.
bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// read_part: one coordinate; negative when it holds `negative` (after
// upper-casing) or starts with "-"; one to three numbers (degrees,
// minutes, seconds) separated by anything but digits and points.
std::optional<double> read_part(std::string_view part, char negative) {
  bool minus = false;
  for (char c : part) {
    // Adding `'a' - 'A'` gives the lower-case letter, so `S` also matches `s`. The letter may
    // stand anywhere in the part.
    if (c == negative || c == negative + ('a' - 'A')) minus = true;
  }
  if (!minus) {
    // Only a minus before everything else but spaces is a sign. Further in, a hyphen merely
    // separates numbers: `51-30-0` reads as 51.5.
    auto first = std::find_if_not(part.begin(), part.end(), ascii_space);
    minus = first != part.end() && *first == '-';
  }
  double parts[3] = {0, 0, 0};
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < part.size()) {
    auto digit_or_point = [](char c) { return (c >= '0' && c <= '9') || c == '.'; };
    // Anything else is skipped byte by byte, so a degree sign of several UTF-8 bytes needs no
    // special handling.
    if (!digit_or_point(part[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < part.size() && digit_or_point(part[j])) ++j;
    // A fourth number makes the part unreadable instead of being dropped.
    if (count == 3) return std::nullopt;
    double v = 0;
    auto [end, ec] = std::from_chars(part.data() + i, part.data() + j, v);
    // The whole run has to be one number. For `1.2.3` from_chars stops after `1.2`, `end` falls
    // short of the run, and the part is refused.
    if (ec != std::errc() || end != part.data() + j || !std::isfinite(v)) return std::nullopt;
    parts[count++] = v;
    i = j;
  }
  if (count == 0) return std::nullopt;
  // `33 51 54 S` gives 33 + 0.85 + 0.015 = 33.865, returned as -33.865. The sign is applied to the
  // sum, so minutes and seconds count in the same direction as the degrees.
  const double value = parts[0] + parts[1] / 60.0 + parts[2] / 3600.0;
  return minus ? -value : value;
}

// Gps: absent (leave alone), clear, or set.
struct GpsChange {
  // Tells "not mentioned" from "clear": with `given` true and no value, set_meta empties the
  // position; with `given` false it leaves the position as it is.
  bool given = false;
  std::optional<std::pair<double, double>> value;
};

std::expected<GpsChange, EngineError> read_gps(const json::Value& params) {
  const json::Value* g = params.find("gps");
  if (!g) return GpsChange{};
  if (g->is_null()) return GpsChange{true, std::nullopt};
  if (const std::string* text = g->if_string()) {
    // Blank text clears the position just as null does, so an emptied input is not reported as
    // unreadable.
    if (catalog::text::trim(*text).empty()) return GpsChange{true, std::nullopt};
    auto c = parse_coordinates(*text);
    if (!c) return std::unexpected(bad(kId, "can't read `" + *text + "` as coordinates (e.g. 51.5072, -0.1276)"));
    return GpsChange{true, c};
  }
  if (const auto* list = g->if_array(); list && list->size() == 2) {
    auto lat = (*list)[0].number();
    auto lon = (*list)[1].number();
    // Written as a negated `<=` so that NaN, for which every comparison is false, is refused too.
    // The limits themselves, 90 and 180, are allowed.
    if (!lat || !lon || !(std::fabs(*lat) <= 90.0) || !(std::fabs(*lon) <= 180.0)) {
      return std::unexpected(bad(kId, "gps is [latitude, longitude] in degrees"));
    }
    return GpsChange{true, std::pair{*lat, *lon}};
  }
  return std::unexpected(bad(kId, R"(gps is "lat, lon", [lat, lon] or null)"));
}

// names_a_field, check_meta_params and set_meta all loop over these tables, so a row added here is
// recognised, checked and stored. copy_metadata has its own list of keys and would need the field
// as well.
constexpr std::pair<std::string_view, std::string catalog::model::Meta::*> kTexts[] = {
    {"title", &catalog::model::Meta::title},
    {"copyright", &catalog::model::Meta::copyright},
    {"copyrightUrl", &catalog::model::Meta::copyright_url},
    {"creator", &catalog::model::Meta::creator},
    {"location", &catalog::model::Meta::location},
    {"city", &catalog::model::Meta::city},
    {"state", &catalog::model::Meta::state},
    {"country", &catalog::model::Meta::country},
};
// The long texts, each made once and shared by every photo it goes to.
constexpr std::pair<std::string_view, catalog::model::SharedText catalog::model::Meta::*> kLongTexts[] = {
    {"caption", &catalog::model::Meta::caption},
    {"altText", &catalog::model::Meta::alt_text},
    {"extendedDescription", &catalog::model::Meta::extended_description},
    {"usageTerms", &catalog::model::Meta::usage_terms},
};

// cleaned: the cleaned keywords given (blank ones and repeats left out)
// with their lower-case forms, made once for all photos.
std::vector<std::pair<std::string, std::string>> cleaned(const std::vector<std::string>& given,
                                                         std::unordered_set<std::string>& seen) {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(given.size());
  for (const auto& g : given) {
    std::string c = catalog::keywords::clean(g);
    if (c.empty()) continue;
    std::string l = catalog::text::lower(c);
    // `seen` belongs to the caller and lasts across calls, so a keyword from an earlier list is
    // also skipped in a later one. The first spelling wins: of `Sea` and `sea`, `Sea` stays.
    if (!seen.insert(l).second) continue;
    out.emplace_back(std::move(c), std::move(l));
  }
  return out;
}

// add_keywords: the keywords (cleaned, no two alike) a photo does not hold
// yet, after those it holds: one look each in a set of what it held.
void add_keywords(std::vector<std::string>& list, const std::vector<std::pair<std::string, std::string>>& adding) {
  if (adding.empty()) return;
  // Holds only what the photo had before. Words added in the loop need not go in, because `adding`
  // already has no two alike.
  std::unordered_set<std::string> had;
  had.reserve(list.size());
  for (const auto& k : list) had.insert(catalog::text::lower(k));
  list.reserve(list.size() + adding.size());
  for (const auto& [c, l] : adding) {
    // Existing keywords keep their place and spelling; a photo with `Sea` is not given `sea`. The
    // empty test just saves lookups, as after a replacing list has cleared the old one.
    if (had.empty() || !had.contains(l)) list.push_back(c);
  }
}

// names_a_field: the request gives at least one field to set.
bool names_a_field(const json::Value& params) {
  // Looks for the key alone, not its value, so a field given as null still counts as named.
  for (const auto& [key, field] : kTexts) {
    if (params.find(key)) return true;
  }
  for (const auto& [key, field] : kLongTexts) {
    if (params.find(key)) return true;
  }
  for (std::string_view key : {"copyrightStatus", "gps", "keywords", "addKeywords", "removeKeywords"}) {
    if (params.find(key)) return true;
  }
  return false;
}

std::vector<std::string> strings_of(const json::Value* v) {
  std::vector<std::string> out;
  if (v && v->is_array()) {
    for (const auto& e : v->as_array()) {
      if (const auto* t = e.if_string()) out.push_back(*t);
    }
  }
  return out;
}

}  // namespace

std::optional<std::pair<double, double>> parse_coordinates(std::string_view text) {
  std::string_view t = catalog::text::trim(text);
  std::string_view lat, lon;
  // The comma is tried first, as the clearest separator, and a space last, since degrees, minutes
  // and seconds may have spaces between them.
  if (auto comma = t.find(','); comma != std::string_view::npos) {
    lat = t.substr(0, comma);
    lon = t.substr(comma + 1);
  } else if (auto ns = t.find_first_of("NSns"); ns != std::string_view::npos) {
    // The letter stays with the latitude so that read_part can see an `S`. `33 51 54 S 151 12 36
    // E` splits after the `S`, not at the first space.
    lat = t.substr(0, ns + 1);
    lon = t.substr(ns + 1);
  } else if (auto space = std::find_if(t.begin(), t.end(), ascii_space); space != t.end()) {
    const auto at = static_cast<std::size_t>(space - t.begin());
    lat = t.substr(0, at);
    lon = t.substr(at + 1);
  } else {
    return std::nullopt;
  }
  auto la = read_part(catalog::text::trim(lat), 'S');
  auto lo = read_part(catalog::text::trim(lon), 'W');
  // The range is checked on the finished value, after minutes and seconds have been added: `90 30`
  // as a latitude is 90.5 and is refused.
  if (!la || !lo || !(std::fabs(*la) <= 90.0) || !(std::fabs(*lo) <= 180.0)) return std::nullopt;
  return std::pair{*la, *lo};
}

// check_meta_params: the photos named are the library's and every field
// given has its type; nothing is changed for a request that names a field
// with a value of another type.
std::expected<void, EngineError> check_meta_params(const Session& s, const json::Value& params) {
  // Targets come first, so a request with both a bad target and a bad field reports the target.
  if (auto ok = check_targets(s, params, kId); !ok) return ok;
  for (const auto& [key, field] : kTexts) {
    if (auto t = text_opt(params, key, kId); !t) return std::unexpected(std::move(t.error()));
  }
  for (const auto& [key, field] : kLongTexts) {
    if (auto t = text_opt(params, key, kId); !t) return std::unexpected(std::move(t.error()));
  }
  if (auto t = text_opt(params, "copyrightStatus", kId); !t) return std::unexpected(std::move(t.error()));
  for (std::string_view key : {"keywords", "addKeywords", "removeKeywords"}) {
    const json::Value* v = params.find(key);
    // A null list passes as if it had not been given; set_meta then neither clears nor adds
    // anything for it.
    if (!v || v->is_null()) continue;
    if (!v->is_array() || !std::all_of(v->as_array().begin(), v->as_array().end(),
                                        [](const json::Value& e) { return e.is_string(); }))
      return std::unexpected(bad(kId, "`" + std::string(key) + "` must be a list of keywords"));
  }
  return {};
}

std::expected<json::Value, EngineError> set_meta(Session& s, const json::Value& params) {
  if (auto ok = check_meta_params(s, params); !ok) return std::unexpected(std::move(ok.error()));
  if (!names_a_field(params)) {
    return std::unexpected(bad(kId, "nothing to change: no field given (such as `title`, `caption` or `addKeywords`)"));
  }
  const auto targets = s.targets(params);
  // Read once, before the loop, so unreadable coordinates end the request before any photo's copy
  // is made.
  auto gps = read_gps(params);
  if (!gps) return std::unexpected(std::move(gps.error()));
  std::optional<catalog::model::CopyrightStatus> status;
  if (const json::Value* v = params.find("copyrightStatus"); v && v->is_string()) {
    status = catalog::model::parse_copyright_status(v->as_string());
    if (!status) {
      return std::unexpected(
          bad(kId, "copyrightStatus `" + v->as_string() + "`: unknown, copyrighted or publicDomain"));
    }
  }
  std::vector<std::pair<catalog::model::SharedText catalog::model::Meta::*, catalog::model::SharedText>> long_texts;
  for (const auto& [key, field] : kLongTexts) {
    if (const json::Value* v = params.find(key); v && v->is_string()) long_texts.emplace_back(field, v->as_string());
  }
  // Kept as a pointer because an empty array and no array differ: `[]` clears a photo's keywords,
  // null leaves them.
  const json::Value* replace = params.find("keywords");
  const auto add = strings_of(params.find("addKeywords"));
  const auto remove = strings_of(params.find("removeKeywords"));
  // What a request adds, in order (a replacing list first), no two alike.
  std::unordered_set<std::string> given;
  auto adding = cleaned(strings_of(replace), given);
  // Sharing `given` with the line above keeps a keyword found in both lists from being added
  // twice.
  for (auto& a : cleaned(add, given)) adding.push_back(std::move(a));
  std::unordered_set<std::string> removed;
  // Cleaned and lower-cased in the same way as the photo's own keywords below, so case does not
  // matter for removal.
  for (const auto& k : remove) removed.insert(catalog::text::lower(catalog::keywords::clean(k)));

  ops::Batch batch;
  for (PhotoId id : targets) {
    const auto* p = s.catalog.photo(id);
    if (!p) continue;
    catalog::model::Meta m = p->meta;
    if (gps->given) m.gps = gps->value;
    if (status) m.copyright_status = *status;
    for (const auto& [key, field] : kTexts) {
      if (const json::Value* v = params.find(key); v && v->is_string()) m.*field = v->as_string();
    }
    for (const auto& [field, text] : long_texts) m.*field = text;
    if (replace && replace->is_array()) m.keywords.clear();
    add_keywords(m.keywords, adding);
    // Removal runs last and wins over adding: `keywords` [`a`, `b`] with `removeKeywords` [`A`]
    // leaves only `b`. It also makes room before the limit is checked.
    if (!removed.empty()) {
      std::erase_if(m.keywords, [&](const std::string& have) {
        return removed.contains(catalog::text::lower(catalog::keywords::clean(have)));
      });
    }
    // A list within its own bound can still take a photo past the most
    // keywords one keeps.
    if (auto past = catalog::limits::keywords_past_limit("addKeywords", id.value, p->meta.keywords.size(),
                                                          m.keywords.size())) {
      // One photo past the limit refuses the request for all of them, since nothing has been
      // committed yet.
      return std::unexpected(bad(kId, *past));
    }
    batch.ops.emplace_back(ops::SetMeta{id, std::move(m)});
  }
  // Taken before the batch is moved away. It counts the photos written, including those whose
  // values were already the same.
  const std::size_t changed = batch.ops.size();
  if (auto c = s.commit("Edit Info", catalog::Op(std::move(batch))); !c) return std::unexpected(std::move(c.error()));
  std::vector<std::string> noted = add;
  // For the recent list the added keywords come before the replacing ones, and the removed ones
  // are not noted.
  for (auto& k : strings_of(replace)) noted.push_back(std::move(k));
  if (changed > 0 && !noted.empty()) keywords::note_recent(s, noted);
  json::Object o;
  o.insert_or_assign("changed", changed);
  return json::Value(std::move(o));
}

}  // namespace engine::cmd::library

namespace engine::cmd::keywords {

void note_recent(Session& s, const std::vector<std::string>& names) {
  // The names given first, in their order, then the earlier ones they do
  // not repeat; only as many as are kept are looked at.
  std::vector<std::string> recent;
  // Holds lower-case forms, so a keyword used again moves to the front in its new spelling:
  // [`Sea`, `Sky`] with `sky` given becomes [`sky`, `Sea`].
  std::unordered_set<std::string> seen;
  auto take = [&](std::string c) {
    if (c.empty() || recent.size() >= kMaxRecent) return;
    if (seen.insert(catalog::text::lower(c)).second) recent.push_back(std::move(c));
  };
  for (const auto& n : names) {
    if (recent.size() >= kMaxRecent) break;
    take(catalog::keywords::clean(n));
  }
  // Moving the strings out is fine because the whole list is replaced right after. Once the list
  // is full, the remaining older entries are dropped.
  for (auto& k : s.recent_keywords) take(std::move(k));
  // The new list holds for this session even if saving the preferences fails; that result is
  // ignored, so the edit still counts as done.
  s.recent_keywords = std::move(recent);
  (void)s.save_prefs();
}

}  // namespace engine::cmd::keywords

namespace engine::cmd::internal {

// paste_metadata reaches set_meta through this id as well, so it must stay the same as the one
// used there.
void add_photo_meta_handler(HandlerMap& map) { map.emplace("photo.setMeta", library::set_meta); }

}  // namespace engine::cmd::internal
