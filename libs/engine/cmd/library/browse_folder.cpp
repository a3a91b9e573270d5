// library.browse and photo.addToLibrary: a folder's photos shown in place as
// Local photos (read where they lie, never copied), the folders' browse
// stamps, and Local photos joining the library.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <unordered_set>

#include "base/folder_walk.hpp"
#include "catalog/local.hpp"
#include "catalog/path_text.hpp"
#include "catalog/stacks.hpp"
#include "engine/cmd/library/browse.hpp"
#include "engine/files/walk.hpp"
#include "engine/cmd/command.hpp"
#include "engine/cmd/handlers.hpp"
#include "engine/importing/import.hpp"
#include "engine/importing/sources.hpp"
#include "engine/session/session.hpp"

namespace engine::cmd::browse {

namespace ops = catalog::ops;

namespace {

// The command id that bad() names in its error texts, so it has to match the key under which
// add_browse_folder_handlers registers browse.
constexpr std::string_view kBrowse = "library.browse";

// Stops at one character, so "/" stays the root instead of becoming empty; "/a//" becomes "/a".
std::string trailing_separators_removed(std::string text) {
  while (text.size() > 1 && (text.ends_with('/') || text.ends_with('\\'))) text.pop_back();
  return text;
}

}  // namespace

std::expected<std::string, std::string> lexically_absolute(std::string_view path) {
  if (path.empty()) return std::unexpected(std::string("cannot make an empty path absolute"));
  std::string joined;
  if (!path.starts_with('/')) {
    std::string cwd(4096, '\0');
    // ERANGE means the buffer is too small, so it doubles (4096, then 8192) and the call is
    // repeated; another error, such as a deleted working folder, ends with its text.
    while (!::getcwd(cwd.data(), cwd.size())) {
      if (errno != ERANGE) return std::unexpected(std::string(std::strerror(errno)));
      cwd.resize(cwd.size() * 2);
    }
    // getcwd fills only the front of the buffer; without the cut the zero bytes behind it would
    // end up inside the path.
    cwd.resize(std::strlen(cwd.c_str()));
    joined = catalog::path_text(cwd) + "/";
  }
  joined += path;
  std::string out;
  std::size_t i = 0;
  while (i < joined.size()) {
    // A last part without a slash after it gives npos, which min turns into the end of the text.
    const std::size_t next = std::min(joined.find('/', i), joined.size());
    const std::string_view part = std::string_view(joined).substr(i, next - i);
    // "/a//b/./c/" splits into "", a, "", b, ".", c and comes out as "/a/b/c". A ".." is copied
    // through, because dropping it with the name before it would lead elsewhere when that name is
    // a link.
    if (!part.empty() && part != ".") {
      out += '/';
      out += part;
    }
    i = next + 1;
  }
  return out.empty() ? std::string("/") : out;
}

std::expected<std::string, std::string> browsed_folder(std::string_view given) {
  // A relative path means nothing to the program: refused as an import
  // refuses one.
  if (auto why = import::relative_refusal(given)) return std::unexpected(std::string(given) + " is not browsed: it is " + *why);
  // An empty text passes the check above and is refused here; a relative one has already been
  // turned away, so the working folder is not joined on this road.
  return lexically_absolute(given);
}

std::optional<std::string> folder_link_refusal(const std::string& native) {
  const auto walked = base::folder_walk::walk_named(native, false);
  if (!walked.refused()) return std::nullopt;
  return base::folder_walk::refusal(walked.link, walked.target, /*read=*/true);
}

// The link check runs first, so its words win when both checks would refuse.
std::optional<std::string> browse_refusal(std::string_view given, const std::string& native) {
  if (auto link = folder_link_refusal(native)) return link;
  if (auto why = walk::scan_refusal(native)) return std::string(given) + " is not browsed: it is " + *why;
  return std::nullopt;
}

std::expected<std::vector<std::string>, std::string> listed_files(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return std::unexpected(std::string(std::strerror(errno)));
  std::vector<std::string> out;
  const std::string base = folder.ends_with('/') ? folder : folder + "/";
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name(e->d_name);
    // The name is tested before the disk is asked about the file; the leading dot also drops "."
    // and "..".
    if (name.empty() || name.front() == '.' || !import::is_supported_path(name)) continue;
    const std::string path = base + std::string(name);
    struct stat st {};
    // stat follows links, so a link to a photo is listed, while a broken link or a folder named
    // like a photo is passed over.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    out.push_back(catalog::path_text(path));
  }
  ::closedir(dir);
  // readdir promises no order. Byte order puts capitals first: "B.JPG" before "a.jpg".
  std::sort(out.begin(), out.end());
  return out;
}

std::expected<std::vector<std::string>, std::string> folder_files(const std::string& folder, bool subfolders) {
  if (subfolders) return import::expand_within({folder}, std::nullopt, import::kMaxDepth, import::kMaxEntries).files;
  return listed_files(catalog::native_path(folder));
}

