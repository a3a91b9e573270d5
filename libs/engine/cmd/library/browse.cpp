// Folder commands on disk: rename, move and create a folder, each the disk
// change first and then the catalog's, as one undo step that carries the
// folder change.

#include "engine/cmd/library/browse.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <vector>

#include "base/log.hpp"
#include "catalog/path_text.hpp"
#include "catalog/paths.hpp"
#include "catalog/safe_file.hpp"
#include "catalog/text.hpp"
#include "engine/cmd/command.hpp"
#include "engine/cmd/handlers.hpp"
#include "engine/cmd/library/missing.hpp"
#include "engine/session/steps.hpp"
#include "engine/store/library.hpp"
#include "engine/files/move_fs.hpp"
#include "engine/files/rename.hpp"
#include "engine/session/session.hpp"
#include "engine/previews/smart.hpp"

namespace engine::cmd::browse {

using catalog::Op;
namespace ops = catalog::ops;

namespace {

constexpr std::string_view kTarget = "engine::library";

std::string sys_error(int e) { return std::strerror(e); }

// Follows symbolic links and gives false for every failure of stat, so a dangling link or an
// unreachable path reads as absent in exists and is_folder.
bool stat_of(const std::string& path, struct stat& st) { return ::stat(path.c_str(), &st) == 0; }
bool exists(const std::string& path) {
  struct stat st {};
  return stat_of(path, st);
}
bool is_folder(const std::string& path) {
  struct stat st {};
  return stat_of(path, st) && S_ISDIR(st.st_mode);
}

// components: the non-empty parts between separators.
std::vector<std::string_view> components(std::string_view path) {
  // The views point into the caller's text, which must outlive the result. Empty parts vanish:
  // "/a//b/" gives "a" and "b", the same as "/a/b", which is why paths are compared through this
  // function rather than as strings.
  std::vector<std::string_view> out;
  std::size_t i = 0;
  // Running up to i == size() lets the last part end at the end of the text; next is capped there
  // when no separator is left, and i = next + 1 then ends the loop.
  while (i <= path.size()) {
    const auto next = std::min(path.find('/', i), path.size());
    if (next > i) out.push_back(path.substr(i, next - i));
    i = next + 1;
  }
  return out;
}

// rest_below: the components of `path` below `root` when its leading
// components equal all of root's (byte for byte).
std::optional<std::vector<std::string_view>> rest_below(std::string_view path, std::string_view root) {
  // components drops the leading slash, so without this test "/a/b" would count as lying below the
  // relative "a".
  if (path.starts_with('/') != root.starts_with('/')) return std::nullopt;
  auto p = components(path);
  const auto r = components(root);
  // Whole components are compared, so "/a/bc" is not below "/a/b". A path equal to the root gives
  // an empty list, not nullopt, so callers that only test the optional treat the folder itself as
  // inside.
  if (p.size() < r.size() || !std::equal(r.begin(), r.end(), p.begin())) return std::nullopt;
  p.erase(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(r.size()));
  return p;
}

// Adds a separator only where base lacks one, so "/" plus "a" is "/a" and not "//a". An empty rest
// returns base unchanged; an empty base gets a leading slash with its first part.
std::string joined(std::string base, const std::vector<std::string_view>& rest) {
  for (const auto part : rest) {
    if (!base.ends_with('/')) base += '/';
    base += part;
  }
  return base;
}

// parent_of: the path without its last component; none for a root or a
// single relative component.
std::optional<std::string> parent_of(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  // Examples: "/a/b/" gives "/a", "/a" gives "/", while "/" and "a" give none. A doubled slash can
  // leave one at the end ("/a//b" gives "/a/"), so compare results by components.
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  if (slash == 0) return path.size() > 1 ? std::optional<std::string>("/") : std::nullopt;
  return std::string(path.substr(0, slash));
}

std::string last_component(std::string_view path) {
  const auto parts = components(path);
  return parts.empty() ? std::string() : std::string(parts.back());
}

// same_entry: the two paths name one folder (device and inode).
bool same_entry(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  return stat_of(a, sa) && stat_of(b, sb) && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// destination: the folder `to` goes into, opened as one the user names
// (never through another user's link in a shared folder; with `make`, the
// missing folders made), or why not.
std::expected<catalog::safe_file::Folder, std::string> destination(const std::string& to, bool make) {
  // A bare name goes into ".", a name directly under the root into "/", and "/p/a" into "/p".
  const auto slash = to.rfind('/');
  const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : to.substr(0, slash);
  auto folder = catalog::safe_file::Folder::open_named(parent, make);
  if (!folder) return std::unexpected(folder.error().message());
  return std::move(*folder);
}

// Unlike last_component, this gives an empty string for a path ending in "/". It cuts at the same
// slash as destination, so the opened folder and this name together make up the path.
std::string last_name(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// rename_noreplace: errno of moving `from` to `to` without replacing
// anything, inside the destination folder as opened (-1: refused, with
// `why` set).
int rename_noreplace(const std::string& from, const std::string& to, std::string* why = nullptr) {
  // The folder stays open until the function returns, so the check and the rename below both act
  // on this one folder even if its path changes meanwhile. Nothing is created here: the parent has
  // to exist already.
  auto folder = destination(to, false);
  if (!folder) {
    if (why) *why = folder.error();
    return -1;
  }
  const std::string name = last_name(to);
  // With the flag the kernel tests and renames in one step, and an existing name comes back as
  // EEXIST. Callers tell the results apart by sign: 0 is done, above 0 is an errno for sys_error,
  // and -1 means the text is in why.
  if (::renameat2(AT_FDCWD, from.c_str(), folder->fd(), name.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the flag: refuse what exists, then rename.
  struct stat st{};
  // The link itself is looked at, so even a dangling link counts as taken, which exists would not
  // notice.
  if (::fstatat(folder->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  return ::renameat(AT_FDCWD, from.c_str(), folder->fd(), name.c_str()) == 0 ? 0 : errno;
}

// Opens the folder only for the side effect of making what is missing on the way; the handle is
// dropped at once. Returns the error text, or nullopt on success.
std::optional<std::string> make_parents(const std::string& path) {
  auto folder = catalog::safe_file::Folder::open_named(path, true);
  if (!folder) return folder.error().message();
  return std::nullopt;
}

// trim_separators: every trailing "/" and "\" removed.
std::string trim_separators(std::string_view text) {
  while (!text.empty() && (text.back() == '/' || text.back() == '\\')) text.remove_suffix(1);
  return std::string(text);
}

// folder_name: the trimmed name when it is a valid folder name.
std::optional<std::string> folder_name(const json::Value& params) {
  const auto* v = params.find("name");
  if (v == nullptr || !v->if_string()) return std::nullopt;
  const std::string name(catalog::text::trim(*v->if_string()));
  // With both separators and the dot names refused, the name is a single component and can't lead
  // out of the parent it is joined to.
  if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos) {
    return std::nullopt;
  }
  return name;
}

// absolute: the stored form of a folder parameter.
std::expected<std::string, std::string> absolute(std::string_view text) {
  // Empty text stays empty instead of being resolved to some folder.
  if (text.empty()) return std::string();
  return missing::absolute_lexical(text);
}

}  // namespace

// Takes native paths and returns nullopt on success, else a message for the user. It touches only
// the disk: move_folder brings the catalog along, and calls this again with the paths swapped when
// the commit fails.
std::optional<std::string> rename_folder_on_disk(const std::string& from, const std::string& to) {
  if (!is_folder(from)) return from + " is not a folder (moved or deleted?)";
  const bool to_exists = exists(to);
  // An unchanged path has to be refused here, because it would pass the case_only test below and
  // be renamed by way of the temporary name for nothing.
  if (to == from && to_exists) return to + " already exists";
  // For "/p/Trip" to "/p/trip", a file system that ignores case reports the target as existing,
  // but with the same inode, so it is only a change of case. Where case matters, a separate "trip"
  // has another inode and is refused on the next line.
  const bool case_only = catalog::text::lower(from) == catalog::text::lower(to) && (!to_exists || same_entry(from, to));
  if (to_exists && !case_only) return to + " already exists";
  // Catches a move such as "/p/a" to "/p/a/b" before make_parents could create folders inside the
  // one being moved.
  if (!case_only && rest_below(to, from)) return std::string("a folder can't move into itself");
  if (const auto parent = parent_of(to)) {
    // rename_noreplace opens the target's parent without creating it, so missing parents have to
    // be made first.
    if (auto e = make_parents(*parent)) return e;
  }
  // A change of case takes two renames, since a direct one would find its own folder under the
  // target name and stop with EEXIST. The temporary name lies beside the source, so the first
  // rename stays within one folder, and the process id keeps two processes from picking the same
  // name.
  if (case_only) {
    const auto parent = parent_of(from);
    const std::string temp = (parent ? (*parent == "/" ? "/" : *parent + "/") : std::string()) + ".zv-rename-" +
                             std::to_string(::getpid());
    if (exists(temp)) return temp + " already exists";
    std::string why;
    if (const int e = rename_noreplace(from, temp, &why)) return from + " → " + to + ": " + (e < 0 ? why : sys_error(e));
    // If the second rename fails, the folder sits under the temporary name, so it is renamed back
    // to the old one. The message reports the error of the second rename, not the outcome of going
    // back.
    if (const int e = rename_noreplace(temp, to, &why)) {
      (void)rename_noreplace(temp, from);
      return from + " → " + to + ": " + (e < 0 ? why : sys_error(e));
    }
    return std::nullopt;
  }
  std::string why;
  if (const int e = rename_noreplace(from, to, &why)) return from + " → " + to + ": " + (e < 0 ? why : sys_error(e));
  return std::nullopt;
}

std::optional<std::string> remove_empty_folder(const std::string& path) {
  if (!is_folder(path)) return path + " is not a folder";
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return path + ": " + sys_error(errno);
  bool empty = true;
  // Every entry except the two dot names counts, hidden files included. The scan serves to give a
  // clear message; rmdir below refuses a folder that gained a file in the meantime.
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") {
      empty = false;
      break;
    }
  }
  ::closedir(dir);
  if (!empty) return path + " is not empty";
  if (::rmdir(path.c_str()) != 0) return path + ": " + sys_error(errno);
  return std::nullopt;
}

// Turns the state now into the state back, where an empty path means the folder doesn't exist.
// Both given is a rename, only now removes the folder if it is empty, only back creates it, and
// neither does nothing. create_folder uses the third case.
std::optional<std::string> folder_on_disk(std::string_view now, std::string_view back) {
  if (!now.empty() && !back.empty()) {
    return rename_folder_on_disk(catalog::native_path(now), catalog::native_path(back));
  }
  if (!now.empty()) return remove_empty_folder(catalog::native_path(now));
  if (back.empty()) return std::nullopt;
  const std::string path = catalog::native_path(back);
  if (exists(path)) return std::string(back) + " already exists";
  auto folder = destination(path, false);
  if (!folder) return std::string(back) + ": " + folder.error();
  // The mode is narrowed by the process's umask. mkdirat fails with EEXIST if the name was taken
  // after the check above, so an existing folder is not taken for a new one.
  if (::mkdirat(folder->fd(), last_name(path).c_str(), 0777) != 0) return std::string(back) + ": " + sys_error(errno);
  return std::nullopt;
}

// Rewrites the slot only when it is set and folder_rest finds it at or below from; otherwise it
// stays as it is.
void follow_library_folder(std::optional<std::string>& slot, std::string_view from, std::string_view to) {
  if (!slot) return;
  if (auto rest = catalog::query::folder_rest(*slot, from)) {
    std::string out(to);
    for (const auto& part : *rest) out = joined(std::move(out), {part});
    slot = std::move(out);
  }
}

void follow_folder(Session& s, std::string_view from, std::string_view to) {
  // An empty side means a folder was created or removed, not moved, so there is no new place for
  // the session's paths to follow.
  if (from.empty() || to.empty()) return;
  s.follow_sidecar_folder(from, to);
  follow_library_folder(s.library_folder, from, to);
  follow_library_folder(s.filter.library_folder, from, to);
  if (s.browse) {
    if (auto rest = rest_below(s.browse->path, from)) {
      // Browsing "/p/a/x" while "/p/a" becomes "/p/b" continues at "/p/b/x". The filter's folder
      // is set from the same value so that the view and the browsed path agree.
      s.browse->path = joined(std::string(to), *rest);
      s.filter.folder = s.browse->path;
    }
  }
}

// Checks come first, then the sidecar repair, the disk move, one catalog commit and last the
// session's own paths. Returns the number of photos relinked, or a message. The paths are in
// stored form and turned into native ones only for disk calls.
std::expected<std::uint64_t, std::string> move_folder(Session& s, const std::string& from, const std::string& to) {
  const std::string native_from = catalog::native_path(from);
  const std::string native_to = catalog::native_path(to);
  if (!is_folder(native_from)) return std::unexpected(from + " is not a folder");
  if (s.library) {
    const std::string lib = catalog::path_text(s.library->folder().string());
    // Tested both ways: the library may lie inside the moved folder, or the moved folder inside
    // the library. Equal paths match as well.
    if (rest_below(lib, from) || rest_below(from, lib)) {
      return std::unexpected(std::string("the library's own folders can't be moved here"));
    }
  }
  rename::RealFs fs;
  // Runs before the disk changes, so a failure here leaves the folder in its place.
  if (auto r = s.repair_sidecars_with(fs); !r) return std::unexpected(r.error().message());
  if (auto e = rename_folder_on_disk(native_from, native_to)) return std::unexpected(*e);

  std::vector<Op> list;
  for (const auto& [id, photo] : s.catalog.photos()) {
    const auto* path = catalog::model::file_path(photo->source);
    if (path == nullptr) continue;
    // Moving "/p/a" to "/q/a" relinks "/p/a/x/1.jpg" to "/q/a/x/1.jpg". The file name is passed on
    // as it was, since only folders above it change.
    if (auto rest = rest_below(*path, from)) {
      list.emplace_back(ops::Relink{id, photo->file_name, catalog::model::FileSource{joined(to, *rest)}, std::nullopt});
    }
  }
  // Counted before the folder records join the list, so the result covers photos only.
  const auto relinked = static_cast<std::uint64_t>(list.size());
  for (auto& op : s.catalog.folder_records_follow(from, to)) list.push_back(std::move(op));

  const auto pf = parent_of(from);
  const auto pt = parent_of(to);
  // Decides only whether the step is labelled a rename or a move. Components are compared because
  // parent_of may leave a trailing slash.
  const bool same_parent = (!pf && !pt) || (pf && pt && components(*pf) == components(*pt));
  const std::string name = last_component(to);
  const std::string label =
      steps::step_name(same_parent ? steps::kRenameFolder : steps::kMoveFolder, {std::string_view(name)});
  // One batch makes relinks and folder records a single undo step. The folder pair has the present
  // path first and the path to return to second, like the arguments of folder_on_disk.
  if (auto r = s.commit_with_folder(label, Op(ops::Batch{std::move(list)}), FolderMove{to, from}); !r) {
    std::string text = r.error().message();
    // The disk has already changed when the commit fails, so the folder is moved back to match the
    // catalog. If that fails too, both errors reach the user.
    if (auto back = rename_folder_on_disk(native_to, native_from)) text += "; moving it back failed too: " + *back;
    return std::unexpected(std::move(text));
  }
  // Only after a successful commit; on the failure path the session has to keep pointing at the
  // old folder.
  follow_folder(s, from, to);
  return relinked;
}

std::expected<json::Value, EngineError> create_folder(Session& s, const json::Value& params) {
  constexpr std::string_view id = "folder.create";
  const auto* p = params.find("parent");
  const std::string given = p && p->if_string() ? trim_separators(*p->if_string()) : std::string();
  // A parent of only separators, such as "/", is trimmed to nothing and answered as missing.
  if (given.empty()) return std::unexpected(bad(id, "missing parent"));
  const auto name = folder_name(params);
  if (!name) return std::unexpected(bad(id, "give a folder name (no slashes)"));
  auto parent = absolute(given);
  if (!parent) return std::unexpected(bad(id, parent.error()));
  if (!is_folder(catalog::native_path(*parent))) {
    return std::unexpected(bad(id, given + " is not a folder (offline, moved or deleted?)"));
  }
  const std::string path = joined(*parent, {*name});
  if (exists(catalog::native_path(path))) return std::unexpected(bad(id, path + " already exists: choose another name"));
  if (auto e = folder_on_disk("", path)) return std::unexpected(bad(id, *e));
  // The batch is empty because no catalog record changes; the step exists to carry the folder, and
  // its empty second path means undo removes it. If the commit fails, the new folder is deleted
  // again, but only while it is still empty.
  if (auto r = s.commit_with_folder(steps::step_name(steps::kCreateFolder, {std::string_view(*name)}), Op(ops::Batch{}),
                                    FolderMove{path, ""});
      !r) {
    (void)remove_empty_folder(catalog::native_path(path));
    return std::unexpected(std::move(r.error()));
  }
  json::Object o;
  o.insert_or_assign("path", path);
  return json::Value(std::move(o));
}

// Every target is checked and planned before a file is touched, so any error or name collision
// ends the command with nothing moved. apply_file_plans then carries out all plans in one call.
std::expected<json::Value, EngineError> move_to_folder(Session& s, const json::Value& params) {
  constexpr std::string_view id = "photo.moveToFolder";
  const auto* f = params.find("folder");
  const std::string given = f && f->if_string() ? trim_separators(*f->if_string()) : std::string();
  if (given.empty()) return std::unexpected(bad(id, "missing folder"));
  auto folder = absolute(given);
  if (!folder) return std::unexpected(bad(id, folder.error()));
  if (!is_folder(catalog::native_path(*folder))) {
    return std::unexpected(bad(id, given + " is not a folder (create it first with folder.create)"));
  }
  const auto targets = s.targets(params);
  if (targets.empty()) return std::unexpected(bad(id, "no photos to move: select some or give ids"));

  std::vector<rename::RenamePlan> plans;
  std::vector<std::string> planned_lower;
  std::vector<std::string> collisions;
  for (const auto target : targets) {
    const auto* photo = s.catalog.photo(target);
    if (photo == nullptr) return std::unexpected(bad(id, "no photo " + std::to_string(target.value)));
    if (photo->local) return std::unexpected(bad(id, photo->file_name + " is not in the library (Local): add it first"));
    const auto* path = catalog::model::file_path(photo->source);
    if (path == nullptr) return std::unexpected(bad(id, photo->file_name + " has no file on disk"));
    // Several targets can share one file, which can move only once, so the first of them supplies
    // the plan.
    if (std::any_of(plans.begin(), plans.end(), [&](const auto& p) { return p.from_path == *path; })) continue;
    struct stat st {};
    if (!stat_of(catalog::native_path(*path), st) || !S_ISREG(st.st_mode)) {
      return std::unexpected(bad(id, *path + " is missing or offline: find it first (Find Missing Photos)"));
    }
    const std::string name = last_component(*path);
    if (name.empty() || name == "..") return std::unexpected(bad(id, *path + ": no file name"));
    const auto parent = parent_of(*path);
    // A photo already directly in the folder is skipped, neither an error nor counted as moved.
    // Without this its own file would be reported as a collision.
    if (parent && components(*parent) == components(*folder)) continue;
    const std::string to = joined(*folder, {name});
    const std::string lower = catalog::text::lower(to);
    // A target is taken if it is on disk or planned earlier in this loop. Planned paths are
    // compared in lower case, so "/a/IMG.jpg" and "/b/img.jpg" collide in one folder even where
    // the file system would hold both.
    if (exists(catalog::native_path(to)) ||
        std::find(planned_lower.begin(), planned_lower.end(), lower) != planned_lower.end()) {
      collisions.push_back(name);
      continue;
    }
    planned_lower.push_back(lower);
    plans.push_back(rename::RenamePlan{target, photo->file_name, photo->file_name, *path, to});
  }
  if (!collisions.empty()) {
    std::string names;
    for (const auto& n : collisions) names += (names.empty() ? "" : ", ") + n;
    return std::unexpected(bad(id, names + " already in " + given + ": nothing was moved. Rename the photo" +
                                       (collisions.size() == 1 ? "" : "s") + " first or choose another folder"));
  }
  json::Object o;
  o.insert_or_assign("folder", *folder);
  // Counts plans, not targets, and is filled in before the move; the object is returned only if
  // there was nothing to do or the move succeeded.
  o.insert_or_assign("moved", static_cast<std::uint64_t>(plans.size()));
  if (plans.empty()) return json::Value(std::move(o));
  const auto task = s.activity.start(
      "move", "Moving " + std::to_string(plans.size()) + " photo" + (plans.size() == 1 ? "" : "s"),
      activity::CancelMode::none());
  std::string shown = last_component(*folder);
  // A folder without components, such as "/", is shown by its whole path so the step name isn't
  // blank.
  if (shown.empty()) shown = *folder;
  rename::RealFs fs;
  auto r = s.apply_file_plans(fs, plans, [&](std::size_t n) {
    return steps::step_name(steps::kMoveToFolder, n, {shown});
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return json::Value(std::move(o));
}

// Collects the photos the session still refers to, so that forget_local keeps their records. Those
// named by undo and redo entries count too, as these steps may be applied later.
std::unordered_set<catalog::model::PhotoId> in_use(Session& s) {
  std::unordered_set<catalog::model::PhotoId> out;
  for (const auto id : s.visible()) out.insert(id);
  for (const auto id : s.selection.ids) out.insert(id);
  if (s.selection.active) out.insert(*s.selection.active);
  if (s.previous_photo) out.insert(*s.previous_photo);
  if (s.interaction) out.insert(s.interaction->photo);
  for (const auto& [id, settings] : s.before_states) out.insert(id);
  auto add_ops = [&](const std::vector<UndoEntry>& entries) {
    for (const auto& e : entries) e.op.photo_ids([&](catalog::model::PhotoId id) { out.insert(id); });
  };
  add_ops(s.undo);
  add_ops(s.redo);
  return out;
}

// Without days the session's own setting applies. A dry run returns the same plan before anything
// is applied or logged.
catalog::local::ForgetPlan forget_local(Session& s, bool dry_run, std::optional<std::uint32_t> days) {
  const std::uint32_t used = days.value_or(s.forget_local_days);
  const std::string now = s.clock();
  const auto used_set = in_use(s);
  // The folder the media layer reads smart previews from: the one chosen in
  // the preferences, else the library's own.
  const std::optional<std::filesystem::path> smart = s.media.smart_dir();
  // True keeps the record: the photo is in use, or its smart preview exists on disk. With no smart
  // preview folder, use alone decides. The set is built once beforehand, not anew for each photo.
  auto keep = [&](const catalog::model::Photo& p) {
    if (used_set.contains(p.id)) return true;
    if (!smart) return false;
    const auto path = smart::existing_file_path(*smart, smart::sharded_file_path(*smart, p));
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
  };
  auto plan = catalog::local::forget_local_plan(s.catalog, now, used, keep);
  if (dry_run) return plan;
  for (const auto& op : plan.ops()) {
    // A failed operation is logged and the loop goes on, so one bad record doesn't hold up the
    // rest.
    if (auto r = s.apply_system(op); !r) base::log::warn(kTarget, "forget Local records: " + r.error().message());
  }
  if (!plan.forget_ids.empty()) {
    base::log::info(kTarget, "forgot " + std::to_string(plan.forget_ids.size()) +
                                 " untouched Local record(s) of folders not browsed for " + std::to_string(used) + " days");
  }
  return plan;
}

std::expected<json::Value, EngineError> forget_local_handler(Session& s, const json::Value& params) {
  const auto* dry = params.find("dryRun");
  // Only a boolean true makes a dry run; a missing value or one of another type means the records
  // are really forgotten.
  const bool dry_run = dry && dry->if_bool() && *dry->if_bool();
  std::optional<std::uint32_t> days;
  if (const auto* v = params.find("days"); v && !v->is_null()) {
    if (v->if_u64()) {
      // Capped rather than cut to 32 bits: 5000000000 becomes 4294967295, where a plain cast would
      // wrap to 705032704 days.
      days = static_cast<std::uint32_t>(std::min<std::uint64_t>(*v->if_u64(), 4'294'967'295u));
    } else {
      return std::unexpected(bad("library.forgetLocal", "days must be a whole number (0 = never)"));
    }
  }
  const auto plan = forget_local(s, dry_run, days);
  // Compaction is asked for only when the plan really removed records.
  if (!dry_run && !plan.forget_ids.empty()) s.compact_soon();
  json::Object o;
  o.insert_or_assign("days", static_cast<std::uint64_t>(days.value_or(s.forget_local_days)));
  o.insert_or_assign("dryRun", dry_run);
  o.insert_or_assign("foldersStamped", static_cast<std::uint64_t>(plan.stamp_folders.size()));
  o.insert_or_assign("forgotten", static_cast<std::uint64_t>(plan.forget_ids.size()));
  o.insert_or_assign("keptInUse", plan.kept_in_use);
  o.insert_or_assign("keptRecent", plan.kept_recent);
  o.insert_or_assign("keptTouched", plan.kept_touched);
  o.insert_or_assign("local", plan.local_count);
  return json::Value(std::move(o));
}

}  // namespace engine::cmd::browse

namespace engine::cmd::internal {
namespace {

using R = std::expected<json::Value, EngineError>;

// Shared answer of rename and move: a plain message from browse::move_folder becomes an error
// under the command's id, a count becomes the new path and the number relinked.
R moved(std::string_view id, std::expected<std::uint64_t, std::string> r, const std::string& path) {
  if (!r) return std::unexpected(bad(id, r.error()));
  json::Object o;
  o.insert_or_assign("path", path);
  o.insert_or_assign("relinked", *r);
  return json::Value(std::move(o));
}

// A missing or non-string path is an error, but one made only of separators succeeds with an empty
// string, so callers have to handle an empty path themselves.
std::expected<std::string, EngineError> folder_path_param(const json::Value& params, std::string_view id) {
  const auto* p = params.find("path");
  if (p == nullptr || !p->if_string()) return std::unexpected(bad(id, "missing path"));
  std::string_view text = *p->if_string();
  while (!text.empty() && (text.back() == '/' || text.back() == '\\')) text.remove_suffix(1);
  if (text.empty()) return std::string();
  auto abs = missing::absolute_lexical(text);
  if (!abs) return std::unexpected(bad(id, abs.error()));
  return *abs;
}

R rename_folder(Session& s, const json::Value& params) {
  constexpr std::string_view id = "folder.rename";
  auto path = folder_path_param(params, id);
  if (!path) return std::unexpected(std::move(path.error()));
  const auto* v = params.find("name");
  std::optional<std::string> name;
  if (v && v->if_string()) {
    std::string n(catalog::text::trim(*v->if_string()));
    if (!n.empty() && n != "." && n != ".." && n.find_first_of("/\\") == std::string::npos) name = std::move(n);
  }
  if (!name) return std::unexpected(bad(id, "give a folder name (no slashes)"));
  std::string target;
  const auto slash = path->rfind('/');
  if (path->empty() || slash == std::string::npos) {
    target = *path + (path->empty() ? "" : "/") + *name;
  } else {
    // Keeps everything up to and including the last slash, so "/p/old" with the name "new" becomes
    // "/p/new".
    target = path->substr(0, slash + 1) + *name;
  }
  return moved(id, browse::move_folder(s, *path, target), target);
}

// The folder keeps its own name inside the new parent: "/p/a" into "/q" gives "/q/a". Missing
// folders on the way to the target are created by rename_folder_on_disk.
R move_folder(Session& s, const json::Value& params) {
  constexpr std::string_view id = "folder.move";
  auto path = folder_path_param(params, id);
  if (!path) return std::unexpected(std::move(path.error()));
  const auto* into = params.find("into");
  if (into == nullptr || !into->if_string()) return std::unexpected(bad(id, "missing into"));
  const auto slash = path->rfind('/');
  const std::string last = slash == std::string::npos ? *path : path->substr(slash + 1);
  // Without a real last name the target would be the receiving folder itself or a path leading out
  // of it.
  if (last.empty() || last == ".." || last == ".") return std::unexpected(bad(id, "bad path"));
  auto base = missing::absolute_lexical(*into->if_string());
  if (!base) return std::unexpected(bad(id, base.error()));
  const std::string target = (base->ends_with('/') ? *base : *base + "/") + last;
  return moved(id, browse::move_folder(s, *path, target), target);
}

}  // namespace

// The unqualified names are this namespace's wrappers, which read the parameters and check them;
// browse::move_folder takes finished paths and doesn't fit the handler signature.
void add_browse_handlers(HandlerMap& map) {
  map.emplace("folder.rename", rename_folder);
  map.emplace("folder.move", move_folder);
  map.emplace("folder.create", browse::create_folder);
  map.emplace("photo.moveToFolder", browse::move_to_folder);
  map.emplace("library.forgetLocal", browse::forget_local_handler);
}

}  // namespace engine::cmd::internal
