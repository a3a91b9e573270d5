// The source side of an import: which files are photos the library takes
// (36 extensions), turning the paths a user gave (files and folders) into
// the list of files to import, and probing many files at once through the
// session's prober.
//
//   auto found = engine::import::expand({"/media/ann/CARD/DCIM"}, library_folder);
//   std::atomic<std::uint64_t> done{0};
//   std::atomic<bool> cancel{false};
//   auto probes = engine::import::probe_all(session.prober, found.files, done, cancel);
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "engine/media/probe.hpp"

namespace engine {
class Session;
}

namespace engine::import {

// kSupportedExtensions: the importable extensions, lower case, in order.
// ("hif": the HEIF files of Canon and Sony cameras.)
inline constexpr std::array<std::string_view, 36> kSupportedExtensions{
    "jpg", "jpeg", "png", "tif", "tiff", "webp", "dng", "cr2", "cr3", "nef", "nrw", "arw",
    "raf", "orf", "rw2", "rwl", "raw", "pef", "srw", "psd", "jxl", "gif", "bmp", "heic",
    "heif", "hif", "avif", "iiq", "crw", "mrw", "x3f", "kdc", "mos", "erf", "3fr", "fff"};

// The limits of every import walk.
inline constexpr std::uint32_t kMaxDepth = 32;
inline constexpr std::uint64_t kMaxEntries = 1'000'000;

// is_supported: the file name's extension (any case) is importable.
bool is_supported(const std::filesystem::path& path);
// is_supported_path: is_supported of a native path text.
bool is_supported_path(std::string_view path);

struct ExpandResult {
  // files: path texts in walk order, each once.
  std::vector<std::string> files;
  // limited: some folder walk hit the depth or entry limit.
  bool limited = false;
  // skipped: (path, reason) of what is never read: special files (given or
  // found; "not a regular file: a device") and folders that cannot be read.
  std::vector<std::pair<std::string, std::string>> skipped;
};

// expand_within: the files of the given paths, in order, without repeats:
// a path that is not a folder is passed on as given; a folder is walked
// (supported files only, hidden entries skipped), never entering `within`.
// A walk stopped by a limit is logged as a warning.
ExpandResult expand_within(const std::vector<std::string>& paths, const std::optional<std::string>& within,
                           std::uint32_t max_depth, std::uint64_t max_entries);

// expand: expand_within with 32 folder levels and 1,000,000 entries.
ExpandResult expand(const std::vector<std::string>& paths, const std::optional<std::string>& within);

// FileKeys: the one spelling of a file that paths name in many ways: the
// path with its links, ".", ".." and repeated slashes resolved through the
// folders that exist (the rest normalised as text), each folder resolved
// once, and every name as its folder lists it: a volume that takes a name
// in another case or Unicode form (a case-insensitive one, one that
// normalises names) names the entry it holds. A name found only in
// another Unicode form (a catalog's "café" in NFD beside the NFC file) is
// that entry too (`respelled`). Two paths name the same file when their
// keys are equal. A missing file on a volume that folds case is one file
// in every case of its name (the first spelling met).
//
//   engine::import::FileKeys keys;
//   keys.key("/p/photos//a.jpg") == keys.key("/p/link-to-photos/a.jpg");
//   keys.key("/p/PHOTOS/A.JPG") == keys.key("/p/photos/a.jpg");  // on a volume that folds case
class FileKeys {
 public:
  struct Key {
    std::string text;  // the resolved path text
    bool exists = false;   // something is there (links followed)
    bool regular = false;  // an existing regular file
    bool folder = false;   // an existing folder
    bool respelled = false;  // named by the path only in another Unicode form
  };
  Key key(std::string_view path);
  // normal: the path already reads as its folder names it: no ".", ".."
  // or empty components.
  static bool normal(std::string_view path);

