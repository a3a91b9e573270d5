/*
 * Turns the paths given to an import into checked absolute sources, expands folders into supported
 * files, and probes those files on several threads. It also reduces a path to one spelling, so
 * that different Unicode forms or letter cases of a file can meet in the same key. FileKeys does
 * this by resolving the folder, then matching the last name against what the folder lists. Its
 * listings, case tests and folder spellings are cached on first use and not refreshed here, so an
 * instance describes the disk as it first saw it. Those caches are filled without a lock, while
 * probing shares its state between threads through atomics and one mutex.
 */
#include "engine/importing/sources.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_set>

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "catalog/path_text.hpp"
#include "catalog/text.hpp"
#include "catalog/paths.hpp"
#include "engine/files/devices.hpp"
#include "engine/files/move_fs.hpp"
#include "engine/files/regular.hpp"
#include "engine/files/rename_template.hpp"
#include "engine/session/session.hpp"
#include "engine/files/walk.hpp"

namespace engine::media {

// Fills in the format alone, from the extension, without opening the file. Only ASCII letters are
// raised; other bytes are copied as they are.
ProbeInfo placeholder_probe(const std::string& path) {
  ProbeInfo p;
  auto name = std::filesystem::path(path).filename().string();
  auto ext = rename::split_name(name).second;
  if (ext) {
    for (char c : *ext) p.format.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  return p;
}

}  // namespace engine::media

namespace engine::import {
namespace fs = std::filesystem;

// Splits off the last component first, so that a dot in a folder's name cannot pass for the start
// of an extension. A name with no extension, or an empty one, is unsupported.
bool is_supported_path(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto ext = rename::split_name(name).second;
  if (!ext || ext->empty()) return false;
  // Short ASCII extensions (every supported one) are folded in place.
  if (ext->size() <= 4 && catalog::text::is_ascii(*ext)) {
    char folded[4];
    for (std::size_t i = 0; i < ext->size(); ++i) {
      const char c = (*ext)[i];
      folded[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    // The view points into the stack buffer, so it must not outlive this block; the size test
    // above keeps the loop within its four bytes.
    const std::string_view key(folded, ext->size());
    return std::find(kSupportedExtensions.begin(), kSupportedExtensions.end(), key) != kSupportedExtensions.end();
  }
  const std::string lower = catalog::text::lower(catalog::path_text(*ext));
  return std::find(kSupportedExtensions.begin(), kSupportedExtensions.end(), lower) != kSupportedExtensions.end();
}

bool is_supported(const fs::path& path) { return is_supported_path(path.native()); }

// Paths equal to the folder in `within` are dropped without a skip entry. The extension filter
// applies only inside walked folders: a regular file named directly is kept whatever its
// extension, and so is a path that cannot be found. Both limits apply to each given folder
// separately, not to the call as a whole.
ExpandResult expand_within(const std::vector<std::string>& paths, const std::optional<std::string>& within,
                           std::uint32_t max_depth, std::uint64_t max_entries) {
  ExpandResult out;
  std::optional<fs::path> left_out;
  if (within) left_out = fs::path(catalog::native_path(*within));
  std::vector<std::string> all;
  for (const auto& text : paths) {
    const fs::path p(catalog::native_path(text));
    if (left_out && rename::same_path(p, *left_out)) continue;
    struct stat st{};
    // stat follows links, so a link to a folder is walked like the folder itself.
    const bool exists = ::stat(p.c_str(), &st) == 0;
    if (!exists || !S_ISDIR(st.st_mode)) {
      if (auto why = exists ? regular::not_regular_reason(st.st_mode) : std::nullopt) {
        out.skipped.emplace_back(text, std::move(*why));
      } else {
        all.push_back(text);
      }
      continue;
    }
    auto walked = walk::files_in(p, left_out, max_depth, max_entries,
                                 [](const std::string& f) { return is_supported_path(f); });
    if (walked.limited) {
      out.limited = true;
      base::log::warn("engine::import", "import: stopped looking in " + text + " after " +
                                            std::to_string(walked.entries) + " entries (limits: " +
                                            std::to_string(max_entries) + " entries, " + std::to_string(max_depth) +
                                            " folder levels)");
    }
    for (auto& f : walked.files) all.push_back(catalog::path_text(f));
    for (auto& [f, why] : walked.skipped) out.skipped.emplace_back(catalog::path_text(f), std::move(why));
  }
  // Duplicates arise when a file is named directly and also found in a given folder. The
  // comparison is on exact text, and the first occurrence keeps its place in the order.
  std::unordered_set<std::string> seen;
  seen.reserve(all.size());
  for (auto& f : all) {
    // The set takes its own copy before the string is moved out, so these two steps cannot be
    // swapped.
    if (seen.insert(f).second) out.files.push_back(std::move(f));
  }
  return out;
}

ExpandResult expand(const std::vector<std::string>& paths, const std::optional<std::string>& within) {
  return expand_within(paths, within, kMaxDepth, kMaxEntries);
}

// The smallest of the hardware threads, eight, and the number of files, but at least one. With 16
// hardware threads, 3 files get 3 workers, 100 files get 8, and 0 files get 1.
std::size_t probe_worker_count(std::size_t n) {
  std::size_t p = std::thread::hardware_concurrency();
  // The standard library reports zero when it cannot tell the number of threads.
  if (p == 0) p = 4;
  return std::min({p, std::size_t{8}, std::max(n, std::size_t{1})});
}

// True when lexical normalisation changes nothing: "/a/b" passes, while "/a//b" and "/a/../b" do
// not. The disk is not consulted.
bool FileKeys::normal(std::string_view path) {
  const std::string native = catalog::native_path(path);
  return fs::path(native).lexically_normal().native() == native;
}

namespace {

std::string icu_text(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

std::string nfc(std::string_view text) {
  // Malformed bytes are returned untouched, because the conversion to UTF-16 would replace them
  // with U+FFFD and could make two different names equal.
  if (!base::valid_utf8(text)) return std::string(text);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return std::string(text);
  const icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  const icu::UnicodeString out = n->normalize(u, status);
  return U_FAILURE(status) ? std::string(text) : icu_text(out);
}

// Folds first and composes afterwards, since folding can leave text that is no longer in NFC.
// "Straße" and "STRASSE" both become "strasse".
std::string case_folded(std::string_view text) {
  if (!base::valid_utf8(text)) return std::string(text);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  u.foldCase();
  return nfc(icu_text(u));
}

// Reads a folder once and indexes its names three ways: exact, by NFC form and by folded case. A
// folder that cannot be opened gives an empty listing, and an error midway keeps the names read so
// far; either result is cached like a full one.
const FileKeys::Listing& FileKeys::listing(const std::string& folder) {
  auto it = listings_.find(folder);
  if (it != listings_.end()) return it->second;
  Listing l;
  std::error_code ec;
  for (fs::directory_iterator d(catalog::native_path(folder), ec), end; !ec && d != end; d.increment(ec)) {
    const std::string name = catalog::path_text(d->path().filename().native());
    // Each form maps to a list because several entries can share it: "A.wav" and "a.wav" can both
    // exist on a volume that tells case apart.
    l.by_nfc[nfc(name)].push_back(name);
    l.by_fold[case_folded(name)].push_back(name);
    l.names.insert(name);
  }
  return listings_.emplace(folder, std::move(l)).first->second;
}

// An exact name wins. Otherwise the looser form must match exactly one entry; if "A.wav" and
// "a.wav" are both listed, asking for "A.WAV" with fold gives nothing rather than a guess.
std::optional<std::string> FileKeys::listed(const std::string& folder, const std::string& name, bool fold) {
  const Listing& l = listing(folder);
  if (l.names.contains(name)) return name;
  const auto& by = fold ? l.by_fold : l.by_nfc;
  auto it = by.find(fold ? case_folded(name) : nfc(name));
  if (it == by.end() || it->second.size() != 1) return std::nullopt;
  return it->second.front();
}

namespace {

// other_case: the name with its ASCII letters in the other case; the name
// itself when it holds none.
std::string other_case(const std::string& name) {
  std::string out = name;
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

// there: something is at the path (links not followed).
bool there(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

// Finds out by trial: takes a listed name, swaps its case and asks the volume for it. If "Mix.wav"
// is listed and "mIX.WAV" is also found, the volume folds case. One usable name settles the
// answer, which is then cached.
bool FileKeys::folds_case(const std::string& folder) {
  if (auto it = folding_.find(folder); it != folding_.end()) return it->second;
  // An entry the folder does not list in the other case is there in it
  // (a volume's own inode numbers are no help: FUSE may number each name).
  const fs::path at(catalog::native_path(folder));
  const Listing& listed_here = listing(folder);
  std::optional<bool> folds;
  for (const std::string& name : listed_here.names) {
    const std::string other = other_case(name);
    // A name without ASCII letters cannot be tested, and one listed in both cases would be found
    // on any volume, so neither tells anything.
    if (other == name || listed_here.names.contains(other)) continue;
    folds = there(at / catalog::native_path(other));
    break;
  }
  // With no usable entry, as in an empty folder, the folder's own name is tried in its parent.
  if (!folds && at.has_parent_path() && at.has_filename()) {
    const std::string own = catalog::path_text(at.filename().native());
    const std::string parent = catalog::path_text(at.parent_path().native());
    if (const std::string other = other_case(own); other != own && !listing(parent).names.contains(other)) {
      folds = there(at.parent_path() / catalog::native_path(other));
    }
  }
  // When neither trial could be made, the folder counts as telling case apart.
  return folding_.emplace(folder, folds.value_or(false)).first->second;
}

// Rebuilds a folder path from the root down, each component spelt as its parent lists it. The
// recursion stops where a path is its own parent, and every level is cached, so sibling folders
// share the work. On a volume that folds case and lists "Album", "/Music/ALBUM" becomes
// "/Music/Album".
std::string FileKeys::stored_folder(const std::string& folder) {
  auto it = stored_.find(folder);
  if (it != stored_.end()) return it->second;
  const fs::path p(catalog::native_path(folder));
  std::string out = folder;
  if (p.has_parent_path() && p.parent_path() != p && p.has_filename()) {
    const std::string parent = stored_folder(catalog::path_text(p.parent_path().native()));
    const std::string name = catalog::path_text(p.filename().native());
    struct stat st{};
    const bool there = ::lstat(p.c_str(), &st) == 0;
    // A folder the volume takes under this name is named as it lists it;
    // one it does not take is looked for in another Unicode form.
    const auto as_listed = listed(parent, name, there);
    out = catalog::path_text((fs::path(catalog::native_path(parent)) / catalog::native_path(as_listed.value_or(name))).native());
  }
  return stored_.emplace(folder, out).first->second;
}

// Links in the folder part are resolved first, then the folder's spelling, then the last name, and
// finally a link at the file itself. The order matters, because the name lookups need the folder
// as it is really stored.
FileKeys::Key FileKeys::key(std::string_view path) {
  const fs::path given(catalog::native_path(path));
  fs::path name = given.filename();
  fs::path folder = given.parent_path();
  std::error_code ec;
  fs::path full;
  // A trailing slash, "." or ".." leaves no name to look up in a folder, so the whole path is
  // resolved at once.
  if (name.empty() || name == "." || name == "..") {
    full = fs::weakly_canonical(given, ec);
    if (ec) full = given.lexically_normal();
  } else {
    // Keyed by the parent folder as it was written, so many files from one folder cost a single
    // resolution.
    auto it = folders_.find(folder.native());
    if (it == folders_.end()) {
      fs::path resolved = fs::weakly_canonical(folder, ec);
      if (ec) resolved = folder.lexically_normal();
      resolved = catalog::native_path(stored_folder(catalog::path_text(resolved.native())));
      it = folders_.emplace(folder.native(), resolved.native()).first;
    }
    full = fs::path(it->second) / name;
  }
  Key out;
  struct stat st{};
  {
    // The name as its folder lists it: the volume's own entry for it, or
    // the one it holds in another Unicode form.
    const bool there = ::lstat(full.c_str(), &st) == 0;
    const std::string folder_text = catalog::path_text(full.parent_path().native());
    const std::string name_text = catalog::path_text(full.filename().native());
    if (!name_text.empty() && name_text != "." && name_text != "..") {
      if (auto as_listed = listed(folder_text, name_text, there); as_listed && *as_listed != name_text) {
        full = full.parent_path() / catalog::native_path(*as_listed);
        // Set only when the given spelling is not on disk but another Unicode form is. A
        // difference in case that the volume accepts does not count.
        out.respelled = !there;
      } else if (!there && !as_listed && folds_case(folder_text)) {
        // A missing file on a volume that folds case: every case of its
        // name is the file of the first spelling met.
        const std::string spelt =
            missing_.try_emplace(folder_text + "/" + case_folded(name_text), catalog::path_text(full.native())).first->second;
        full = catalog::native_path(spelt);
      }
    }
  }
  // Asked again because the path may have been respelt above.
  if (::lstat(full.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) {
      // A link to the file: the file it leads to.
      if (auto target = fs::canonical(full, ec); !ec) full = std::move(target);
      // For a link that leads nowhere, st still holds the mode of the link itself. Clearing it
      // makes the key report a missing file.
      if (::stat(full.c_str(), &st) != 0) st.st_mode = 0;
    }
    out.exists = st.st_mode != 0;
    out.regular = S_ISREG(st.st_mode);
    out.folder = S_ISDIR(st.st_mode);
  }
  out.text = catalog::path_text(full.native());
  return out;
}

// Follows links, so size and time are those of the target. The time is widened before it is
// multiplied into nanoseconds: 1 s and 5 ns give 1,000,000,005.
std::optional<FileStamp> file_stamp(const std::string& path) {
  struct stat st{};
  if (::stat(catalog::native_path(path).c_str(), &st) != 0) return std::nullopt;
  return FileStamp{static_cast<std::uint64_t>(st.st_size),
                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                   S_ISREG(st.st_mode)};
}

namespace {

// stamped_probe: the prober's result with the file's modification time as
// it was just before the file was read. Running out of memory on one file
// is that file's failure alone (a programming error still reaches the
// caller).
media::ProbeResult stamped_probe(const media::Prober& probe, const std::string& path) {
  // Taken before the read so that a file rewritten meanwhile keeps the older time, which then
  // differs from the one on disk. A stamp taken afterwards would match contents that were not
  // read.
  const auto before = file_stamp(path);
  media::ProbeResult r = std::unexpected(std::string("not probed"));
  try {
    r = probe(path);
  } catch (const std::bad_alloc&) {
    return std::unexpected(path + ": not enough memory to read it");
  }
  if (r && before) r->probed_mtime_ns = before->mtime_ns;
  return r;
}

}  // namespace

// Returns one result per path, in the order of the paths, whichever thread finishes first. A
// failure or a cancellation fills its place with an error instead of shortening the list.
std::vector<media::ProbeResult> probe_all(const media::SharedProber& prober, const std::vector<std::string>& paths,
                                          std::atomic<std::uint64_t>& progress, const std::atomic<bool>& cancel) {
  std::vector<media::ProbeResult> out;
  out.reserve(paths.size());
  // Covers both an empty handle and a handle to an empty prober. Placeholders leave the progress
  // count unchanged.
  if (!prober || !*prober) {
    for (const auto& p : paths) out.emplace_back(media::placeholder_probe(p));
    return out;
  }
  const media::Prober& probe = *prober;
  const std::size_t workers = probe_worker_count(paths.size());
  // A single worker runs on the calling thread, where an exception goes straight to the caller.
  if (workers <= 1) {
    for (const auto& p : paths) {
      if (cancel.load()) {
        out.emplace_back(std::unexpected(std::string("cancelled")));
        continue;
      }
      out.push_back(stamped_probe(probe, p));
      progress.fetch_add(1);
    }
    return out;
  }
  // One slot per path, created before the threads start. A slot still empty at the end belongs to
  // a path that was never finished.
  std::vector<std::optional<media::ProbeResult>> slots(paths.size());
  std::mutex mutex;
  std::atomic<std::size_t> next{0};
  std::exception_ptr crash;
  {
    // The threads are joined when this block ends, so the slots and the stored exception can be
    // read below without the mutex.
    std::vector<std::jthread> threads;
    threads.reserve(workers);
    for (std::size_t w = 0; w < workers; ++w) {
      threads.emplace_back([&] {
        try {
          // fetch_add hands each index to one worker only. The counter may run past the end, since
          // every worker claims one index too many before it stops. Cancelling stops new claims,
          // but a probe already running is finished and stored.
          for (std::size_t i = next.fetch_add(1); i < paths.size() && !cancel.load(); i = next.fetch_add(1)) {
            auto r = stamped_probe(probe, paths[i]);
            progress.fetch_add(1);
            std::lock_guard lock(mutex);
            slots[i] = std::move(r);
          }
        } catch (...) {
          // An exception leaving a thread would end the program, so the first one is kept for the
          // caller. Moving the counter to the end stops the other workers at their next claim.
          std::lock_guard lock(mutex);
          if (!crash) crash = std::current_exception();
          next.store(paths.size());
        }
      });
    }
  }
  // Rethrown only after all workers have stopped; results gathered so far are dropped.
  if (crash) std::rethrow_exception(crash);
  for (auto& s : slots) {
    if (s) {
      out.push_back(std::move(*s));
    } else {
      out.emplace_back(std::unexpected(std::string("not probed")));
    }
  }
  return out;
}

// Blocks until every path is done: the progress count and cancel flag are local, so no caller can
// watch or stop it.
std::vector<media::ProbeResult> probe_paths(const Session& session, const std::vector<std::string>& paths) {
  std::atomic<std::uint64_t> progress{0};
  std::atomic<bool> cancel{false};
  return probe_all(session.prober, paths, progress, cancel);
}

// Gives one of three outcomes: nothing for a blank argument, a refusal with its reason, or the
// normalised path. A relative path is accepted only with a working folder to join it to.
LaunchSource launch_path(std::string_view argument, const std::optional<fs::path>& working_folder,
                         const std::optional<std::string>& home) {
  if (argument.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos) return std::monostate{};
  const std::string text(argument);
  fs::path given(text);
  fs::path full;
  const std::optional<std::string> relative = relative_refusal(text);
  if (!relative) {
    full = given;
  } else if (working_folder) {
    full = *working_folder / given;
  } else {
    return LaunchRefusal{text, *relative};
  }
  // Lexical normalisation: the disk is not asked.
  const fs::path normal(walk::lexically_absolute(full));
  // Tested after normalising, so "/music/.." is caught as well as "/". A folder found by dcim_in
  // is imported in place of the drive.
  if (normal == normal.root_path()) {
    if (auto dcim = devices::dcim_in(normal)) return dcim->string();
    return LaunchRefusal{text, "a whole drive"};
  }
  // Both sides go through the same key function, so the comparison is not on raw text. This
  // refuses the home folder itself, not the folders below it.
  if (home && !home->empty() && catalog::query::folder_key(*home) == catalog::query::folder_key(normal.string())) {
    return LaunchRefusal{text, "the whole home folder"};
  }
  // The same checks hold for where its links lead, and system folders are
  // never read.
  if (auto why = walk::scan_refusal(normal)) return LaunchRefusal{text, std::move(*why)};
  return normal.string();
}

}  // namespace engine::import

namespace engine::import {

// Only the first character decides. An empty path is not refused here.
std::optional<std::string> relative_refusal(std::string_view path) {
  if (path.empty() || path.starts_with('/')) return std::nullopt;
  return std::string(kRelativeRefusal);
}

// The reason must read on from "it is": for "/" the text is "/ was not imported: it is a whole
// drive".
std::string refusal_text(const LaunchRefusal& refusal) {
  return refusal.path + " was not imported: it is " + refusal.reason;
}

// All or nothing: the first refused path ends the call with its text, and the paths already
// accepted are dropped. No working folder is passed, so relative paths are refused.
std::expected<std::vector<std::string>, std::string> import_sources(const std::vector<std::string>& paths) {
  std::optional<std::string> home;
  if (const char* h = std::getenv("HOME"); h && *h) home = std::string(h);
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const auto& path : paths) {
    auto source = launch_path(path, std::nullopt, home);
    if (auto* refused = std::get_if<LaunchRefusal>(&source)) return std::unexpected(refusal_text(*refused));
    if (auto* normal = std::get_if<std::string>(&source)) {
      out.push_back(std::move(*normal));
    } else {
      // A blank entry is passed on as it came, so the result keeps the number and order of the
      // input.
      out.push_back(path);
    }
  }
  return out;
}

}  // namespace engine::import
