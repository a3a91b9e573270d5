#include "engine/store/library_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/folder_walk.hpp"
#include "catalog/lock.hpp"
#include "engine/foreign/lightroom_folder.hpp"
#include "engine/session/session.hpp"
#include "engine/store/store.hpp"
#include "engine/store/verdict.hpp"

namespace engine::library {
namespace fs = std::filesystem;
namespace {

// Components of a path as written: the root, then every name, with empty
// components and "." after the first component dropped.
std::vector<std::string> components(const std::string& p) {
  std::vector<std::string> out;
  if (!p.empty() && p.front() == '/') out.emplace_back("/");
  std::size_t i = 0;
  bool first = true;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string part = p.substr(i, j - i);
    if (!part.empty()) {
      if (part != "." || (first && out.empty())) out.push_back(part);
      first = false;
    }
    i = j + 1;
  }
  return out;
}

}  // namespace

std::string os_message(const std::error_code& ec) {
  // The system's own text ("Permission denied"), as the catalog's file
  // errors show it.
  return ec.message();
}

std::optional<std::string> xdg_pictures() {
  // A fixed command line: nothing from outside goes into it.
  FILE* pipe = ::popen("xdg-user-dir PICTURES 2>/dev/null", "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) {
    out.append(buf, n);
    if (out.size() > 65536) break;
  }
  const int status = ::pclose(pipe);
  if (status != 0) return std::nullopt;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::optional<fs::path> pictures_dir_from(const char* home, const std::optional<std::string>& pictures) {
  const bool usable_home = home && *home == '/';
  // xdg-user-dir answers the home folder itself when no Pictures folder is
  // set up; only an absolute folder of its own counts.
  auto plain = [](std::string_view p) {
    fs::path n = fs::path(p).lexically_normal();
    return n.has_filename() || n == n.root_path() ? n : n.parent_path();
  };
  if (pictures && !pictures->empty() && pictures->front() == '/' && (!usable_home || plain(*pictures) != plain(home)))
    return fs::path(*pictures);
  if (usable_home) return fs::path(home) / "Pictures";
  return std::nullopt;
}

std::optional<fs::path> pictures_dir() { return pictures_dir_from(std::getenv("HOME"), xdg_pictures()); }

std::optional<fs::path> default_dir_from(const char* library, const char* home,
                                         const std::optional<std::string>& pictures) {
  if (library && *library) return fs::path(library);
  if (auto dir = pictures_dir_from(home, pictures)) return *dir / std::string(kDefaultFolderName);
  return std::nullopt;
}

std::optional<fs::path> default_dir() {
  const char* library = std::getenv("OMBREVALIS_LIBRARY");
  if (library && *library) return fs::path(library);
  if (auto dir = pictures_dir()) return *dir / std::string(kDefaultFolderName);
  return std::nullopt;
}

std::expected<fs::path, EngineError> resolve_dir(const fs::path& path) {
  std::error_code ec;
  if (fs::is_regular_file(fs::status(path, ec))) {
    const std::string name = path.filename().string();
    if (name == "catalog.log" || name == "catalog.snap" || name == "catalog.lock") {
      fs::path parent = path.parent_path();
      return parent.empty() ? fs::path(".") : parent;
    }
    return std::unexpected(EngineError::failed(path.string() + " is a file; a library is a folder"));
  }
  return path;
}

std::error_code make_library_folder(const fs::path& folder) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(folder, ec))) {
    // The folders above it that can't be made say why (a read-only home),
    // not the missing parent the library's own folder then meets.
    if (folder.has_parent_path()) {
      fs::create_directories(folder.parent_path(), ec);
      if (ec) return ec;
    }
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::error_code(errno, std::generic_category());
  }
  ec.clear();
  fs::create_directories(folder, ec);
  return ec;
}