 private:
  // listed: the name as the folder lists it: itself when it is listed,
  // else the one entry equal to it in NFC (`fold`: and case-folded);
  // none when no entry or more than one is.
  std::optional<std::string> listed(const std::string& folder, const std::string& name, bool fold);
  // stored_folder: the existing folder with every name as listed.
  std::string stored_folder(const std::string& folder);
  struct Listing {
    std::unordered_set<std::string> names;
    std::unordered_map<std::string, std::vector<std::string>> by_nfc, by_fold;
  };
  const Listing& listing(const std::string& folder);
  // folds_case: the folder lies on a volume that takes a name in any case
  // for one entry (a FAT card): one of its entries (or its own name in its
  // parent) is the same entry spelt in the other case.
  bool folds_case(const std::string& folder);
  std::unordered_map<std::string, bool> folding_;
  // missing_: of a missing file on such a volume, its folder and its name
  // case-folded to the first spelling met, so that every case of it is one
  // file.
  std::unordered_map<std::string, std::string> missing_;
  std::unordered_map<std::string, std::string> folders_;
  std::unordered_map<std::string, std::string> stored_;
  std::unordered_map<std::string, Listing> listings_;
};

// nfc / case_folded: a name in Unicode's composed form (NFC), and the same
// case-folded; the text itself when it is not UTF-8.
std::string nfc(std::string_view text);
std::string case_folded(std::string_view text);

// FileStamp: what a kept probe is checked against.
struct FileStamp {
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  bool regular = false;
};
// file_stamp: the file's size and modification time (links followed).
std::optional<FileStamp> file_stamp(const std::string& path);

// probe_worker_count: min(available parallelism (4 when unknown), 8, max(n, 1)).
std::size_t probe_worker_count(std::size_t n);

// probe_all: one probe result per path, in order. Without a prober every
// path gets a placeholder probe at once. With one, files are probed on up
// to 8 threads; `progress` grows by one per probed file; once `cancel` is
// set no new file is probed ("cancelled" on the calling thread, "not
// probed" for files the workers never reached).
std::vector<media::ProbeResult> probe_all(const media::SharedProber& prober, const std::vector<std::string>& paths,
                                          std::atomic<std::uint64_t>& progress, const std::atomic<bool>& cancel);

// probe_paths: probe_all with the session's prober, never cancelled; the
// session's probe cache is neither read nor written.
std::vector<media::ProbeResult> probe_paths(const Session& session, const std::vector<std::string>& paths);

// ---- paths given when the program starts

// kRelativeRefusal: why a relative path is refused wherever the program is
// given a folder or file to read (its working folder is not the caller's).
inline constexpr std::string_view kRelativeRefusal = "a relative path, and the working folder is unknown";
// relative_refusal: kRelativeRefusal for a path that is neither empty nor
// absolute, none for any other: the one check every command given a folder
// or file to read asks before it reads (an import, a browse, the watched
// folder, a Lightroom catalog).
std::optional<std::string> relative_refusal(std::string_view path);
// LaunchRefusal: an argument that is not imported; `reason` completes "it
// is …" ("a relative path, and the working folder is unknown", "the whole
// home folder", "a whole drive").
struct LaunchRefusal {
  std::string path;
  std::string reason;
};
// refusal_text: "{path} was not imported: it is {reason}".
std::string refusal_text(const LaunchRefusal& refusal);
// LaunchSource: nothing (a blank argument), a source path, or a refusal.
using LaunchSource = std::variant<std::monostate, std::string, LaunchRefusal>;

// launch_path turns one command-line argument into an import source: made
// absolute against `working_folder`, normalised without touching the disk
// ("." dropped, ".." never above the root); the home folder itself is
// refused, and a root becomes its volume's DCIM folder when it has one.
LaunchSource launch_path(std::string_view argument, const std::optional<std::filesystem::path>& working_folder,
                         const std::optional<std::string>& home);

// import_sources: the paths an import command names, checked as launch_path
// checks arguments (with no working folder, so relative paths are refused,
// and the user's $HOME): the normalised sources, or the refusal text of the
// first path refused. Blank paths are passed on as given.
std::expected<std::vector<std::string>, std::string> import_sources(const std::vector<std::string>& paths);

}  // namespace engine::import
