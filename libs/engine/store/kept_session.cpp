/*
 * Saves a session's catalog as a library in a time-stamped folder, and later reports such folders
 * once. The two halves communicate only through the disk: an empty mark file beside the folder,
 * named after it, says that it is still to be reported. Keeping writes the library first and the
 * mark second; reporting removes the mark, then reads the photo count from the library's snapshot.
 */
#include "engine/store/kept_session.hpp"

#include <algorithm>
#include <ctime>
#include <system_error>

#include "base/log.hpp"
#include "catalog/journal.hpp"
#include "catalog/safe_file.hpp"
#include "catalog/store.hpp"
#include "engine/store/library_folder.hpp"

namespace engine::library {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kKeptLog = "engine::library";
// A kept session's folder beside a file of this name is still to be told.
constexpr std::string_view kToTell = ".to-tell";

// Local time to the second, with dots in place of colons; "kept" stands in when the time can't be
// formatted, giving "Session kept".
std::string stamp_now() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  char text[32] = {};
  if (!::localtime_r(&now, &local) || std::strftime(text, sizeof text, "%Y-%m-%d %H.%M.%S", &local) == 0) return "kept";
  return text;
}

}  // namespace

std::expected<fs::path, std::string> keep_session(const fs::path& settings, const catalog::Catalog& catalog) {
  const fs::path kept = settings / std::string(kKeptSessionsFolder);
  if (auto ec = make_library_folder(kept)) return std::unexpected(kept.string() + ": " + os_message(ec));
  const std::string base = "Session " + stamp_now();
  fs::path folder = kept / base;
  std::error_code ec;
  // Two sessions kept within the same second would share a name, so the second gets " (2)".
  // symlink_status doesn't follow links, so even a dangling link counts as taken.
  for (int k = 2; fs::exists(fs::symlink_status(folder, ec)) && k <= 1000; ++k)
    folder = kept / (base + " (" + std::to_string(k) + ")");
  if (auto e = make_library_folder(folder)) return std::unexpected(folder.string() + ": " + os_message(e));
  // A library of its own, made as a new one is, whose first snapshot holds
  // the session's catalog.
  const catalog::CatalogData data = catalog.data();
  auto opened = catalog::journal::Journal::open(std::make_unique<catalog::store::FsStore>(folder),
                                                [&](catalog::Catalog& c) { c = catalog::Catalog(data); });
  if (!opened) return std::unexpected(folder.string() + ": " + opened.error().message());
  // Reached only once the library has opened, so a failed one leaves no mark. Failing to write the
  // mark is just logged: the library exists and its folder is still returned.
  if (auto w = catalog::safe_file::write_atomic(kept / (folder.filename().string() + std::string(kToTell)), ""); !w)
    base::log::warn(kKeptLog, "library: the kept session " + folder.string() + " can't be marked to be told: " +
                                  w.error().message());
  base::log::warn(kKeptLog, "library: the session without a library ended with " +
                                std::to_string(catalog.photos().size()) + " photo(s) and changes nobody could be "
                                "asked about; kept as the library " + folder.string());
  return folder;
}

std::vector<KeptSession> kept_sessions_to_tell(const fs::path& settings) {
  std::vector<KeptSession> out;
  const fs::path kept = settings / std::string(kKeptSessionsFolder);
  std::error_code ec;
  std::vector<fs::path> marks;
  for (fs::directory_iterator it(kept, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.ends_with(kToTell)) marks.push_back(it->path());
  }
  // Names begin with the date and time, so sorting puts sessions from different seconds in time
  // order.
  std::sort(marks.begin(), marks.end());
  for (const fs::path& mark : marks) {
    const std::string name = mark.filename().string();
    const fs::path folder = kept / name.substr(0, name.size() - kToTell.size());
    std::error_code gone;
    // Removed before the folder is checked, so a mark whose folder is gone is cleared too.
    fs::remove(mark, gone);
    if (!fs::is_directory(folder, gone)) continue;
    KeptSession s{folder, 0};
    // An unreadable snapshot leaves the count at 0, and the session is still reported.
    if (auto snap = catalog::store::FsStore(folder).read_text(catalog::journal::kSnapFile); snap && *snap) {
      if (auto file = catalog::journal::read_snap_file((*snap)->view())) s.photos = file->catalog.photos.size();
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace engine::library