std::vector<std::string> library_traces(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Only what no other program's folder holds by chance: not the
    // folders of common names the library also keeps (Originals,
    // Profiles …), nor a lock taken before a new library's first snapshot
    // (a library killed then was never made), nor temporaries.
    if (!own_entry(name) || name == "Originals" || name == "Profiles" || name == "Interop" || name == "denoise" ||
        name == "catalog.lock" || name == "catalog.lock.owner" || name.starts_with(".ombrevalis-") ||
        name.ends_with(".tmp"))
      continue;
    out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool own_entry(std::string_view name) {
  static constexpr std::string_view kFolders[] = {"thumbs", "Smart Previews", "Originals", "denoise", "Profiles",
                                                  "Interop"};
  // The catalog's files and their set-aside copies ("catalog.snap.damaged-2",
  // "catalog.log.replaced-12"), the preference files and their copies
  // (".corrupt-"), the records of sidecars, faces and moves, temporaries.
  static constexpr std::string_view kPrefixes[] = {"catalog.", "prefs.json", "presets.json", "view.json",
                                                   "xmp-state.", "face-", "import-moves.json", ".ombrevalis-"};
  for (auto f : kFolders) {
    if (name == f) return true;
  }
  for (auto p : kPrefixes) {
    if (name.starts_with(p)) return true;
  }
  return false;
}

FolderPrivacy keep_private(const fs::path& folder) {
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return FolderPrivacy::private_to_owner;
  DIR* listing = ::fdopendir(dir);
  if (listing == nullptr) {
    ::close(dir);
    return FolderPrivacy::private_to_owner;
  }
  const uid_t me = ::geteuid();
  bool only_own = true;
  while (const dirent* e = ::readdir(listing)) {
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    if (!own_entry(name)) {
      only_own = false;
      continue;
    }
    // The library's own files are its owner's alone, whatever an earlier
    // version or another program left them with; a link is not followed.
    struct stat st{};
    if (::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_uid != me ||
        (st.st_mode & 0077) == 0)
      continue;
    const int fd = ::openat(dir, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat now{};
    if (::fstat(fd, &now) == 0 && S_ISREG(now.st_mode) && now.st_ino == st.st_ino && now.st_dev == st.st_dev)
      (void)::fchmod(fd, now.st_mode & 0700);
    ::close(fd);
  }
  struct stat self{};
  const bool open_to_others = ::fstat(dir, &self) == 0 && (self.st_mode & 0077) != 0;
  FolderPrivacy out = FolderPrivacy::private_to_owner;
  if (open_to_others) {
    if (only_own && self.st_uid == me && ::fchmod(dir, 0700) == 0) {
      out = FolderPrivacy::made_private;
    } else {
      out = FolderPrivacy::readable_by_others;
    }
  }
  ::closedir(listing);
  return out;
}

bool is_library(const fs::path& folder) {
  std::error_code ec;
  return fs::is_regular_file(fs::status(folder / "catalog.snap", ec)) ||
         fs::is_regular_file(fs::status(folder / "catalog.log", ec));
}

bool same_dir(const fs::path& a, const fs::path& b) {
  std::error_code ea, eb;
  const fs::path ca = fs::canonical(a, ea);
  const fs::path cb = fs::canonical(b, eb);
  if (!ea && !eb) return ca == cb;
  return components(a.string()) == components(b.string());
}

std::optional<EngineError> special_file_refusal(const fs::path& folder) {
  for (std::string_view name : kOpenedFiles) {
    struct stat st{};
    // Missing (or a link to nothing): nothing to refuse. A folder in a
    // file's place waits for nothing: reading it fails on its own.
    if (::stat((folder / std::string(name)).c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) continue;
    const std::string_view kind = S_ISFIFO(st.st_mode) ? "a named pipe" : S_ISSOCK(st.st_mode) ? "a socket" : "a device";
    std::string text(kSpecialFileRefusal);
    for (std::string_view part : {name, kind}) text.replace(text.find("{}"), 2, part);
    return EngineError::message_text(std::move(text));
  }
  return std::nullopt;
}

std::optional<EngineError> link_refusal(const fs::path& folder) {
  const auto walked = base::folder_walk::walk_named(folder, false);
  if (!walked.refused()) return std::nullopt;
  return EngineError::failed(base::folder_walk::refusal(walked.link, walked.target, /*read=*/false));
}

std::string program_name_of(const std::optional<fs::path>& executable) {
  if (!executable) return std::string(kDisplayName);
  const std::string stem = executable->stem().string();
  if (stem.empty() || stem == "ombrevalis") return std::string(kDisplayName);
  return stem;
}

std::string program_name() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return program_name_of(ec ? std::nullopt : std::optional<fs::path>(exe));
}

}  // namespace engine::library

namespace engine {

std::optional<library::Judgement> Session::judge_library(const std::filesystem::path& path,
                                                         library::Consent consent) const {
  if (lightroom_folder::lightroom_catalog_at(path)) return std::nullopt;
  auto resolved = library::resolve_dir(path);
  if (!resolved || library::link_refusal(*resolved) || library::special_file_refusal(*resolved)) return std::nullopt;
  return library::judge(library::survey(*resolved, known_libraries), consent);
}

std::expected<std::filesystem::path, EngineError> Session::check_library(const std::filesystem::path& path,
                                                                        library::Consent consent) const {
  namespace fs = std::filesystem;
  if (auto foreign = lightroom_folder::lightroom_catalog_at(path)) {
    return std::unexpected(EngineError(errors::ForeignCatalog{
        foreign->catalog ? std::optional<std::string>(foreign->catalog->string()) : std::nullopt, path.string()}));
  }
  auto resolved = library::resolve_dir(path);
  if (!resolved) return resolved;
  const fs::path& folder = *resolved;
  if (auto link = library::link_refusal(folder)) return std::unexpected(std::move(*link));
  // (Nothing is read where a FIFO or a device stands in a file's place.)
  if (auto special = library::special_file_refusal(folder)) return std::unexpected(std::move(*special));
  // What the folder holds decides, as it does for the opening.
  const library::FolderFacts facts = library::survey(folder, known_libraries);
  if (const auto judged = library::judge(facts, consent); judged.verdict == library::Verdict::ask)
    return std::unexpected(EngineError::failed(judged.asked));
  std::error_code ec;
  const fs::file_status st = fs::status(folder, ec);
  if (ec || !fs::exists(st)) return folder;
  if (!fs::is_directory(st)) return std::unexpected(EngineError::failed(folder.string() + " is not a folder"));
  fs::directory_iterator listing(folder, ec);
  if (ec) {
    return std::unexpected(EngineError::failed("can't open library " + folder.string() + ": " + library::os_message(ec)));
  }
  if (library && library::same_dir(folder, library->folder())) return folder;
  if (auto refused = library::refuses_writes(folder)) return std::unexpected(library::refusal_error(*refused));
  if (!facts.catalog_files()) return folder;
  auto lock = catalog::lock::LibraryLock::acquire(folder, library::program_name());
  if (!lock) return std::unexpected(EngineError::message_text(lock.error().message()));
  return folder;
}

}  // namespace engine
