/*
 * Keeps the order of the sidebar's sections with a hidden and a collapsed flag for each, and
 * reads, edits and writes that list. There are two ways in: from() forgives and skips what it
 * cannot use, and parse() refuses with a message. Both drop or reject duplicates and finish with
 * complete(), so a layout they return holds each section exactly once. The move operations think
 * in terms of the visible sections but edit the full list.
 */
#include "ui/state/sidebar.hpp"

#include <algorithm>

#include "ui/widgets/labels.hpp"

namespace ui::sidebar {
namespace {

// Indexed by the enumerator's value, so the order must match the enumeration. kCount and the text
// in ids() have to change along with it.
constexpr std::string_view kIds[] = {"albums", "local", "byDate", "folders", "keywords"};
constexpr std::size_t kCount = 5;

bool has(const std::vector<SectionState>& list, SidebarSection s) {
  return std::any_of(list.begin(), list.end(), [&](const SectionState& e) { return e.id == s; });
}

// Appends the absent sections at the end, visible and expanded, without disturbing those present:
// keywords, local becomes keywords, local, albums, byDate, folders.
void complete(std::vector<SectionState>& list) {
  for (std::size_t i = 0; i < kCount; ++i) {
    auto s = static_cast<SidebarSection>(i);
    if (!has(list, s)) list.push_back({s, false, false});
  }
}

// id_text: the element's id text: the element itself when a string, else
// its string `id` member.
const std::string* id_text(const json::Value& element) {
  if (const auto* s = element.if_string()) return s;
  if (const json::Value* id = element.find("id")) return id->if_string();
  return nullptr;
}

// A missing key or a value that is not a boolean counts as false.
bool flag(const json::Value& element, std::string_view key) {
  const json::Value* v = element.find(key);
  return v && v->if_bool() && *v->if_bool();
}

}  // namespace

std::string_view section_id(SidebarSection s) { return kIds[static_cast<std::size_t>(s)]; }

std::string_view ids() { return "albums|local|byDate|folders|keywords"; }

std::optional<SidebarSection> from_id(std::string_view text) {
  for (std::size_t i = 0; i < kCount; ++i)
    if (kIds[i] == text) return static_cast<SidebarSection>(i);
  return std::nullopt;
}

SidebarLayout SidebarLayout::default_layout() {
  SidebarLayout l;
  complete(l.sections);
  return l;
}

// Cannot fail: a value that is no array gives the default layout.
SidebarLayout SidebarLayout::from(const json::Value& value) {
  SidebarLayout l;
  if (const auto* list = value.if_array()) {
    for (const json::Value& element : *list) {
      const std::string* text = id_text(element);
      if (!text) continue;
      auto s = from_id(*text);
      // The first mention of a section wins, with its flags; later ones are ignored.
      if (!s || has(l.sections, *s)) continue;
      l.sections.push_back({*s, flag(element, "hidden"), flag(element, "collapsed")});
    }
  }
  complete(l.sections);
  return l;
}

std::expected<SidebarLayout, std::string> SidebarLayout::parse(const json::Value& value) {
  const auto* list = value.if_array();
  if (!list)
    return std::unexpected(i18n::fill("`sidebar` must be a list of sections ({}), not {}", {ids(), json::to_text(value)}));
  SidebarLayout l;
  for (const json::Value& element : *list) {
    const std::string* text = id_text(element);
    if (!text)
      return std::unexpected(
          i18n::fill("`sidebar`: {} names no section (an id, or {id, hidden, collapsed})", {json::to_text(element)}));
    auto s = from_id(*text);
    if (!s) return std::unexpected(i18n::fill("`sidebar`: unknown section `{}` ({})", {*text, ids()}));
    if (has(l.sections, *s)) return std::unexpected(i18n::fill("`sidebar`: `{}` is listed twice", {*text}));
    SectionState state{*s, false, false};
    for (std::string_view key : {std::string_view("hidden"), std::string_view("collapsed")}) {
      const json::Value* v = element.find(key);
      // An explicit null means the same as a missing key: the flag stays false.
      if (!v || v->is_null()) continue;
      if (!v->is_bool())
        return std::unexpected(
            i18n::fill("`sidebar`: `{}` of `{}` must be true or false, not {}", {key, *text, json::to_text(*v)}));
      (key == "hidden" ? state.hidden : state.collapsed) = v->as_bool();
    }
    l.sections.push_back(state);
  }
  complete(l.sections);
  return l;
}

std::vector<SidebarSection> SidebarLayout::shown() const {
  std::vector<SidebarSection> out;
  for (const auto& e : sections)
    if (!e.hidden) out.push_back(e.id);
  return out;
}

// Without a target the section goes to the end of the list. Returns whether anything changed.
bool SidebarLayout::move_before(SidebarSection section, std::optional<SidebarSection> before) {
  if (before == section) return false;
  const auto previous = sections;
  SectionState moved{section, false, false};
  // Keeps the section's own flags while it moves; the visible, expanded state above serves only
  // when it was not in the list.
  if (auto it = std::find_if(sections.begin(), sections.end(), [&](const auto& e) { return e.id == section; });
      it != sections.end())
    moved = *it;
  std::erase_if(sections, [&](const auto& e) { return e.id == section; });
  // The target is looked up after the erase, which invalidates iterators. A target not in the list
  // yields end(), so the section is appended.
  auto at = sections.end();
  if (before) at = std::find_if(sections.begin(), sections.end(), [&](const auto& e) { return e.id == *before; });
  sections.insert(at, moved);
  // Passing only hidden neighbours changes nothing on screen, so it is undone and reported as no
  // move. With albums, local (hidden), byDate, moving albums before byDate leaves the visible
  // order albums, byDate. A hidden section keeps its new place.
  if (!moved.hidden) {
    SidebarLayout old{previous};
    if (shown() == old.shown()) {
      sections = previous;
      return false;
    }
  }
  return sections != previous;
}

// Moves one step among the visible sections; a hidden section, or one already at that end, gives
// false.
bool SidebarLayout::move_by(SidebarSection section, bool up) {
  const auto order = shown();
  auto it = std::find(order.begin(), order.end(), section);
  if (it == order.end()) return false;
  const auto i = static_cast<std::size_t>(it - order.begin());
  if (up) {
    if (i == 0) return false;
    return move_before(section, order[i - 1]);
  }
  if (i + 1 == order.size()) return false;
  // One step down means landing before the section two places on: in albums, byDate, folders,
  // moving albums down puts it before folders. The last but one has no such section and goes to
  // the end.
  if (i + 2 < order.size()) return move_before(section, order[i + 2]);
  return move_before(section, std::nullopt);
}

// Only sets flags and never clears them, so sections not named keep their state; unknown names are
// skipped.
void SidebarLayout::adopt_collapsed(std::span<const std::string> names) {
  for (const auto& name : names) {
    auto s = from_id(name);
    if (!s) continue;
    auto it = std::find_if(sections.begin(), sections.end(), [&](const auto& e) { return e.id == *s; });
    if (it != sections.end()) it->collapsed = true;
  }
}

json::Value SidebarLayout::to_value() const { return json::to_value(*this); }

json::Status json_read(json::Reader& in, SidebarLayout& out) {
  json::Value v;
  // Only a failure to read the JSON value itself is an error, and it leaves the layout untouched;
  // odd content is handled by from().
  if (auto st = in.read_value(v); !st) return st;
  out = SidebarLayout::from(v);
  return {};
}

// Hidden sections are written too, since the array's order is the only record of their place.
void json_write(json::Writer& w, const SidebarLayout& layout) {
  w.begin_array();
  for (const auto& e : layout.sections) {
    w.begin_object();
    w.key("id");
    w.string(section_id(e.id));
    w.key("hidden");
    w.boolean(e.hidden);
    w.key("collapsed");
    w.boolean(e.collapsed);
    w.end_object();
  }
  w.end_array();
}

}  // namespace ui::sidebar
