/*
 * Splits folder paths into a volume and the names below it, and builds the folder tree's nodes.
 * The disk tests and volume_of() rest on place(), so a path it cannot place is no disk root and
 * has no volume. For the tree, build() works recursively from a map of levels and orders the
 * children with sort(); mark_selectable() has to run after it, since build() sets every node
 * selectable.
 */
#include "catalog/folders.hpp"

#include <algorithm>

#include "catalog/paths.hpp"
#include "catalog/photo.hpp"
#include "catalog/text.hpp"

namespace catalog::folders {

std::optional<Placed> place(std::string_view folder) {
  const query::SplitPath s = query::split_path(folder, false);
  const auto& c = s.parts;
  Placed out;
  std::size_t taken = 0;
  if (s.root.size() >= 2 && s.root[0] == '/' && s.root[1] == '/') {
    if (s.root.back() == '/') return std::nullopt;
    out.root = out.name = s.root;
  } else if (!s.root.empty()) {
    out.root = out.name = s.root;
  } else if (!s.absolute) {
    return std::nullopt;
  } else if (c.size() < 2) {
    // With fewer than two names no mount point is reached: "/Users" gives root "/" and parts
    // {"Users"}. The test also guards the reads of c[1] in the branches below.
    out.root = out.name = "/";
  } else if (c[0] == "Volumes") {
    out.root = "/Volumes/" + c[1];
    out.name = c[1];
    // `taken` counts the names the root has used up: "/Volumes/Disk/2024" gives root
    // "/Volumes/Disk" and parts {"2024"}.
    taken = 2;
  } else if (c[0] == "Network" && c[1] == "Servers" && c.size() >= 3) {
    out.root = "/Network/Servers/" + c[2];
    out.name = c[2];
    taken = 3;
  } else if (c[0] == "media" && c.size() >= 3) {
    out.root = "/media/" + c[1] + "/" + c[2];
    out.name = c[2];
    taken = 3;
  } else if (c[0] == "run" && c[1] == "media" && c.size() >= 4) {
    out.root = "/run/media/" + c[2] + "/" + c[3];
    out.name = c[3];
    taken = 4;
  } else if (c[0] == "mnt") {
    out.root = "/mnt/" + c[1];
    out.name = c[1];
    taken = 2;
  } else if (c[0] == "run" && c[1] == "user" && c.size() >= 5 && c[3] == "gvfs") {
    out.root = "/run/user/" + c[2] + "/gvfs/" + c[4];
    // Only the display name is reworded; the root keeps the raw mount name and so stays a path on
    // the disk.
    out.name = mount_name(c[4]);
    taken = 5;
  } else if (c[0] == "net") {
    out.root = "/net/" + c[1];
    out.name = c[1];
    taken = 2;
  } else {
    out.root = out.name = "/";
  }
  // Names past the limit are dropped: of 70 names below the top folder the first 64 stay, the same
  // parts as for the ancestor at that level.
  const std::size_t end = std::min(c.size(), taken + kMaxParts);
  for (std::size_t i = taken; i < end; ++i) out.parts.push_back(c[i]);
  return out;
}

std::optional<std::string> record_key(std::string_view path) {
  const query::SplitPath s = query::split_path(path, true);
  if (!s.absolute) return std::nullopt;
  return query::folder_key(path);
}

std::string folder_label(std::string_view path) {
  std::vector<std::string_view> pieces;
  std::size_t i = 0;
  while (i <= path.size()) {
    const auto sep = path.find_first_of("/\\", i);
    const auto end = sep == std::string_view::npos ? path.size() : sep;
    // Empty pieces are skipped, so "/a//b/" yields a and b and the label "a/b".
    if (end > i) pieces.push_back(path.substr(i, end - i));
    i = end + 1;
  }
  if (pieces.empty()) return std::string(path);
  if (pieces.size() == 1) return std::string(pieces[0]);
  return std::string(pieces[pieces.size() - 2]) + "/" + std::string(pieces.back());
}

bool is_disk_root(std::string_view path) {
  const auto p = place(path);
  return p && p->parts.empty();
}

bool is_startup_disk(std::string_view path) {
  const auto p = place(path);
  return p && p->parts.empty() && p->root == "/";
}

std::optional<std::string_view> folder_of_path(std::string_view path) {
  const auto sep = path.find_last_of("/\\");
  if (sep == std::string_view::npos) return std::nullopt;
  // For "/a.jpg" a cut at 0 would leave an empty text, so the separator itself is given as the
  // folder.
  if (sep == 0) return path.substr(0, 1);
  return path.substr(0, sep);
}

std::optional<std::string> volume_of(const model::Photo& photo) {
  const std::string* path = model::file_path(photo.source);
  if (path == nullptr) return std::nullopt;
  const auto folder = folder_of_path(*path);
  if (!folder) return std::nullopt;
  const auto placed = place(*folder);
  if (!placed) return std::nullopt;
  return query::folder_key(placed->root);
}

std::string mount_name(std::string_view name) {
  constexpr std::string_view prefix = "smb-share:";
  if (name.size() < 10 || name.substr(0, prefix.size()) != prefix) return std::string(name);
  std::optional<std::string_view> share, server;
  std::string_view rest = name.substr(prefix.size());
  std::size_t i = 0;
  while (i <= rest.size()) {
    const auto comma = rest.find(',', i);
    const auto end = comma == std::string_view::npos ? rest.size() : comma;
    const std::string_view item = rest.substr(i, end - i);
    // Share and server may come in either order, and the first of each counts, even when its value
    // is empty; an empty one leaves the name unchanged.
    if (!share && item.substr(0, 6) == "share=") share = item.substr(6);
    if (!server && item.substr(0, 7) == "server=") server = item.substr(7);
    i = end + 1;
  }
  if (share && server && !share->empty() && !server->empty())
    return std::string(*share) + " on " + std::string(*server);
  return std::string(name);
}

std::optional<FolderNode> build(const std::string& key, const std::map<std::string, Level>& levels,
                                const std::map<std::string, FolderRecord>& records) {
  const auto it = levels.find(key);
  if (it == levels.end()) return std::nullopt;
  const Level& level = it->second;
  FolderNode node;
  node.name = level.name;
  node.path = level.path;
  // A child key without a level is left out. The child keys must form no cycle, or the recursion
  // would not end.
  for (const auto& child : level.children)
    if (auto c = build(child, levels, records)) node.children.push_back(std::move(*c));
  sort(node.children);
  node.own = level.own;
  node.count = level.own;
  // The children's counts already include their own subtrees: own 2 with children of 3 and 4 gives
  // 9.
  for (const auto& c : node.children) node.count += c.count;
  node.volume = level.volume;
  if (const auto r = records.find(key); r != records.end()) node.label = r->second.label;
  node.selectable = true;
  return node;
}

void sort(std::vector<FolderNode>& nodes) {
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) keys.emplace_back(text::lower(nodes[i].name), i);
  // The comparison reads names through the old indices, so the nodes may be moved only after the
  // sort. "b", "B", "a" become "a", "B", "b": equal lower-case forms fall back to the names'
  // bytes.
  std::stable_sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return nodes[a.second].name < nodes[b.second].name;
  });
  std::vector<FolderNode> sorted;
  sorted.reserve(nodes.size());
  for (const auto& k : keys) sorted.push_back(std::move(nodes[k.second]));
  nodes = std::move(sorted);
}

void mark_selectable(std::vector<FolderNode>& nodes, const std::vector<std::string>& other_roots) {
  for (auto& n : nodes) {
    if (n.volume) {
      n.selectable = n.path != "/";
    } else {
      // With "/mnt/usb" among the other roots, "/mnt" is not selectable while "/home" is. Children
      // are judged on their own paths, whatever their parent got.
      n.selectable = std::none_of(other_roots.begin(), other_roots.end(),
                                  [&](const std::string& root) { return query::folder_within(root, n.path); });
    }
    mark_selectable(n.children, other_roots);
  }
}

}  // namespace catalog::folders
