#include "engine/lightroom/read.hpp"
#include "base/utf8.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "base/parallel.hpp"
#include "catalog/dates.hpp"
#include "catalog/path_text.hpp"
#include "engine/lightroom/catalog.hpp"
#include "json/json.hpp"

namespace engine::lightroom_catalog {

namespace {

namespace fs = std::filesystem;
using std::unexpected;

// Metadata of a file for the unchanged check; none when it cannot be read.
struct Stamp {
  std::uint64_t size = 0;
  std::optional<std::pair<std::int64_t, std::int64_t>> mtime;
  bool operator==(const Stamp&) const = default;
};

std::expected<Stamp, std::string> stamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return unexpected(std::string(std::strerror(errno)));
  Stamp s;
  s.size = static_cast<std::uint64_t>(st.st_size);
  s.mtime = std::pair<std::int64_t, std::int64_t>{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  return s;
}

std::optional<Stamp> log_stamp(const std::string& path) {
  auto s = stamp(path);
  return s ? std::optional(*s) : std::nullopt;
}

constexpr std::string_view kChanged = "catalog changed during reading; close Lightroom and retry";

// as_text: a path's bytes as UTF-8, invalid sequences replaced by U+FFFD.
std::string as_text(const std::string& bytes) { return base::utf8_replacing_invalid(bytes); }

// take_text: a row's text value, moved out (a develop text is kilobytes,
// and a catalog has one per photo).
std::string take_text(json::Value& row, std::string_view key) {
  json::Value* v = row.is_object() ? row.find(key) : nullptr;
  std::string* s = v ? v->if_string() : nullptr;
  return s ? std::exchange(*s, {}) : std::string();
}

// name_skipped: the warnings of images whose XMP was skipped or could not
// be read name the image's file: "image 3 (/photos/a.jpg): XMP skipped: …".
void name_skipped(CatalogImport& model, const std::vector<XmpSkip>& skipped) {
  if (skipped.empty()) return;
  std::unordered_map<std::int64_t, const std::string*> path_of;
  for (const auto& p : model.photos) path_of.try_emplace(p.source_id, &p.path);
  for (const auto& s : skipped) {
    auto it = path_of.find(s.image);
    if (it == path_of.end() || s.warning >= model.warnings.size()) continue;
    std::string& w = model.warnings[s.warning];
    const std::string head = "image " + std::to_string(s.image);
    if (w.starts_with(head + ": ")) w.insert(head.size(), " (" + catalog::shown_text(*it->second) + ")");
  }
}

// Foreign: a table's odd text values (not UTF-8, or holding a NUL), by
// the id of their row.
using Foreign = std::unordered_map<std::int64_t, std::vector<OddText>>;

Foreign foreign_by(const std::vector<json::Value>& rows, std::vector<OddText> found, std::string_view key) {
  Foreign out;
  for (auto& f : found) out[number_for_job(rows[f.row], key)].push_back(std::move(f));
  return out;
}

// native_of: the bytes a row's column names a file by: the text, or the
// bytes of text that is not UTF-8.
std::string native_of(const Foreign& foreign, std::int64_t id, const json::Value& row, std::string_view column) {
  if (auto it = foreign.find(id); it != foreign.end()) {
    for (const auto& f : it->second) {
      if (f.column == column) return f.bytes;
    }
  }
  return text(row, column);
}

// up_to_nul: a catalog's text as the library takes it: up to its first
// NUL character, if it holds one.
std::string up_to_nul(std::string text) {
  if (const std::size_t nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
  return text;
}

// readable: how a warning shows a catalog's text: U+FFFD for bytes that
// are not UTF-8, "\0" for a NUL character; quoted_value: that, at most
// kQuoted characters of it.
std::string readable(std::string_view bytes) {
  std::string shown;
  for (const char c : base::utf8_replacing_invalid(bytes)) {
    if (c == '\0') shown += "\\0";
    else shown += c;
  }
  return shown;
}

std::string quoted_value(std::string_view bytes) { return base::utf8_excerpt(readable(bytes), kQuoted); }

// What a column holding an odd text is called in a warning.
std::string foreign_name(std::string_view column) {
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"idx_filename", "file name"},    {"pathFromRoot", "folder"},       {"absolutePath", "root folder"},
      {"relativePathFromCatalog", "root folder's relative path"},          {"captureTime", "capture time"},
      {"copyName", "copy name"},        {"colorLabels", "colour label"},  {"fileFormat", "file format"},
      {"positionInCollection", "position in the collection"},             {"content", "content"},
  };
  for (const auto& [c, name] : kNames) {
    if (c == column) return std::string(name);
  }
  return std::string(column);
}

// Note: an odd text an image's warnings name: what it is, as quoted, and
// whether it holds a NUL (else it is not UTF-8).
struct Note {
  std::string what, quoted;
  bool nul = false;
};

Note note_of(std::string_view what, const OddText& f) {
  return {what.empty() ? foreign_name(f.column) : std::string(what), quoted_value(f.bytes), f.nul};
}

// add_notes: the notes of these odd texts. With `nul_noted` false, a NUL
// is left to whoever reads the text (a path, a develop table's strings)
// or it is not taken in: only texts that are not UTF-8 are noted.
void add_notes(std::vector<Note>& notes, std::string_view what, const std::vector<OddText>& found, bool nul_noted = true) {
  for (const auto& f : found) {
    if (f.utf8 && !nul_noted) continue;
    Note n = note_of(what, f);
    n.nul = n.nul && nul_noted;
    notes.push_back(std::move(n));
  }
}

// odd_warnings: the warnings of an image that holds odd texts (`named`
// names it): the first three of each kind one to a line, the rest counted.
void odd_warnings(std::vector<std::string>& out, std::string_view named, const std::vector<Note>& notes) {
  constexpr std::size_t kNamed = 3;
  std::size_t foreign = 0, nul = 0;
  for (const Note& n : notes) {
    if (n.nul ? nul++ >= kNamed : foreign++ >= kNamed) continue;
    out.push_back(std::string(named) + n.what + " \"" + n.quoted + "\"" +
                  (n.nul ? " holds a NUL character and is read up to it" : " is not UTF-8, read with U+FFFD"));
  }
  if (foreign > kNamed) {
    out.push_back(std::string(named) + std::to_string(foreign - kNamed) + " more texts are not UTF-8, read with U+FFFD");
  }
  if (nul > kNamed) {
    out.push_back(std::string(named) + std::to_string(nul - kNamed) +
                  " more texts hold a NUL character and are read up to it");
  }
}

// Where an image's file is, as the catalog's texts give it. A file name is
// one name in its folder and a folder a path below its root: a text that
// holds a NUL is no path at all, and a name holding "/" or standing for
// "." or "..", or a folder that starts at "/" or climbs out through "..",
// would name a file the catalog does not. Such an image's photo is missing,
// at a path in its folder with U+FFFD for what made it none.
struct FilePath {
  std::string bytes;    // the path's bytes
  std::string refused;  // why it names no file of the catalog's (empty: it does)
};

FilePath file_path(const std::string& root, const std::string& folder, const std::string& name) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  auto marked = [&](std::string_view text, bool one_name) {
    std::string out;
    const bool dots = one_name && (text == "." || text == "..");
    for (const char c : text) {
      if (c == '\0' || (one_name && c == '/') || (dots && c == '.')) out += kReplacement;
      else out += c;
    }
    return out;
  };
  auto folder_marked = [&] {
    std::string out;
    std::size_t from = 0;
    while (from <= folder.size()) {
      const std::size_t slash = std::min(folder.find('/', from), folder.size());
      const std::string_view part = std::string_view(folder).substr(from, slash - from);
      if (from == 0 && slash == 0 && !folder.empty()) out += kReplacement;  // a folder from "/"
      else out += part == ".." ? std::string(kReplacement) + std::string(kReplacement) : marked(part, false);
      if (slash < folder.size()) out += '/';
      from = slash + 1;
    }
    return out;
  };
  auto climbs = [&] {
    if (!folder.empty() && folder.front() == '/') return true;
    std::size_t from = 0;
    while (from <= folder.size()) {
      const std::size_t slash = std::min(folder.find('/', from), folder.size());
      if (std::string_view(folder).substr(from, slash - from) == "..") return true;
      from = slash + 1;
    }
    return false;
  };
  auto q = [](std::string_view what, const std::string& text) { return std::string(what) + " \"" + quoted_value(text) + "\""; };
  std::string refused;
  if (root.find('\0') != std::string::npos) refused = q("root folder", root) + " holds a NUL character; the photo is missing";
  else if (folder.find('\0') != std::string::npos) refused = q("folder", folder) + " holds a NUL character; the photo is missing";
  else if (name.find('\0') != std::string::npos) refused = q("file name", name) + " holds a NUL character; the photo is missing";
  else if (name == "." || name == ".." || name.find('/') != std::string::npos) {
    refused = q("file name", name) + " is not one name in its folder; the photo is missing";
  } else if (climbs()) {
    refused = q("folder", folder) + " leaves its root folder; the photo is missing";
  }
  if (refused.empty()) return {(fs::path(root) / folder / name).native(), {}};
  return {(fs::path(marked(root, false)) / folder_marked() / marked(name, true)).native(), std::move(refused)};
}

