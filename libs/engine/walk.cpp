/*
 * Walks a folder tree without recursion and collects the files that the filter accepts, in a
 * repeatable order. Files and folders share one stack: a popped file goes to the filter, a popped
 * folder is read, sorted and pushed back as its children. Canonical paths keep links from looping
 * and keep the walk out of the excluded folder.
 */
#include "engine/walk.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <string>
#include <unordered_set>

#include "engine/move_fs.hpp"

namespace engine::walk {
namespace fs = std::filesystem;

namespace {

struct Item {
  fs::path path;
  std::uint32_t depth = 0;
  bool folder = false;
};

// resolved: the canonical absolute path, or none.
std::optional<std::string> resolved(const fs::path& p) {
  // realpath allocates the result, hence the free below.
  char* r = ::realpath(p.c_str(), nullptr);
  if (r == nullptr) return std::nullopt;
  std::string out(r);
  std::free(r);
  return out;
}

// within: `path` is `root` or lies below it (both canonical texts).
bool within(const std::string& path, const std::string& root) {
  if (path.size() < root.size() || path.compare(0, root.size(), root) != 0) return false;
  if (path.size() == root.size()) return true;
  // The separator keeps /a/bc from counting as below /a/b; a root of "/" already ends in one.
  return root.back() == '/' || path[root.size()] == '/';
}

struct Entry {
  std::string name;
  bool folder = false;
};

}  // namespace

Walked files_in(const fs::path& root, const std::optional<fs::path>& left_out, std::uint32_t max_depth,
                std::uint64_t max_entries, const Filter& accept) {
  Walked out;
  std::unordered_set<std::string> visited;
  // Seeded with the root so that a link back to it is not followed.
  if (auto c = resolved(root)) visited.insert(*c);
  std::optional<std::string> left_canon;
  if (left_out) left_canon = resolved(*left_out);

  std::vector<Item> stack;
  stack.push_back(Item{root, 0, true});
  std::vector<Entry> kept;
  while (!stack.empty()) {
    Item item = std::move(stack.back());
    stack.pop_back();
    if (!item.folder) {
      if (accept(item.path)) out.files.push_back(std::move(item.path));
      continue;
    }
    if (left_out) {
      if (rename::same_path(item.path, *left_out)) continue;
      if (left_canon) {
        if (auto c = resolved(item.path); c && within(*c, *left_canon)) continue;
      }
    }
    // The root has depth 0, so a max_depth of 1 reads the root alone.
    if (item.depth >= max_depth) {
      out.limited = true;
      continue;
    }
    DIR* dir = ::opendir(item.path.c_str());
    if (dir == nullptr) continue;
    kept.clear();
    for (;;) {
      const dirent* e = ::readdir(dir);
      if (e == nullptr) break;
      std::string_view name(e->d_name);
      if (name == "." || name == "..") continue;
      // Hidden names count too. Entries kept before the limit are still walked.
      if (out.entries >= max_entries) {
        out.limited = true;
        break;
      }
      ++out.entries;
      if (!name.empty() && name.front() == '.') continue;
      unsigned char type = e->d_type;
      fs::path child = item.path / std::string(name);
      if (type == DT_UNKNOWN) {
        struct stat st{};
        // lstat leaves links unfollowed, so the branch below still sees them.
        if (::lstat(child.c_str(), &st) != 0) continue;
        type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
      }
      bool folder = type == DT_DIR;
      if (type == DT_LNK) {
        struct stat st{};
        if (::stat(child.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
          auto c = resolved(child);
          // A linked folder whose target was already recorded is dropped, which ends link cycles.
          if (!c || !visited.insert(*c).second) continue;
          folder = true;
        }
      }
      kept.push_back(Entry{std::string(name), folder});
    }
    ::closedir(dir);
    std::sort(kept.begin(), kept.end(), [](const Entry& a, const Entry& b) {
      if (a.name != b.name) return a.name < b.name;
      return a.folder < b.folder;
    });
    const std::uint32_t depth = item.depth == UINT32_MAX ? item.depth : item.depth + 1;
    // Pushed in reverse so that a, b, c pop in that order, with a's contents before b.
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
      stack.push_back(Item{item.path / it->name, depth, it->folder});
    }
  }
  return out;
}

}  // namespace engine::walk
