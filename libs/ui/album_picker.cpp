/*
 * Flattens the album tree into one list and answers the tree view and the search as positions in
 * that list. The walk puts each album ahead of its descendants, so list order is drawing order.
 * Both views build an id-to-position index once per call and climb parent ids through it; the
 * positions are used unchecked, so an index only fits the exact list it was built from. Nothing is
 * kept between calls.
 */
#include "ui/album_picker.hpp"

#include <algorithm>

namespace ui::album_picker {
namespace {

// Folds ASCII letters only; the bytes of other UTF-8 characters pass unchanged, so "É" does not
// match "é".
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

namespace entries_from {

void walk(std::optional<AlbumId> parent, const ChildrenByParent& children_by_parent, const Reason& reason,
          std::set<AlbumId>& seen, std::vector<AlbumEntry>& out, std::uint32_t depth) {
  // Bounds the recursion: starting from depth 0, levels 0 to 64 are listed and anything deeper is
  // left out.
  if (depth > 64 || children_by_parent.empty()) return;
  auto it = children_by_parent.find(parent);
  if (it == children_by_parent.end()) return;
  for (const catalog::model::Album* album : it->second) {
    // Sharing `seen` across the whole recursion lists an id once, at its first place, and ends a
    // parent cycle.
    if (album == nullptr || !seen.insert(album->id).second) continue;
    AlbumEntry e;
    e.id = album->id;
    e.parent = album->parent;
    e.name = album->name;
    e.depth = depth;
    e.is_folder = album->folder;
    e.is_smart = album->smart.has_value();
    if (!e.is_folder && reason) e.disabled_reason = reason(*album);
    out.push_back(std::move(e));
    if (album->folder) walk(album->id, children_by_parent, reason, seen, out, depth + 1);
  }
}

}  // namespace entries_from

Index index(const std::vector<AlbumEntry>& entries) {
  Index out;
  // With duplicate ids the last position wins.
  for (std::size_t i = 0; i < entries.size(); ++i) out[entries[i].id] = i;
  return out;
}

std::vector<AlbumId> ancestors_in(const std::vector<AlbumEntry>& entries, const Index& idx, AlbumId id) {
  std::vector<AlbumId> out;
  auto at = idx.find(id);
  if (at == idx.end()) return out;
  const AlbumEntry* cur = &entries[at->second];
  while (cur->parent) {
    AlbumId p = *cur->parent;
    // Ends a parent cycle: for A under B under A, starting at A gives B, A and then stops.
    if (std::find(out.begin(), out.end(), p) != out.end() || out.size() >= 65) break;
    // Added before the lookup, so a parent missing from the list still counts as an ancestor:
    // path_in skips it, while visible_tree hides the entry unless that id is expanded.
    out.push_back(p);
    auto next = idx.find(p);
    if (next == idx.end()) break;
    cur = &entries[next->second];
  }
  return out;
}

std::string path_in(const std::vector<AlbumEntry>& entries, const Index& idx, AlbumId id) {
  auto at = idx.find(id);
  if (at == idx.end()) return {};
  auto up = ancestors_in(entries, idx, id);
  std::string out;
  // Ancestors come nearest first, so they are read backwards to put the root at the front, as in
  // "Travel / Italy / Rome".
  for (auto it = up.rbegin(); it != up.rend(); ++it) {
    auto e = idx.find(*it);
    if (e == idx.end()) continue;
    out += entries[e->second].name;
    out += " / ";
  }
  return out + entries[at->second].name;
}

std::vector<std::size_t> visible_tree(const std::vector<AlbumEntry>& entries, const std::vector<AlbumId>& expanded) {
  Index idx = index(entries);
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto up = ancestors_in(entries, idx, entries[i].id);
    // A top-level entry has no ancestors and is therefore shown whatever is expanded.
    bool shown = std::all_of(up.begin(), up.end(), [&](AlbumId a) {
      return std::find(expanded.begin(), expanded.end(), a) != expanded.end();
    });
    if (shown) out.push_back(i);
  }
  return out;
}

std::vector<std::size_t> search(const std::vector<AlbumEntry>& entries, std::string_view query) {
  while (!query.empty() && is_space(query.front())) query.remove_prefix(1);
  while (!query.empty() && is_space(query.back())) query.remove_suffix(1);
  std::string q = lower(query);
  std::vector<std::string> words;
  for (std::size_t i = 0; i < q.size();) {
    while (i < q.size() && is_space(q[i])) ++i;
    std::size_t j = i;
    while (j < q.size() && !is_space(q[j])) ++j;
    if (j > i) words.push_back(q.substr(i, j - i));
    i = j;
  }
  if (words.empty()) return {};
  Index idx = index(entries);
  std::vector<std::size_t> first, rest;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].is_folder) continue;
    std::string path = lower(path_in(entries, idx, entries[i].id));
    // Words may match anywhere in the path, in any order: "rome tra" finds "Travel / Rome", but in
    // `rest`, since the name does not start with the whole query.
    bool all = std::all_of(words.begin(), words.end(), [&](const std::string& w) { return path.find(w) != std::string::npos; });
    if (!all) continue;
    (lower(entries[i].name).starts_with(q) ? first : rest).push_back(i);
  }
  first.insert(first.end(), rest.begin(), rest.end());
  return first;
}

void triangle(const gui::Painter& painter, bool expanded, gui::Color32 colour, float x, float y) {
  using gui::pos2;
  std::vector<gui::Pos2> pts = expanded ? std::vector<gui::Pos2>{pos2(x - 4, y - 2), pos2(x + 4, y - 2), pos2(x, y + 3)}
                                        : std::vector<gui::Pos2>{pos2(x - 2, y - 4), pos2(x + 3, y), pos2(x - 2, y + 4)};
  painter.add(gui::Shape::convex_polygon(std::move(pts), colour, gui::Stroke{}));
}

}  // namespace ui::album_picker
