/*
 * Walks smart-album rule trees, reads rule values as numbers or album ids, and guards albums that
 * test one another. RuleSet::matches and Rule::matches call each other down the nested groups
 * until a field rule goes to match_field. smart_album_holds_impl shares two per-thread stores with
 * the calls nested inside it, the albums in progress and the answers so far; both are empty again
 * when the outermost question ends.
 */
#include "catalog/rules.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <unordered_map>

#include "catalog/catalog.hpp"
#include "catalog/json_forms.hpp"
#include "catalog/rule_eval.hpp"
#include "catalog/text.hpp"

namespace catalog::rules {

// ---- model

bool RuleSet::operator==(const RuleSet& other) const { return match == other.match && rules == other.rules; }

// For album rules "in" becomes "is" and other old operators become "isNot". Both results fail the
// condition, so a second run changes nothing.
void RuleSet::upgrade() {
  for (auto& rule : rules) {
    if (auto* g = std::get_if<GroupRule>(&rule.v)) {
      g->group.upgrade();
    } else if (auto* f = std::get_if<FieldRule>(&rule.v)) {
      // The old membership operator "in" keeps its meaning.
      if (f->field == "album" && f->op != "is" && f->op != "isNot") f->op = f->op == "in" ? "is" : "isNot";
    }
  }
}

std::vector<model::AlbumId> RuleSet::albums_tested() const {
  std::vector<model::AlbumId> out;
  for (const auto& rule : rules) {
    if (const auto* g = std::get_if<GroupRule>(&rule.v)) {
      auto inner = g->group.albums_tested();
      out.insert(out.end(), inner.begin(), inner.end());
    } else if (const auto* f = std::get_if<FieldRule>(&rule.v)) {
      if (f->field == "album")
        if (auto id = album_rule_id(f->value)) out.push_back(*id);
    }
  }
  return out;
}

std::size_t RuleSet::group_depth(std::size_t limit) const {
  std::size_t deepest = 0;
  for (const auto& rule : rules) {
    const auto* g = std::get_if<GroupRule>(&rule.v);
    if (!g) continue;
    // The zero test ends the recursion and keeps the unsigned limit from wrapping. With limit 32,
    // forty groups inside one another count as 33, enough to show that the limit is passed.
    const std::size_t d = limit == 0 ? 1 : 1 + g->group.group_depth(limit - 1);
    deepest = std::max(deepest, d);
    if (deepest > limit) break;
  }
  return deepest;
}

std::string too_deep_text() {
  return "smart-album rules are too deeply nested: at most " + std::to_string(kMaxStoredGroups) +
         " groups inside one another";
}

// ---- evaluation

bool RuleSet::matches(const model::Photo& photo, const Catalog& catalog) const {
  // An empty set matches under All and None but not under Any. The scan stops at the first rule
  // that settles the result.
  switch (match) {
    case Match::All:
      return std::all_of(rules.begin(), rules.end(), [&](const Rule& r) { return r.matches(photo, catalog); });
    case Match::Any:
      return std::any_of(rules.begin(), rules.end(), [&](const Rule& r) { return r.matches(photo, catalog); });
    case Match::None:
      return std::none_of(rules.begin(), rules.end(), [&](const Rule& r) { return r.matches(photo, catalog); });
  }
  return false;
}

bool Rule::matches(const model::Photo& photo, const Catalog& catalog) const {
  if (const auto* g = std::get_if<GroupRule>(&v)) return g->group.matches(photo, catalog);
  return match_field(std::get<FieldRule>(v), photo, catalog);
}

// ---- values

namespace {

bool ieq(std::string_view a, std::string_view b) { return text::ascii_iequal(a, b); }

// parse_number: optional sign, digits with optional point and exponent, or
// inf / infinity / nan (any case); nothing else.
std::optional<double> parse_number(std::string_view s) {
  bool negative = false;
  std::string_view body = s;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (ieq(body, "inf") || ieq(body, "infinity")) return negative ? -HUGE_VAL : HUGE_VAL;
  if (ieq(body, "nan")) return std::nan("");
  std::size_t i = 0, digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  }
  // ".5" and "5." pass, with a digit on one side of the point; "." and "e5" stop here.
  if (digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t e = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++e;
    if (e == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  double v = 0.0;
  // from_chars accepts no leading "+", so it reads `body`, whose sign is already cut off and is
  // applied at the end.
  const auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (ptr != body.data() + body.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves v alone: decide between overflow and underflow by
    // the exponent's sign.
    const auto e = body.find_first_of("eE");
    const bool tiny = e != std::string_view::npos && e + 1 < body.size() && body[e + 1] == '-';
    v = tiny ? 0.0 : HUGE_VAL;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

}  // namespace

std::optional<double> number(const json::Value& value) {
  if (value.is_number()) return value.number();
  const std::string* s = value.if_string();
  if (s == nullptr) return std::nullopt;
  // "35 mm" is left as "35 " once the unit is cut, hence the second trim before parsing.
  std::string_view t = text::trim(*s);
  while (t.substr(0, 2) == "f/") t.remove_prefix(2);
  while (t.size() >= 2 && t.substr(t.size() - 2) == "mm") t.remove_suffix(2);
  return parse_number(text::trim(t));
}

std::optional<model::AlbumId> album_rule_id(const json::Value& value) {
  // Read directly because a double holds whole numbers exactly only up to 2^53; a larger id could
  // come out changed.
  if (const auto* u = value.if_u64()) return model::AlbumId{*u};
  const auto n = number(value);
  // The negated comparison also turns away nan, and the bound of 2^64 turns away infinity and
  // values whose cast would be undefined. 12.0 gives album 12; 12.5 and -1 give none.
  if (!n || !(*n >= 0.0) || std::floor(*n) != *n || *n >= 18446744073709551616.0) return std::nullopt;
  return model::AlbumId{static_cast<std::uint64_t>(*n)};
}

// ---- problems

std::string Problem::display() const {
  if (path.empty()) return message;
  std::string out = "rule ";
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i) out.push_back('.');
    // Widened before adding 1, so the largest 32-bit position does not wrap to 0. Path {2, 1}
    // prints as "3.2".
    out += std::to_string(static_cast<std::uint64_t>(path[i]) + 1);
  }
  return out + ": " + message;
}

// ---- smart-album guard

namespace {

struct PairHash {
  std::size_t operator()(const std::pair<std::uint64_t, std::uint64_t>& p) const noexcept {
    return std::hash<std::uint64_t>{}(p.first * 0x9e3779b97f4a7c15ull ^ p.second);
  }
};

std::vector<model::AlbumId>& evaluating() {
  thread_local std::vector<model::AlbumId> list;
  return list;
}

std::unordered_map<std::pair<std::uint64_t, std::uint64_t>, bool, PairHash>& answers() {
  thread_local std::unordered_map<std::pair<std::uint64_t, std::uint64_t>, bool, PairHash> map;
  return map;
}

}  // namespace

bool smart_album_holds_impl(model::AlbumId album, model::PhotoId photo, bool (*test)(void*), void* context) {
  // Whether this call is the outermost is settled before the album is pushed; a nested call finds
  // the list filled and leaves the answers alone.
  struct ClearAnswers {
    bool outermost;
    ~ClearAnswers() {
      if (outermost) answers().clear();
    }
  } clear{evaluating().empty()};
  const std::pair<std::uint64_t, std::uint64_t> key{album.value, photo.value};
  if (const auto it = answers().find(key); it != answers().end()) return it->second;
  auto& ev = evaluating();
  // This false holds only for the current chain, so it is not stored. With 32 albums in progress,
  // the next one is refused.
  if (std::find(ev.begin(), ev.end(), album) != ev.end() || ev.size() >= kMaxSmartDepth) return false;
  ev.push_back(album);
  bool answer = false;
  {
    // Runs on a throw too; an album left in the list would keep answering false, and later calls
    // on the thread would no longer count as outermost.
    struct Pop {
      ~Pop() { evaluating().pop_back(); }
    } pop;
    answer = test(context);
  }
  // Uses the key afresh, since nested questions may have added entries during `test`. A throw
  // skips this line, so nothing is stored for a failed test.
  answers()[key] = answer;
  return answer;
}

}  // namespace catalog::rules
