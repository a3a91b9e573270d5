/*
 * Decides from names and file types whether a path belongs to a Lightroom catalog, and tries to
 * name the catalog file. lightroom_catalog_at tests the most specific names first and falls back
 * to listing a folder through find_lrcat. A result with an empty catalog still means the path was
 * recognised; only nullopt means it was not.
 */
#include "engine/foreign/lightroom_folder.hpp"

#include <array>
#include <string>

#include "base/utf8.hpp"
#include "catalog/text.hpp"
#include "engine/store/library_folder.hpp"

namespace engine::lightroom_folder {
namespace fs = std::filesystem;
namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Compares the name as written, so a caller can cut suffix.size() bytes from that same name after
// a match.
bool ends_with_ascii_ci(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && catalog::text::ascii_iequal(s.substr(s.size() - suffix.size()), suffix);
}

// With the error code, a missing or unreadable path gives false instead of an exception. Symbolic
// links are followed.
bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::status(p, ec));
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(fs::status(p, ec));
}

constexpr std::array<std::string_view, 4> kCompanions = {"-wal", "-shm", "-journal", ".lock"};
// The loop using these stops at the first match, so " Smart Previews" must come before "
// Previews". Otherwise "Trip Smart Previews" would be cut to "Trip Smart".
constexpr std::array<std::string_view, 4> kDataWords = {" Smart Previews", " Previews", " Helper", " Sync"};

}  // namespace

bool is_lrcat_name(std::string_view name) { return ends_with(catalog::text::lower(name), ".lrcat"); }

// Directory order is unspecified, so the smallest name is kept to make the choice stable. A folder
// that cannot be opened gives none.
std::optional<fs::path> find_lrcat(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  std::optional<fs::path> best;
  std::size_t seen = 0;
  for (; it != fs::directory_iterator() && seen < kMaxEntries; it.increment(ec)) {
    ++seen;
    if (ec) break;
    const fs::path entry = it->path();
    const std::string name = entry.filename().string();
    // The name tests come first, so the file type is queried only for entries with a matching
    // name.
    if (!base::valid_utf8(name) || !is_lrcat_name(name) || !is_regular(entry)) continue;
    if (!best || entry.filename().string() < best->filename().string()) best = entry;
  }
  return best;
}

std::optional<fs::path> catalog_or_scan(const std::optional<fs::path>& candidate,
                                        const std::optional<fs::path>& folder) {
  if (candidate && is_regular(*candidate)) return candidate;
  if (folder) return find_lrcat(*folder);
  return std::nullopt;
}

std::optional<Foreign> lightroom_catalog_at(const fs::path& given) {
  // "folder/" names the folder itself.
  fs::path path = given;
  while (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  const std::string raw_name = path.filename().string();
  // The name is left out when it is empty, a dot name or not valid UTF-8; such a path can then be
  // matched only through l.
  const std::optional<std::string> n =
      !raw_name.empty() && raw_name != "." && raw_name != ".." && base::valid_utf8(raw_name) ? std::optional(raw_name)
                                                                                         : std::nullopt;
  const std::string l = raw_name.empty() ? std::string() : catalog::text::lower(raw_name);
  const fs::path parent_path = path.parent_path();
  const std::optional<fs::path> p = parent_path.empty() ? std::nullopt : std::optional(parent_path);
  const bool d = is_dir(path);

  // Must stay ahead of the name tests, so that a library folder is accepted whatever its name or
  // content.
  if (d && library::is_library(path)) return std::nullopt;
  // A path with this ending that does not exist is still recognised, but with no catalog.
  if (ends_with(l, ".lrcat") && !d) return Foreign{is_regular(path) ? std::optional(path) : std::nullopt};
  for (std::string_view s : kCompanions) {
    if (d || !ends_with(l, std::string(".lrcat") + std::string(s))) continue;
    if (n && p && ends_with_ascii_ci(*n, s)) {
      // "Trip.lrcat-wal" loses 4 bytes and gives "Trip.lrcat". If that is no regular file, the
      // parent folder is scanned instead.
      const fs::path base = *p / n->substr(0, n->size() - s.size());
      if (is_regular(base)) return Foreign{base};
    }
    return Foreign{p ? find_lrcat(*p) : std::nullopt};
  }
  if (n) {
    if (ends_with_ascii_ci(*n, "-data") && is_lrcat_name(n->substr(0, n->size() - 5))) {
      std::optional<fs::path> candidate;
      if (p) candidate = *p / n->substr(0, n->size() - 5);
      return Foreign{catalog_or_scan(candidate, p)};
    }
    if (ends_with_ascii_ci(*n, ".lrdata")) {
      // "Trip Previews.lrdata" becomes "Trip Previews", then "Trip", and the candidate is
      // "Trip.lrcat". Without a known word the whole stem is used.
      std::string t = n->substr(0, n->size() - 7);
      std::string b = t;
      for (std::string_view w : kDataWords) {
        if (ends_with_ascii_ci(t, w)) {
          b = t.substr(0, t.size() - w.size());
          break;
        }
      }
      std::optional<fs::path> candidate;
      if (p) candidate = *p / (b + ".lrcat");
      return Foreign{catalog_or_scan(candidate, p)};
    }
  }
  // Catches names that n rejected, such as invalid UTF-8, where no candidate name is built.
  if (ends_with(l, ".lrdata") || ends_with(l, ".lrcat-data")) return Foreign{p ? find_lrcat(*p) : std::nullopt};
  if (d) {
    if (auto found = find_lrcat(path)) return Foreign{found};
    // The name alone is not enough: without a catalog in the parent folder, a "Backups" folder is
    // not recognised.
    if (l == "backups" && p) {
      if (auto found = find_lrcat(*p)) return Foreign{found};
    }
  }
  return std::nullopt;
}

}  // namespace engine::lightroom_folder