std::string join_keywords(std::vector<std::string> names) {
  std::reverse(names.begin(), names.end());
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : "|") + n;
  return out;
}

// blank_text: empty or only blanks (a capture time that is not there).
bool blank_text(std::string_view t) { return t.find_first_not_of(" \t\r\n") == std::string_view::npos; }

bool all_digits(std::string_view t) {
  return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<std::string> capture_time(std::string_view text) {
  // Blanks around a date are no part of it.
  constexpr std::string_view kBlanks = " \t\r\n";
  const std::size_t first = text.find_first_not_of(kBlanks);
  text = first == std::string_view::npos ? std::string_view() : text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
  if (catalog::dates::is_real_date_time(text)) return std::string(text);
  std::string day;
  if (text.size() == 7 && all_digits(text.substr(0, 4)) && text[4] == '-' && all_digits(text.substr(5))) {
    day = std::string(text) + "-01";
  } else if (text.size() == 4 && all_digits(text)) {
    day = std::string(text) + "-01-01";
  }
  if (day.empty() || !catalog::dates::is_real_date_time(day)) return std::nullopt;
  return day;
}

std::expected<void, std::string> ensure_read_active(const std::atomic<bool>& cancel) {
  if (cancel.load()) return unexpected("Lightroom import cancelled");
  return {};
}

std::int64_t number_for_job(const json::Value& row, std::string_view key) {
  const json::Value* v = row.is_object() ? row.find(key) : nullptr;
  if (!v || !v->is_number()) return 0;
  if (v->is_integer()) {
    if (auto i = v->integer()) return *i;
    return std::numeric_limits<std::int64_t>::max();  // an unsigned value past the signed range
  }
  const double d = v->number().value_or(0);
  if (!std::isfinite(d)) return 0;
  if (d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

std::optional<fs::path> relocated_root(const std::string& absolute, const std::string& relative, const std::string& catalog) {
  // A text with a NUL is no path: a relative path holding one leads
  // nowhere, and an absolute one is no folder that is there.
  constexpr char kNul = '\0';
  if (relative.empty() || relative.find(kNul) != std::string::npos || fs::path(relative).is_absolute()) return std::nullopt;
  std::error_code ec;
  if (absolute.find(kNul) == std::string::npos && fs::is_directory(absolute, ec)) return std::nullopt;
  if (catalog.empty() || catalog.find(kNul) != std::string::npos) return std::nullopt;
  const fs::path abs = fs::absolute(catalog, ec);
  if (ec || !abs.has_parent_path()) return std::nullopt;
  const fs::path joined = abs.parent_path() / relative;
  fs::path out = joined.root_path();
  for (const auto& part : joined.relative_path()) {
    if (part == ".") continue;
    if (part == "..") {
      if (out == out.root_path()) return std::nullopt;
      out = out.parent_path();
      continue;
    }
    if (part.empty()) continue;
    out /= part;
  }
  if (!fs::is_directory(out, ec)) return std::nullopt;
  return out;
}

std::expected<CatalogImport, std::string> read_with_progress(const std::string& path, const std::atomic<bool>& cancel,
                                                            std::atomic<std::uint64_t>& total,
                                                            std::atomic<std::uint64_t>& done, XmpText xmp_text) {
  total.store(14);
  done.store(0);
  if (auto a = ensure_read_active(cancel); !a) return unexpected(a.error());
  auto before = stamp(path);
  if (!before) return unexpected(before.error());
  const std::string wal = path + "-wal", journal = path + "-journal";
  const auto log_before = log_stamp(wal);
  const auto journal_before = log_stamp(journal);
  // The catalog is read a page at a time, as its tables need its pages.
  auto opened = open_file(path);
  if (!opened) return unexpected(opened.error());
  struct Held {
    int fd;
    ~Held() {
      if (fd >= 0) ::close(fd);
    }
  } held{opened->first};
  const std::uint64_t file_size = opened->second;
  auto unchanged = [&] {
    auto after = stamp(path);
    return after && *after == *before && log_stamp(wal) == log_before && log_stamp(journal) == journal_before;
  };
  // Whatever a journal beside the catalog holds (another catalog's, a
  // killed transaction's whose header was zeroed) is why a read of what it
  // left fails: SQLite would call such a catalog malformed.
  const bool journal_beside = journal_before && journal_before->size > 0;
  auto reason = [&](std::string error) {
    if (journal_beside && error != "Lightroom import cancelled" && error != kChanged) return std::string(kUnfinishedTransaction);
    return error;
  };
  lightroom_sqlite::Bytes head(static_cast<std::size_t>(std::min<std::uint64_t>(file_size, 100)));
  for (std::size_t got = 0; got < head.size();) {
    const ssize_t n = ::pread(held.fd, head.data() + got, head.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unexpected(std::string(std::strerror(errno)));
    if (n == 0) {
      head.resize(got);
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  // A large file that is no catalog is refused from its first bytes.
  if (head.size() >= lightroom_sqlite::kSignature.size() &&
      std::memcmp(head.data(), lightroom_sqlite::kSignature.data(), lightroom_sqlite::kSignature.size()) != 0) {
    return unexpected(reason("invalid SQLite catalog: invalid SQLite header signature"));
  }
  // A transaction Lightroom did not finish is rolled back as SQLite would
  // before reading: its pages in the file are not the catalog's.
  auto rolled_back = rolled_back_pages(path, head, file_size, &cancel);
  if (!rolled_back) return unexpected(reason(rolled_back.error()));
  const std::uint64_t size = *rolled_back ? (*rolled_back)->size : file_size;
  // The first bytes as the catalog stands.
  lightroom_sqlite::Bytes front(static_cast<std::size_t>(std::min<std::uint64_t>(size, 100)), 0);
  if (const auto* r = rolled_back->has_value() ? &**rolled_back : nullptr; r && r->pages.contains(1)) {
    std::memcpy(front.data(), r->pages.at(1).data(), std::min(front.size(), r->pages.at(1).size()));
  } else {
    std::memcpy(front.data(), head.data(), std::min(front.size(), head.size()));
  }
  // The log's committed frames, read from its header on (a log SQLite
  // would not read is left out, with a warning).
  CommittedWal log;
  if (log_before) {
    auto committed = committed_wal(wal, front, &cancel);
    if (!committed) return unexpected(reason(committed.error()));
    log = std::move(*committed);
  }
  const std::uint64_t xmp_limit = xmp_budget(size + log.bytes.size());
  if (auto a = ensure_read_active(cancel); !a) return unexpected(a.error());
  std::map<std::uint32_t, lightroom_sqlite::Bytes> over;
  if (*rolled_back) over = std::move((*rolled_back)->pages);
  auto db = lightroom_sqlite::Database::open_file(std::exchange(held.fd, -1), file_size, size, std::move(over), log.bytes);
  if (!db) return unexpected(reason("invalid SQLite catalog: " + db.error()));
  if (auto after = stamp(path); !after) return unexpected(after.error());
  if (!unchanged()) return unexpected(std::string(kChanged));
  // Each table is read once: its pages are let go as it is read. The file
  // is read as they are: it must stand as it was until the last is read.
  Reader reader(std::move(*db));
  auto read_all = [&]() -> std::expected<CatalogImport, std::string> {
    CatalogImport out;
    if (rolled_back->has_value()) out.warnings.emplace_back(kRolledBack);
    if (log.ignored) out.warnings.emplace_back(kWalIgnored);

    // Of every table, its text that is not UTF-8 (read with U+FFFD).
    std::map<std::string, std::vector<OddText>, std::less<>> foreign;
    auto read = [&](std::string_view name, bool required,
                    Columns only = {}) -> std::expected<std::vector<json::Value>, std::string> {
      if (auto a = ensure_read_active(cancel); !a) return unexpected(a.error());
      std::vector<OddText> found;
      auto rows = reader.take_table(name, required, &found, only);
      if (!found.empty()) foreign[std::string(name)] = std::move(found);
      done.fetch_add(1);
      if (rows) return rows;
      if (required) return unexpected(rows.error());
      out.warnings.push_back("skipping optional Lightroom table " + std::string(name) + ": " + rows.error());
      return std::vector<json::Value>{};
    };
    auto by_id = [](std::vector<json::Value> rows, std::string_view key) {
      std::unordered_map<std::int64_t, json::Value> m;
      m.reserve(rows.size());
      for (auto& r : rows) m.insert_or_assign(number_for_job(r, key), std::move(r));
      return m;
    };

    // The tables the photos are made from keep only the columns the read
    // uses (a real catalog's file table has fifteen, of which three name
    // the file): the images' rows and the tables the model holds are kept
    // whole.
    static constexpr std::string_view kRootColumns[] = {"id_local", "absolutePath", "relativePathFromCatalog", "name"};
    static constexpr std::string_view kFolderColumns[] = {"id_local", "rootFolder", "pathFromRoot"};
    static constexpr std::string_view kFileColumns[] = {"id_local", "folder", "idx_filename"};
    static constexpr std::string_view kDevelopColumns[] = {"image", "text"};
    static constexpr std::string_view kXmpColumns[] = {"image", "xmp"};
    static constexpr std::string_view kKeywordColumns[] = {"id_local", "name", "parent"};
    static constexpr std::string_view kTaggedColumns[] = {"tag", "image"};
    auto roots = read("AgLibraryRootFolder", true, kRootColumns);
    if (!roots) return unexpected(roots.error());
    auto folders = read("AgLibraryFolder", true, kFolderColumns);
    if (!folders) return unexpected(folders.error());
    auto files = read("AgLibraryFile", true, kFileColumns);
    if (!files) return unexpected(files.error());
    auto develop = read("Adobe_imageDevelopSettings", false, kDevelopColumns);
    if (!develop) return unexpected(develop.error());
    if (auto a = ensure_read_active(cancel); !a) return unexpected(a.error());
    std::vector<json::Value> meta;
    // The images whose XMP was skipped, and where their warnings stand: they
    // are named once their files are known.
    std::vector<XmpSkip> skipped;
    std::vector<OddText> meta_foreign;
    if (auto x = reader.take_xmp_table(xmp_limit, &skipped, xmp_text, &meta_foreign, kXmpColumns)) {
      meta = std::move(x->first);
      for (auto& s : skipped) s.warning += out.warnings.size();
      for (auto& w : x->second) out.warnings.push_back(std::move(w));
    } else {
      out.warnings.push_back("skipping optional Lightroom table Adobe_AdditionalMetadata: " + x.error());
    }
    done.fetch_add(1);
    auto keywords = read("AgLibraryKeyword", false, kKeywordColumns);
    if (!keywords) return unexpected(keywords.error());
    auto tagged = read("AgLibraryKeywordImage", false, kTaggedColumns);
    if (!tagged) return unexpected(tagged.error());

    // Notes of odd text, by image id; the paths' own bytes, by the id of
    // their rows.
    std::unordered_map<std::int64_t, std::vector<Note>> foreign_notes;
    auto take_foreign = [&](std::string_view table) {
      auto it = foreign.find(table);
      if (it == foreign.end()) return std::vector<OddText>{};
      return std::exchange(it->second, {});
    };
    // Of these tables only the texts that are not UTF-8 are noted here: a
    // develop table's strings are read up to a NUL where they are read, an
    // XMP packet's texts where they are merged, and neither the history
    // nor the snapshots are taken into the library.
    auto note_by_image = [&](const std::vector<json::Value>& rows, std::vector<OddText> found, std::string_view what) {
      for (auto& [image, list] : foreign_by(rows, std::move(found), "image")) add_notes(foreign_notes[image], what, list, false);
    };
    note_by_image(*develop, take_foreign("Adobe_imageDevelopSettings"), "develop settings");
    note_by_image(meta, std::move(meta_foreign), "XMP");
    const Foreign root_foreign = foreign_by(*roots, take_foreign("AgLibraryRootFolder"), "id_local");
    const Foreign folder_foreign = foreign_by(*folders, take_foreign("AgLibraryFolder"), "id_local");
    const Foreign file_foreign = foreign_by(*files, take_foreign("AgLibraryFile"), "id_local");
    Foreign keyword_foreign = foreign_by(*keywords, take_foreign("AgLibraryKeyword"), "id_local");
    const auto root_rows = by_id(std::move(*roots), "id_local");
    const auto folder_rows = by_id(std::move(*folders), "id_local");
    const auto file_rows = by_id(std::move(*files), "id_local");
    std::unordered_map<std::int64_t, std::string> develop_text;
    develop_text.reserve(develop->size());
    for (auto& r : *develop) develop_text.insert_or_assign(number_for_job(r, "image"), take_text(r, "text"));
    develop->clear();
    develop->shrink_to_fit();
    std::unordered_map<std::int64_t, json::Value> meta_rows;
    meta_rows.reserve(meta.size());
    for (auto& r : meta) meta_rows.insert_or_assign(number_for_job(r, "image"), std::move(r));
    const auto keyword_rows = by_id(std::move(*keywords), "id_local");

    // Keyword paths, from the top of the tree down.
    // The joined paths of every tagging: a deep keyword tagged on many photos
    // repeats its whole path each time.
    std::unordered_map<std::int64_t, std::vector<std::string>> paths;
    std::uint64_t keyword_bytes = 0;
    // Of an image that holds kMaxKeywordsPerImage paths: the paths it holds,
    // and how many other distinct ones it was tagged with.
    struct Bounded {
      std::unordered_set<std::string> held;
      std::unordered_set<std::string> more;
    };
    std::unordered_map<std::int64_t, Bounded> past_bound;
    // The path of a keyword, found once for all its taggings: empty when it
    // names nothing, none when its tree is cyclic or too deep.
    std::unordered_map<std::int64_t, std::optional<std::string>> path_of;
    // Of the keywords whose paths hold an odd name: the note of the path,
    // the odd names as they stand (a name is taken up to a NUL in it).
    std::unordered_map<std::int64_t, Note> odd_paths;
    auto keyword_path = [&](std::int64_t k) -> std::optional<std::string> {
      std::set<std::int64_t> visited;
      std::vector<std::string> names, shown;
      const std::int64_t tag = k;
      bool odd = false, nul = false;
      while (k != 0) {
        if (names.size() > 63 || !visited.insert(k).second) return std::nullopt;
        auto it = keyword_rows.find(k);
        if (it == keyword_rows.end()) break;
        std::string name = text(it->second, "name");
        std::string as_shown = name;
        if (auto f = keyword_foreign.find(k); f != keyword_foreign.end()) {
          odd = true;
          for (const auto& t : f->second) {
            if (t.column != "name") continue;
            nul = nul || t.nul;
            as_shown = t.bytes;
          }
        }
        name = up_to_nul(std::move(name));
        if (!name.empty()) names.push_back(std::move(name));
        if (!as_shown.empty()) shown.push_back(std::move(as_shown));
        k = number_for_job(it->second, "parent");
      }
      if (odd) odd_paths[tag] = Note{"keyword", quoted_value(join_keywords(std::move(shown))), nul};
      return names.empty() ? std::string() : join_keywords(std::move(names));
    };
    for (const auto& r : *tagged) {
      if (auto a = ensure_read_active(cancel); !a) return unexpected(a.error());
      const std::int64_t tag = number_for_job(r, "tag");
      auto known = path_of.find(tag);
      if (known == path_of.end()) known = path_of.emplace(tag, keyword_path(tag)).first;
      if (!known->second) return unexpected("cyclic or overly deep keyword hierarchy");
      const std::string& joined = *known->second;
      if (joined.empty()) continue;
      keyword_bytes += joined.size();
      if (keyword_bytes > lightroom_sqlite::kMaxTablePayload) return unexpected("Lightroom catalog exceeds bounded import size");
      const std::int64_t image = number_for_job(r, "image");
      if (auto odd = odd_paths.find(tag); odd != odd_paths.end()) foreign_notes[image].push_back(odd->second);
      std::vector<std::string>& held = paths[image];
      if (held.size() < kMaxKeywordsPerImage) {
        held.push_back(joined);
        continue;
      }
      auto [bounded, first] = past_bound.try_emplace(image);
      if (first) bounded->second.held.insert(held.begin(), held.end());
      if (!bounded->second.held.contains(joined)) bounded->second.more.insert(joined);
    }
    // Root folders, relocated next to the catalog when they are gone.
    std::vector<std::int64_t> root_ids;
    for (const auto& [id, r] : root_rows) root_ids.push_back(id);
    std::sort(root_ids.begin(), root_ids.end());
    std::unordered_map<std::int64_t, std::string> root_paths;
    for (const auto id : root_ids) {
      const json::Value& r = root_rows.at(id);
      const std::string a = native_of(root_foreign, id, r, "absolutePath");
      const std::string rel = native_of(root_foreign, id, r, "relativePathFromCatalog");
      if (auto moved = relocated_root(a, rel, path)) {
        out.warnings.push_back("root folder " + readable(text(r, "name")) + ": " + readable(a) + " not found; using " +
                               as_text(moved->native()) + " (relative to the catalog)");
        root_paths[id] = moved->native();
      } else {
        root_paths[id] = a;
      }
    }

    auto history = read("Adobe_libraryImageDevelopHistoryStep", false);
    if (!history) return unexpected(history.error());
    auto snapshots = read("Adobe_libraryImageDevelopSnapshot", false);
    if (!snapshots) return unexpected(snapshots.error());
    note_by_image(*history, take_foreign("Adobe_libraryImageDevelopHistoryStep"), "develop history");
    note_by_image(*snapshots, take_foreign("Adobe_libraryImageDevelopSnapshot"), "snapshot");
    std::unordered_map<std::int64_t, std::vector<json::Value>> history_of, snapshots_of;
    history_of.reserve(history->size());
    snapshots_of.reserve(snapshots->size());
    for (auto& r : *history) history_of[number_for_job(r, "image")].push_back(std::move(r));
    for (auto& r : *snapshots) snapshots_of[number_for_job(r, "image")].push_back(std::move(r));
    out.source = as_text(path);
    for (auto [name, list] : {std::pair{"AgLibraryCollection", &out.collections},
                              std::pair{"AgLibraryCollectionImage", &out.members},
                              std::pair{"AgLibraryCollectionContent", &out.collection_content}}) {
      auto rows = read(name, false);
      if (!rows) return unexpected(rows.error());
      // Named by their collection's id.
      const std::string_view id_key = name == std::string_view("AgLibraryCollection") ? "id_local" : "collection";
      for (const auto& f : take_foreign(name)) {
        const Note n = note_of("", f);
        out.warnings.push_back("collection " + std::to_string(number_for_job((*rows)[f.row], id_key)) + ": " + n.what + " \"" +
                               n.quoted + "\"" +
                               (n.nul ? " holds a NUL character and is read up to it" : " is not UTF-8, read with U+FFFD"));
      }
      *list = std::move(*rows);
    }
    auto images = read("Adobe_images", true);
    if (!images) return unexpected(images.error());
    // The images' own text that is not UTF-8, by row.
    std::unordered_map<std::size_t, std::vector<OddText>> image_foreign;
    for (auto& f : take_foreign("Adobe_images")) image_foreign[f.row].push_back(std::move(f));
    // Each image takes what the maps hold under its id. With every id once,
    // the photos are made side by side; otherwise one by one, the first of
    // an id taking its values, as in catalog order.
    std::vector<std::int64_t> image_ids(images->size());
    for (std::size_t i = 0; i < images->size(); ++i) image_ids[i] = number_for_job((*images)[i], "id_local");
    const bool distinct = [&] {
      std::vector<std::int64_t> sorted = image_ids;
      std::sort(sorted.begin(), sorted.end());
      return std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end();
    }();
    struct Made {
      std::string error;                  // the read's error at this image
      std::vector<std::string> warnings;  // about its XMP, capture time and keywords
    };
    std::vector<Made> made(images->size());
    out.photos.resize(images->size());
    auto make = [&](std::size_t i) {
      json::Value& row = (*images)[i];
      const std::int64_t id = image_ids[i];
      const std::string ids = std::to_string(id);
      auto file = file_rows.find(number_for_job(row, "rootFile"));
      if (file == file_rows.end()) return void(made[i].error = "image " + ids + ": missing file record");
      auto folder = folder_rows.find(number_for_job(file->second, "folder"));
      if (folder == folder_rows.end()) return void(made[i].error = "image " + ids + ": missing folder record");
      auto root = root_rows.find(number_for_job(folder->second, "rootFolder"));
      if (root == root_rows.end()) return void(made[i].error = "image " + ids + ": missing root record");
      auto rp = root_paths.find(number_for_job(root->second, "id_local"));
      const std::string root_path = rp == root_paths.end() ? std::string() : rp->second;
      const std::string name = native_of(file_foreign, file->first, file->second, "idx_filename");
      if (root_path.empty() || name.empty()) return void(made[i].error = "image " + ids + ": incomplete original path");
      CatalogPhoto& photo = out.photos[i];
      // Names that are not UTF-8 find their files by their bytes; the path
      // is the library's text of those bytes.
      const std::string folder_path = native_of(folder_foreign, folder->first, folder->second, "pathFromRoot");
      FilePath where = file_path(root_path, folder_path, name);
      photo.path = catalog::path_text(where.bytes);
      photo.no_file = !where.refused.empty();
      const std::string named = "image " + ids + " (" + catalog::shown_text(photo.path) + "): ";
      if (photo.no_file) made[i].warnings.push_back(named + where.refused);
      if (auto m = meta_rows.find(id); m != meta_rows.end()) {
        json::Value* packet = m->second.find("xmp");
        auto x = packet && packet->if_string() ? std::exchange(*packet->if_string(), {}) : xmp(packet);
        if (x) {
          photo.xmp = std::move(*x);
        } else {
          made[i].warnings.push_back(named + x.error());
        }
      }
      {
        // A path's NUL is told above, with the photo it leaves missing.
        std::vector<Note> notes;
        for (const auto& [foreign_rows, id_of] : {std::pair{&root_foreign, root->first}, std::pair{&folder_foreign, folder->first},
                                                  std::pair{&file_foreign, file->first}}) {
          if (auto f = foreign_rows->find(id_of); f != foreign_rows->end()) add_notes(notes, "", f->second, false);
        }
        if (auto f = image_foreign.find(i); f != image_foreign.end()) add_notes(notes, "", f->second);
        if (auto f = foreign_notes.find(id); f != foreign_notes.end()) notes.insert(notes.end(), f->second.begin(), f->second.end());
        odd_warnings(made[i].warnings, named, notes);
      }
      // A capture time the library cannot take (a text that names no date,
      // a number) leaves the photo its file's.
      if (const json::Value* when = row.is_object() ? row.find("captureTime") : nullptr) {
        std::optional<std::string> shown;
        if (when->is_number()) {
          shown = json::to_text(*when);
        } else if (const std::string* t = when->if_string(); t && !capture_time(up_to_nul(*t)) && !blank_text(up_to_nul(*t))) {
          shown = quoted_value(*t);
        }
        if (shown) {
          made[i].warnings.push_back(named + "capture time \"" + *shown + "\" is not a date; the photo keeps its file's date");
        }
      }
      photo.uuid = text(row, "id_global");
      if (auto d = develop_text.find(id); d != develop_text.end()) photo.settings = std::exchange(d->second, {});
      if (auto k = paths.find(id); k != paths.end() && !k->second.empty()) {
        photo.keywords = std::exchange(k->second, {});
        if (auto b = past_bound.find(id); b != past_bound.end() && !b->second.more.empty()) {
          made[i].warnings.push_back(named + std::to_string(kMaxKeywordsPerImage + b->second.more.size()) +
                                     " keywords; the first " + std::to_string(kMaxKeywordsPerImage) + " are kept");
        }
      }
      if (auto h = history_of.find(id); h != history_of.end()) photo.history = std::exchange(h->second, {});
      if (auto s = snapshots_of.find(id); s != snapshots_of.end()) photo.snapshots = std::exchange(s->second, {});
      photo.source_id = id;
      photo.image = std::move(row);
    };
    if (distinct) {
      base::parallel_for(images->size(), 64, [&](std::size_t b, std::size_t e) {
        if (cancel.load()) return;
        for (std::size_t i = b; i < e; ++i) make(i);
      });
      if (auto a = ensure_read_active(cancel); !a) return unexpected(a.error());
    } else {
      for (std::size_t i = 0; i < images->size(); ++i) {
        if (auto a = ensure_read_active(cancel); !a) return unexpected(a.error());
        make(i);
        if (!made[i].error.empty()) break;
      }
    }
    for (auto& m : made) {
      if (!m.error.empty()) return unexpected(std::move(m.error));
      for (auto& w : m.warnings) out.warnings.push_back(std::move(w));
    }
    name_skipped(out, skipped);
    if (auto a = ensure_read_active(cancel); !a) return unexpected(a.error());
    return out;
  };
  auto out = read_all();
  if (!out && out.error() == "Lightroom import cancelled") return out;
  if (!unchanged()) return unexpected(std::string(kChanged));
  if (!out) return unexpected(reason(std::move(out.error())));
  return out;
}

std::expected<CatalogImport, std::string> read_validated(const std::string& path, const std::atomic<bool>& cancel,
                                                        std::atomic<std::uint64_t>& total,
                                                        std::atomic<std::uint64_t>& done, XmpText xmp) {
  auto model = read_with_progress(path, cancel, total, done, xmp);
  if (!model) return model;
  if (auto v = validate(*model); !v) {
    // A catalog a journal beside it leaves inconsistent is that journal's.
    const auto journal = log_stamp(path + "-journal");
    return unexpected(journal && journal->size > 0 ? std::string(kUnfinishedTransaction) : v.error());
  }
  return model;
}

std::expected<void, std::string> validate(const CatalogImport& model) {
  std::unordered_map<std::int64_t, const CatalogPhoto*> by_id;
  for (const auto& p : model.photos) {
    if (!by_id.emplace(p.source_id, &p).second) return unexpected("duplicate source photo ids");
  }
  for (const auto& p : model.photos) {
    const std::int64_t master = number_for_job(p.image, "masterImage");
    if (master == 0) continue;
    auto it = by_id.find(master);
    if (master == p.source_id || it == by_id.end() || number_for_job(it->second->image, "masterImage") != 0) {
      return unexpected("invalid virtual copy master for " + std::to_string(p.source_id));
    }
  }
  std::unordered_map<std::int64_t, const json::Value*> collections;
  for (const auto& c : model.collections) collections.insert_or_assign(number_for_job(c, "id_local"), &c);
  for (const auto& [id, row] : collections) {
    std::set<std::int64_t> seen{id};
    std::int64_t parent = number_for_job(*row, "parent");
    while (parent != 0) {
      auto it = collections.find(parent);
      if (it == collections.end()) break;
      if (!seen.insert(parent).second || seen.size() > 64) return unexpected("cyclic or overly deep collection hierarchy");
      parent = number_for_job(*it->second, "parent");
    }
  }
  return {};
}

std::size_t user_collections(const CatalogImport& model) {
  return static_cast<std::size_t>(std::count_if(model.collections.begin(), model.collections.end(), [](const json::Value& r) {
    const json::Value* v = r.find("systemOnly");
    return !(v && v->is_number() && v->number().value_or(0) != 0);
  }));
}

std::vector<std::string> missing_files(const CatalogImport& model) {
  std::vector<std::string> out;
  for (const auto& p : model.photos) {
    std::error_code ec;
    if (p.no_file || !fs::is_regular_file(catalog::native_path(p.path), ec)) out.push_back(p.path);
  }
  return out;
}

}  // namespace engine::lightroom_catalog
