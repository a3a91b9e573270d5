#include "engine/files/walk.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "engine/files/move_fs.hpp"
#include "engine/files/regular.hpp"

namespace engine::walk {
namespace fs = std::filesystem;

namespace {

// resolved: the canonical absolute path, or none.
std::optional<std::string> resolved(const char* p) {
  char* r = ::realpath(p, nullptr);
  if (r == nullptr) return std::nullopt;
  std::string out(r);
  std::free(r);
  return out;
}

// within: `path` is `root` or lies below it (both canonical texts).
bool within(const std::string& path, const std::string& root) {
  if (path.size() < root.size() || path.compare(0, root.size(), root) != 0) return false;
  if (path.size() == root.size()) return true;
  return root.back() == '/' || path[root.size()] == '/';
}

std::string joined(const std::string& dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out += dir;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

}  // namespace

std::string lexically_absolute(const fs::path& p) {
  std::vector<std::string> parts;
  for (const auto& part : fs::absolute(p).relative_path()) {
    const std::string t = part.string();
    if (t.empty() || t == ".") continue;
    if (t == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(t);
  }
  std::string out;
  for (const auto& t : parts) out += "/" + t;
  return out.empty() ? std::string("/") : out;
}

namespace {

// protected_reason: why a scan may not start at this absolute, normal path.
std::optional<std::string> protected_reason(const std::string& path) {
  if (path == "/") return std::string("a whole drive");
  if (const char* h = std::getenv("HOME"); h && *h) {
    const std::string home = lexically_absolute(h);
    const auto home_canon = resolved(h);
    if (path == home || (home_canon && path == *home_canon)) return std::string("the whole home folder");
  }
  for (const char* system : {"/proc", "/sys"}) {
    if (within(path, system)) return std::string("a system folder");
  }
  // /dev/shm is an ordinary memory-backed folder that holds files; the rest
  // of /dev is devices.
  if (within(path, "/dev") && !(within(path, "/dev/shm") && path != "/dev/shm")) return std::string("a system folder");
  if (within(path, "/run") && !within(path, "/run/media") && !(within(path, "/run/user") && path != "/run/user"))
    return std::string("a system folder");
  return std::nullopt;
}

// Guarded: a folder no scan may enter under any name: a second mount of
// it (a bind mount of / inside a folder, say) has its device and inode.
struct Guarded {
  dev_t device = 0;
  ino_t inode = 0;
  std::string path;
  std::string why;
};

std::vector<Guarded> guarded_folders() {
  std::vector<Guarded> out;
  auto add = [&](const char* path, std::string why) {
    struct stat st{};
    if (path && *path && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
      out.push_back({st.st_dev, st.st_ino, lexically_absolute(path), std::move(why)});
    }
  };
  add("/", "a whole drive");
  add(std::getenv("HOME"), "the whole home folder");
  add("/proc", "a system folder");
  return out;
}

// guarded_reason: why the folder at `path`, with these device and inode
// numbers, is never read ("a whole drive (the same folder as /)").
std::optional<std::string> guarded_reason(const std::vector<Guarded>& guarded, const std::string& path,
                                          const struct stat& st) {
  for (const auto& g : guarded) {
    if (g.device != st.st_dev || g.inode != st.st_ino) continue;
    return path == g.path ? g.why : g.why + " (the same folder as " + g.path + ")";
  }
  return std::nullopt;
}

struct Entry {
  std::string name;
  bool folder = false;
  // special: a device, named pipe or socket (never accepted as a file);
  // with `refused`, why a link to a folder is not followed.
  std::optional<std::string> special;
  bool refused = false;
};

// Frame: a folder being listed: its path, depth and sorted entries.
struct Frame {
  std::string dir;
  std::uint32_t depth = 0;
  std::vector<Entry> entries;
  std::size_t next = 0;
};

class Walker {
 public:
  Walker(const std::optional<fs::path>& left_out, std::uint32_t max_depth, std::uint64_t max_entries,
         const Filter& accept)
      : left_out_(left_out), max_depth_(max_depth), max_entries_(max_entries), accept_(accept) {
    if (left_out_) left_canon_ = resolved(left_out_->c_str());
  }
  const std::vector<Guarded> guarded_ = guarded_folders();

  Walked run(const fs::path& root) {
    if (auto why = scan_refusal(root)) {
      out_.skipped.emplace_back(root.native(), "not read: it is " + *why);
      return std::move(out_);
    }
    root_canon_ = resolved(root.c_str());
    if (root_canon_) visited_.insert(*root_canon_);
    enter(root.native(), 0);
    while (!frames_.empty()) {
      Frame& f = frames_.back();
      if (f.next == f.entries.size()) {
        frames_.pop_back();
        continue;
      }
      Entry& e = f.entries[f.next++];
      std::string path = joined(f.dir, e.name);
      if (e.refused) {
        out_.skipped.emplace_back(std::move(path), *e.special);
      } else if (e.folder) {
        const std::uint32_t depth = f.depth == UINT32_MAX ? f.depth : f.depth + 1;
        enter(std::move(path), depth);  // may grow frames_: `f` is not used after this
      } else if (!accept_(path)) {
        continue;
      } else if (e.special) {
        out_.skipped.emplace_back(std::move(path), *e.special);
      } else {
        out_.files.push_back(std::move(path));
      }
    }
    return std::move(out_);
  }

 private:
  // enter reads a folder's entries onto the stack, unless it is left out,
  // too deep or unreadable.
  void enter(std::string dir, std::uint32_t depth) {
    if (left_out_) {
      if (rename::same_path(fs::path(dir), *left_out_)) return;
      if (left_canon_) {
        if (auto c = resolved(dir.c_str()); c && within(*c, *left_canon_)) return;
      }
    }
    if (depth >= max_depth_) {
      out_.limited = true;
      out_.skipped.emplace_back(std::move(dir), "not read: more than " + std::to_string(max_depth_ == 0 ? 0 : max_depth_ - 1) +
                                                    " folder levels below the folder being read");
      return;
    }
    // The same folder as / (or the home folder, or /proc), mounted again
    // here: reading it would read the whole disk.
    if (depth > 0) {
      struct stat st{};
      if (::stat(dir.c_str(), &st) == 0) {
        if (auto why = guarded_reason(guarded_, dir, st)) {
          out_.skipped.emplace_back(std::move(dir), "not read: it is " + *why);
          return;
        }
      }
    }
    DIR* handle = ::opendir(dir.c_str());
    if (handle == nullptr) {
      const int error = errno;
      out_.skipped.emplace_back(std::move(dir), "the folder cannot be read: " +
                                                    std::error_code(error, std::generic_category()).message());
      return;
    }
    Frame frame{std::move(dir), depth, {}, 0};
    for (;;) {
      const dirent* d = ::readdir(handle);
      if (d == nullptr) break;
      std::string_view name(d->d_name);
      if (name == "." || name == "..") continue;
      if (out_.entries >= max_entries_) {
        out_.limited = true;
        break;
      }
      ++out_.entries;
      if (name.front() == '.') continue;
      unsigned char type = d->d_type;
      std::optional<std::string> special;
      if (type == DT_CHR || type == DT_BLK) special = regular::not_regular_reason(S_IFCHR);
      if (type == DT_FIFO) special = regular::not_regular_reason(S_IFIFO);
      if (type == DT_SOCK) special = regular::not_regular_reason(S_IFSOCK);
      if (type == DT_UNKNOWN || type == DT_LNK) {
        const std::string child = joined(frame.dir, name);
        struct stat st{};
        if (type == DT_UNKNOWN) {
          if (::lstat(child.c_str(), &st) != 0) continue;
          type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
          if (type == DT_REG) special = regular::not_regular_reason(st.st_mode);
        }
        if (type == DT_LNK) {
          if (::stat(child.c_str(), &st) != 0) continue;
          if (!S_ISDIR(st.st_mode)) {
            type = DT_REG;
            special = regular::not_regular_reason(st.st_mode);
            // Nor does a link to a file lead out of it: a file kept
            // elsewhere is read when it or its folder is named itself.
            auto c = resolved(child.c_str());
            if (!c) continue;
            if (!special && (!root_canon_ || !within(*c, *root_canon_))) {
              special = "not read: a link to a file outside the folder being read (" + *c + ")";
            }
          } else {
            auto c = resolved(child.c_str());
            if (!c) continue;
            // A link leads nowhere out of the tree the walk was given.
            if (!root_canon_ || !within(*c, *root_canon_)) {
              frame.entries.push_back(
                  Entry{std::string(name), false, "not read: a link to a folder outside the one being read (" + *c + ")", true});
              continue;
            }
            if (!visited_.insert(*c).second) continue;
            type = DT_DIR;
          }
        }
      }
      frame.entries.push_back(Entry{std::string(name), type == DT_DIR, std::move(special)});
    }
    ::closedir(handle);
    std::sort(frame.entries.begin(), frame.entries.end(), [](const Entry& a, const Entry& b) {
      if (a.name != b.name) return a.name < b.name;
      return a.folder < b.folder;
    });
    frames_.push_back(std::move(frame));
  }

  const std::optional<fs::path>& left_out_;
  const std::uint32_t max_depth_;
  const std::uint64_t max_entries_;
  const Filter& accept_;
  std::optional<std::string> left_canon_;
  std::optional<std::string> root_canon_;
  std::unordered_set<std::string> visited_;
  std::vector<Frame> frames_;
  Walked out_;
};

}  // namespace

std::optional<std::string> scan_refusal(const fs::path& root) {
  const std::string lexical = lexically_absolute(root);
  if (auto why = protected_reason(lexical)) return why;
  const auto canon = resolved(root.c_str());
  if (canon && *canon != lexical) {
    if (auto why = protected_reason(*canon)) return "a link to " + *why;
  }
  struct stat st{};
  if (::stat(root.c_str(), &st) == 0) {
    if (auto why = guarded_reason(guarded_folders(), lexical, st)) return why;
  }
  return std::nullopt;
}

Walked files_in(const fs::path& root, const std::optional<fs::path>& left_out, std::uint32_t max_depth,
                std::uint64_t max_entries, const Filter& accept) {
  return Walker(left_out, max_depth, max_entries, accept).run(root);
}

}  // namespace engine::walk
