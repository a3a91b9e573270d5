/*
 * Brings a folder up to date with a list of files and builds the list of mirrors to fetch them
 * from. download and download_url both pass through download_source, which validates the whole
 * list, sorts out the files already complete on disk, and hands the rest one by one to fetch_file.
 * The running byte count base carries over from file to file, so progress covers the whole set.
 * The first failure ends the run and comes back as a DownloadError.
 */
#include "fetch/download.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "base/sha256.hpp"
#include "base/utf8.hpp"
#include "fetch/fetch_file.hpp"

namespace fetch {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxFiles = 256;
constexpr std::size_t kMaxSources = 16;
constexpr std::size_t kMaxMirrors = 16;
constexpr std::uintmax_t kMaxMirrorsFile = 65536;

// An unsigned sum that wraps is smaller than its operands, so progress figures stick at the
// maximum instead of restarting near 0.
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Windows reserves these names in any letter case and with any extension, so only the part before
// the first dot counts: `com1.tar.gz` gives COM1 and is refused.
bool reserved_device(std::string_view name) {
  std::string stem(name.substr(0, name.find('.')));
  for (char& c : stem) c = upper(c);
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' && stem[3] <= '9';
}

bool has_controls(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7F) return true;
    // In UTF-8 the control characters U+0080 to U+009F are the byte C2 followed by 80 to 9F.
    if (b == 0xC2 && i + 1 < s.size()) {
      const auto n = static_cast<unsigned char>(s[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return true;
    }
  }
  return false;
}

// Names are joined to the folder, so separators, colons and a leading dot are refused; that also
// rules out `..` and keeps each file directly inside the folder.
bool ordinary_name(std::string_view name) {
  return !name.empty() && name.size() <= 255 && !name.starts_with('.') && !name.ends_with(' ') &&
         !name.ends_with('.') && !name.ends_with(".part") && name.find_first_of("/\\:") == std::string_view::npos &&
         !has_controls(name) && !reserved_device(name);
}

// complete compares digests as text, so only one spelling is accepted: 64 lowercase digits.
bool lower_hex64(const std::string& s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// complete: the file is already there with the declared size and digest.
std::expected<bool, DownloadError> complete(const FileSpec& f, const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return false;
  const std::uint64_t size = fs::file_size(path, ec);
  if (ec || size == 0 || size > f.max_size || (f.size && size != *f.size)) return false;
  // Without a digest the size check decides alone: with no declared size either, a non-empty file
  // of up to max_size bytes passes.
  if (!f.sha256) return true;
  auto digest = sha256_file(path);
  if (!digest) return std::unexpected(DownloadError::io(digest.error()));
  return *digest == *f.sha256;
}

// Trailing slashes go before the duplicate check, so addresses differing only in them count once.
// The first occurrence keeps its place; entries that do not parse are dropped silently and do not
// use up the limit of 16.
void add_mirror(std::vector<std::string>& list, std::string_view candidate) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!candidate.empty() && space(candidate.front())) candidate.remove_prefix(1);
  while (!candidate.empty() && space(candidate.back())) candidate.remove_suffix(1);
  while (candidate.ends_with('/')) candidate.remove_suffix(1);
  if (candidate.empty() || list.size() >= kMaxMirrors || !http::Url::parse(candidate)) return;
  if (std::find(list.begin(), list.end(), candidate) != list.end()) return;
  list.emplace_back(candidate);
}

}  // namespace

std::string DownloadError::display() const {
  switch (kind) {
    case Kind::NotConfigured: return "no download location is configured for this model in this build";
    case Kind::Invalid: return "invalid download: " + message;
    case Kind::Cancelled: return "the download was cancelled";
    case Kind::Io: return message;
    case Kind::Failed: {
      std::string joined;
      for (const std::string& f : failures) joined += (joined.empty() ? "" : "; ") + f;
      return "could not download " + file + ": " + joined;
    }
  }
  return message;
}

// Each name is compared with the earlier ones only, which is enough to find a duplicate. Files
// without a declared size are accepted but add nothing to the total.
std::expected<void, DownloadError> validate_files(const std::vector<FileSpec>& files) {
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const FileSpec& f = files[i];
    const bool twice = std::any_of(files.begin(), files.begin() + static_cast<std::ptrdiff_t>(i),
                                   [&](const FileSpec& e) { return e.name == f.name; });
    if (!ordinary_name(f.name) || twice) {
      return std::unexpected(DownloadError::invalid("a filename must be a unique, ordinary filename"));
    }
    if (f.max_size == 0 || (f.size && (*f.size == 0 || *f.size > f.max_size)) || (f.sha256 && !lower_hex64(*f.sha256))) {
      return std::unexpected(DownloadError::invalid("invalid file size or SHA-256"));
    }
    if (f.size) {
      if (total + *f.size < total) return std::unexpected(DownloadError::invalid("total size overflow"));
      total += *f.size;
    }
  }
  return {};
}

