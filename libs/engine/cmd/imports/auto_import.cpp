// library.autoImport and library.autoImportScan: a watched folder whose
// photos are imported once they have finished arriving (seen twice with the
// same, non-zero size).

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <unordered_set>

#include "catalog/path_text.hpp"
#include "catalog/text.hpp"
#include "engine/cmd/handlers.hpp"
#include "engine/cmd/library/library.hpp"
#include "engine/files/walk.hpp"
#include "engine/importing/sources.hpp"
#include "engine/session/session.hpp"

namespace engine::cmd::library {

namespace {

// stat follows links, so a link to a folder counts as a folder. A path that cannot be examined
// gives false, just like a plain file.
bool is_folder_path(const std::string& text) {
  struct stat st {};
  return ::stat(catalog::native_path(text).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Stops at one character so that the root stays "/" and does not become empty: "/a//" gives "/a".
std::string without_trailing_slashes(std::string_view text) {
  while (text.size() > 1 && text.ends_with('/')) text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

// Lists the regular files directly in the folder with their sizes in bytes, in whatever order the
// system returns them. File types are not filtered here, so a text file is listed too.
std::expected<AutoImportListing, std::string> list_auto_import_folder(const std::string& folder) {
  const std::string native = catalog::native_path(folder);
  DIR* dir = ::opendir(native.c_str());
  if (!dir) return std::unexpected(folder + ": " + std::strerror(errno));
  AutoImportListing out;
  // Adds a slash only when there is none, so "/w" and "/w/" both give "/w/a.jpg". The scan
  // compares paths as text, and a doubled slash would make a known file look new.
  const std::string base = native.ends_with('/') ? native : native + "/";
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name(e->d_name);
    if (name.empty() || name.front() == '.') continue;
    const std::string path = base + std::string(name);
    struct stat st {};
    // Follows links, so a link to a file is listed with its target's size. Subfolders, dangling
    // links and files that vanished since readdir are passed over without an error.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    out.emplace_back(catalog::path_text(path), static_cast<std::uint64_t>(st.st_size));
  }
  ::closedir(dir);
  return out;
}

// Compares text only and never looks at the disk. For the folder "/w", "/w/a.jpg" passes, while
// "/w/sub/c.jpg" has the parent "/w/sub" and "/w/../x.jpg" has the parent "/w/..", so both fail.
bool lies_directly_in(std::string_view path, std::string_view folder) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view name = path.substr(slash + 1);
  if (name.empty() || name.front() == '.') return false;  // also "." and ".."
  // The slash is kept in the cut so that a file in the root has the parent "/" and not an empty
  // text.
  const std::string parent = without_trailing_slashes(path.substr(0, slash + 1));
  return parent == without_trailing_slashes(folder);
}

}  // namespace engine::cmd::library

namespace engine::cmd::internal {
namespace {

using R = std::expected<json::Value, EngineError>;

constexpr std::string_view kSettings = "library.autoImport";
constexpr std::string_view kScan = "library.autoImportScan";
// kHandedOver: the scan memory's mark of a file already given to an import.
constexpr std::uint64_t kHandedOver = std::numeric_limits<std::uint64_t>::max();

json::Value optional_text(const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(); }

// All three keys are present in the reply, with null for a folder or album that is not set.
json::Value auto_settings(const Session& s) {
  json::Object o;
  o.insert_or_assign("album", optional_text(s.import_defaults.auto_album));
  o.insert_or_assign("copy", s.import_defaults.auto_copy);
  o.insert_or_assign("folder", optional_text(s.import_defaults.auto_folder));
  return json::Value(std::move(o));
}

// trimmed_text: the value's text trimmed of white space, when it is a text
// that is not blank.
std::optional<std::string> trimmed_text(const json::Value* v) {
  if (!v || !v->is_string()) return std::nullopt;
  std::string t(catalog::text::trim(v->as_string()));
  if (t.empty()) return std::nullopt;
  return t;
}

// Changes only the settings whose keys are given, then saves them and replies with all of them.
// Every check of the folder comes before the first assignment, so a refused folder leaves the
// settings as they were.
R auto_import(Session& s, const json::Value& params) {
  const json::Value* folder = params.is_object() ? params.find("folder") : nullptr;
  const json::Value* copy = params.is_object() ? params.find("copy") : nullptr;
  const json::Value* album = params.is_object() ? params.find("album") : nullptr;
  std::optional<std::string> new_folder = trimmed_text(folder);
  // A relative folder would be looked for wherever each start of the
  // program happens to run: refused as an import refuses one.
  if (auto why = new_folder ? import::relative_refusal(*new_folder) : std::nullopt) {
    return std::unexpected(bad(kSettings, "`" + *new_folder + "` is not watched: it is " + *why));
  }
  if (new_folder && !library::is_folder_path(*new_folder)) return std::unexpected(bad(kSettings, "`" + *new_folder + "` is not a folder"));
  if (new_folder) {
    if (auto why = walk::scan_refusal(catalog::native_path(*new_folder))) {
      return std::unexpected(bad(kSettings, "`" + *new_folder + "` is not watched: it is " + *why));
    }
  }
  auto& d = s.import_defaults;
  // new_folder is empty both when the key is missing and when it is null or blank. Testing the
  // parameter itself tells these apart: a missing key keeps the watched folder, a null one stops
  // the watching.
  if (folder) d.auto_folder = std::move(new_folder);
  if (copy && copy->is_bool()) d.auto_copy = copy->as_bool();
  if (album) d.auto_album = trimmed_text(album);
  if (auto saved = s.save_prefs(); !saved) return std::unexpected(std::move(saved.error()));
  return auto_settings(s);
}

// listing_of: the caller's listing, entries of the wrong form dropped; none
// when the parameter is missing or not a list.
std::optional<library::AutoImportListing> listing_of(const json::Value& params) {
  const json::Value* v = params.is_object() ? params.find("listing") : nullptr;
  if (!v || !v->is_array()) return std::nullopt;
  library::AutoImportListing out;
  // Items after the first two in an entry are ignored. A list with no usable entry still comes
  // back as an empty listing, not as none, so the scan does not read the folder in its place.
  for (const auto& e : v->as_array()) {
    if (!e.is_array() || e.as_array().size() < 2) continue;
    const auto& pair = e.as_array();
    if (!pair[0].is_string()) continue;
    auto size = pair[1].unsigned_integer();
    if (!size) continue;
    out.emplace_back(pair[0].as_string(), *size);
  }
  return out;
}

// Takes the files from the caller's listing or from the disk, compares their sizes with those of
// earlier scans, and imports the steady ones or hands the import's parameters back. With no
// watched folder it replies with a null folder and an empty list.
R auto_import_scan(Session& s, const json::Value& params) {
  json::Object result;
  if (!s.import_defaults.auto_folder) {
    result.insert_or_assign("folder", json::Value());
    result.insert_or_assign("imported", json::Array{});
    return json::Value(std::move(result));
  }
  const std::string folder = *s.import_defaults.auto_folder;
  result.insert_or_assign("folder", folder);
  result.insert_or_assign("imported", json::Array{});

  std::unordered_set<std::string> known;
  for (const auto& [id, photo] : s.catalog.photos()) {
    if (const std::string* path = catalog::model::file_path(photo->source)) known.insert(*path);
  }
  auto listing = listing_of(params);
  if (!listing) {
    auto listed = library::list_auto_import_folder(folder);
    if (!listed) return std::unexpected(bad(kScan, listed.error()));
    listing = std::move(*listed);
  }

  // Only files of the watched folder itself: a caller's listing must not
  // bring any other file into the library, nor have it moved away.
  std::vector<std::string> ready;
  for (auto& [path, size] : *listing) {
    if (!library::lies_directly_in(path, folder)) continue;
    if (known.contains(path)) continue;
    // A path seen for the first time only has its size stored. With sizes 500, 800 and 800 over
    // three scans, the first is stored, the second differs and replaces it, and the third matches,
    // so the file is ready.
    auto [slot, fresh] = s.import_stamps.try_emplace(path, size);
    if (fresh) continue;
    // Must come before the size is stored below, which would overwrite the mark and let the file
    // be offered again.
    if (slot->second == kHandedOver) continue;
    // Worked out before the stored size is replaced, since afterwards the two would be equal at
    // every scan.
    const bool steady = size != 0 && slot->second == size;
    slot->second = size;
    if (steady) ready.push_back(path);
  }
  if (ready.empty()) return json::Value(std::move(result));

  json::Object p;
  json::Array paths;
  for (const auto& path : ready) paths.emplace_back(path);
  p.insert_or_assign("paths", json::Value(std::move(paths)));
  p.insert_or_assign("mode", s.import_defaults.auto_copy ? "copy" : "add");
  // Skip, because the import's default would restore a photo the user has deleted when its file
  // arrives here again.
  p.insert_or_assign("onDeleted", "skip");
  if (const auto& name = s.import_defaults.auto_album) {
    std::optional<std::uint64_t> found;
    // Only a regular album can receive photos, so folders and smart albums of that name are passed
    // over. Case is ignored for ASCII letters. Without a match the name is passed on, and the
    // import makes the album.
    for (const auto& [id, a] : s.catalog.albums()) {
      if (!a.folder && !a.is_smart() && catalog::text::ascii_iequal(a.name, *name)) {
        found = id.value;
        break;
      }
    }
    if (found) {
      p.insert_or_assign("album", *found);
    } else {
      p.insert_or_assign("albumName", *name);
    }
  }
  // Marked before the import runs, because with "start" false the caller runs it and nothing here
  // learns of the outcome.
  for (const auto& path : ready) s.import_stamps[path] = kHandedOver;

  const json::Value* start = params.is_object() ? params.find("start") : nullptr;
  // Only an explicit false hands the import back. A missing or non-boolean "start" runs it here.
  if (start && start->is_bool() && !start->as_bool()) {
    result.insert_or_assign("import", json::Value(std::move(p)));
    return json::Value(std::move(result));
  }

  // The import selects what it adds. An automatic scan should not move the user's selection, so it
  // is put back after a successful import.
  const view::Selection kept = s.selection;
  auto imported = s.execute("library.import", json::Value(std::move(p)));
  if (!imported) {
    // Offered again after two more scans rather than never until the
    // library is opened again.
    for (const auto& path : ready) s.import_stamps.erase(path);
    return std::unexpected(std::move(imported.error()));
  }
  s.selection = kept;
  const json::Value* ids = imported->find("imported");
  result.insert_or_assign("imported", ids ? *ids : json::Value());
  if (const json::Value* w = imported->find("warnings")) result.insert_or_assign("warnings", *w);
  return json::Value(std::move(result));
}

}  // namespace

void add_auto_import_handlers(HandlerMap& map) {
  // These ids must stay equal to kSettings and kScan, which name the command in the refusals.
  map.emplace("library.autoImport", auto_import);
  map.emplace("library.autoImportScan", auto_import_scan);
}

}  // namespace engine::cmd::internal