std::size_t stamp_browsed(Session& s, const std::vector<std::string>& files, const std::string& folder) {
  // The browsed folder goes in first, so it is stamped even when it holds no photos; the set keeps
  // each folder once.
  std::set<std::string> folders{folder};
  for (const auto& f : files) {
    const auto slash = f.rfind('/');
    // For a file directly in the root, such as "/x.jpg", one character is kept, giving "/" and not
    // an empty folder.
    if (slash != std::string::npos) folders.insert(trailing_separators_removed(f.substr(0, slash == 0 ? 1 : slash)));
  }
  const std::string now = s.now();
  const auto now_secs = catalog::stacks::iso_seconds(now);
  std::vector<catalog::Op> stamps;
  for (const auto& f : folders) {
    if (auto last = catalog::local::last_browsed(s.catalog, f); last && now_secs) {
      if (auto then = catalog::stacks::iso_seconds(*last)) {
        const std::int64_t age = *now_secs - *then;
        // An age of 3599 seconds skips the folder, 3600 stamps it again. A negative age, from a
        // clock that was set back, stamps too, or the future stamp would block new ones until the
        // clock caught up.
        if (age >= 0 && age < 3600) continue;
      }
    }
    stamps.emplace_back(ops::SetBrowsed{f, now});
  }
  if (stamps.empty()) return 0;
  // Counted before the batch takes the list over by move.
  const std::size_t n = stamps.size();
  // Not an undo step: a stamp only tells when the folder was last looked at.
  if (auto r = s.apply_system(catalog::Op(ops::Batch{std::move(stamps)})); !r) return 0;
  return n;
}

std::expected<json::Value, EngineError> browse(Session& s, const json::Value& params) {
  auto given = str_param(params, "path");
  if (!given) return std::unexpected(bad(kBrowse, "missing `path`"));
  auto absolute = browsed_folder(*given);
  if (!absolute) return std::unexpected(bad(kBrowse, absolute.error()));
  const std::string native = catalog::native_path(*absolute);
  struct stat st {};
  // stat follows links, so a link to a folder passes here and is left to browse_refusal, which has
  // to run before anything is listed.
  if (::stat(native.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::unexpected(bad(kBrowse, *given + ": not a folder"));
  }
  if (auto why = browse_refusal(*given, native)) return std::unexpected(bad(kBrowse, std::move(*why)));
  const std::string folder = trailing_separators_removed(*absolute);
  // Without a boolean `subfolders` the setting of the previous browse carries over; the first
  // browse starts with false.
  bool subfolders = s.browse ? s.browse->subfolders : false;
  if (const json::Value* v = params.is_object() ? params.find("subfolders") : nullptr; v && v->is_bool()) {
    subfolders = v->as_bool();
  }

  auto listed = folder_files(folder, subfolders);
  // A folder that cannot be listed (no permission, gone meanwhile) is the
  // folder's failure, not the parameters'.
  if (!listed) return std::unexpected(EngineError::message_text(*given + ": " + listed.error()));
  std::vector<std::string> files = std::move(*listed);

  import::ImportOptions options;
  options.mode = import::ImportMode::Add;
  options.local = true;
  // When the import fails as a whole, the stamps and the view stay as they were; files that fail
  // singly are only counted in the answer.
  auto report = import::import_with(s, files, options);
  if (!report) return std::unexpected(std::move(report.error()));

  // The result is dropped on purpose: a stamp that could not be applied does not fail the browse.
  stamp_browsed(s, files, folder);
  s.browse = view::Browse{folder, subfolders};
  s.source = view::LibrarySource::of(view::LibrarySource::Kind::Folder);

  json::Object o;
  o.insert_or_assign("failed", static_cast<std::uint64_t>(report->failed.size()));
  o.insert_or_assign("new", static_cast<std::uint64_t>(report->imported.size()));
  o.insert_or_assign("path", folder);
  // Has to come after the view is switched above, since it counts what the new view shows, known
  // photos included: one new file beside two known ones gives "new" 1 and "photos" 3.
  o.insert_or_assign("photos", static_cast<std::uint64_t>(s.visible().size()));
  o.insert_or_assign("subfolders", subfolders);
  return json::Value(std::move(o));
}

std::expected<json::Value, EngineError> add_to_library(Session& s, const json::Value& params) {
  std::vector<catalog::Op> list;
  std::unordered_set<std::uint64_t> seen;
  for (auto id : s.targets(params)) {
    const auto* p = s.catalog.photo(id);
    // The insert stands last, so a repeated id adds one change only: with 11 and 12 Local and 10
    // not, the ids 11, 10, 12, 11, 99 give two.
    if (!p || !p->local || !seen.insert(id.value).second) continue;
    list.emplace_back(ops::SetLocal{id, false});
  }
  const std::uint64_t added = list.size();
  // With nothing to add no commit is made, so no empty undo step appears and the answer is 0.
  if (added != 0) {
    if (auto r = s.commit("Add to My Photos", catalog::Op(ops::Batch{std::move(list)})); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  json::Object o;
  o.insert_or_assign("added", added);
  return json::Value(std::move(o));
}

}  // namespace engine::cmd::browse

namespace engine::cmd::internal {

void add_browse_folder_handlers(HandlerMap& map) {
  map.emplace("library.browse", browse::browse);
  map.emplace("photo.addToLibrary", browse::add_to_library);
}

}  // namespace engine::cmd::internal