// Limits and names are checked before the folder is created, so a refused list leaves the disk
// untouched.
std::expected<void, DownloadError> download_source(const std::vector<FileSpec>& files,
                                                   const std::vector<std::string>& sources, const fs::path& folder,
                                                   const Options& options, const Flag& cancel,
                                                   const ProgressFn& progress, bool whole_url) {
  if (files.size() > kMaxFiles) return std::unexpected(DownloadError::invalid("too many files"));
  if (auto v = validate_files(files); !v) return v;
  if (sources.size() > kMaxSources) return std::unexpected(DownloadError::invalid("too many mirrors"));
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(DownloadError::io("can't create " + folder.string() + ": " + ec.message()));
  std::vector<const FileSpec*> needed;
  std::uint64_t all = 0, base = 0;
  for (const FileSpec& f : files) {
    all = add_sat(all, f.size.value_or(0));
    auto done = complete(f, folder / f.name);
    if (!done) return std::unexpected(done.error());
    if (*done) {
      base = add_sat(base, f.size.value_or(0));
    } else {
      needed.push_back(&f);
    }
  }
  if (needed.empty()) return {};
  // Sources are looked at only now, so a set that is already complete succeeds with none
  // configured.
  if (sources.empty()) return std::unexpected(DownloadError::not_configured());
  const std::uint32_t attempts = std::clamp<std::uint32_t>(options.attempts, 1, 16);
  for (const FileSpec* f : needed) {
    const Reporter report = [&](std::uint64_t have, std::uint64_t expected, const std::string& source) {
      if (!progress) return;
      Progress p;
      p.file = f->name;
      auto url = http::Url::parse(source);
      p.source = url ? url->display() : std::string();
      p.done = add_sat(base, have);
      // all knows only declared sizes. With one file of 100 bytes and one of undeclared size, all
      // is 100; once the first is done and the second is expected to hold 50, the total becomes
      // 100 + 50 = 150.
      p.total = std::max(add_sat(base, expected), all);
      progress(p);
    };
    // Nothing here removes files fetched earlier when a later one fails, so the next call can find
    // them complete and skip them.
    if (auto r = fetch_file(*f, sources, whole_url, folder, options, attempts, cancel, report); !r) return r;
    base = add_sat(base, fs::file_size(folder / f->name, ec));
    if (ec) ec.clear();
  }
  return {};
}

std::expected<void, DownloadError> download(const std::vector<FileSpec>& files, const std::vector<std::string>& bases,
                                            const fs::path& folder, const Options& options, const Flag& cancel,
                                            const ProgressFn& progress) {
  return download_source(files, bases, folder, options, cancel, progress, false);
}

std::expected<void, DownloadError> download_url(const FileSpec& file, std::string_view url, const fs::path& folder,
                                                const Options& options, const Flag& cancel,
                                                const ProgressFn& progress) {
  return download_source({file}, {std::string(url)}, folder, options, cancel, progress, true);
}

// Earlier origins come first: environment, then file, then built-in entries. As the list stops at
// 16, a long environment list can crowd out the others.
std::vector<std::string> mirrors(std::optional<std::string_view> env, const std::optional<fs::path>& file,
                                 const std::vector<std::string>& builtin) {
  std::vector<std::string> list;
  if (env) {
    std::string_view rest = *env;
    for (;;) {
      const std::size_t cut = rest.find_first_of("\t\n ,");
      // Neighbouring separators, such as a comma and a space, give empty pieces, which add_mirror
      // drops.
      add_mirror(list, rest.substr(0, cut));
      if (cut == std::string_view::npos) break;
      rest.remove_prefix(cut + 1);
    }
  }
  if (file) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(*file, ec);
    if (!ec && size < kMaxMirrorsFile) {
      std::ifstream in(*file, std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      const std::string bytes = text.str();
      // One invalid byte sequence discards the whole file, not just its line.
      if (in && base::valid_utf8(bytes)) {
        std::string_view rest = bytes;
        while (!rest.empty()) {
          const std::size_t lf = rest.find('\n');
          std::string_view line = rest.substr(0, lf);
          rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
          if (line.ends_with('\r')) line.remove_suffix(1);
          add_mirror(list, line.substr(0, line.find('#')));
        }
      }
    }
  }
  for (const std::string& b : builtin) add_mirror(list, b);
  return list;
}

std::expected<std::string, std::string> sha256_file(const fs::path& path) { return base::sha256_file(path); }

// An address that does not parse is replaced by a fixed word, so its raw text is not shown.
std::string shorten(std::string_view address) {
  auto url = http::Url::parse(address);
  return url ? url->display() : std::string("mirror");
}

}  // namespace fetch
