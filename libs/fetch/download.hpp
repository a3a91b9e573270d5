// Verified downloads: a set of files fetched into one folder from a list of
// sources, skipping files already present and correct, each new file's size
// and SHA-256 checked before it takes its final name.
//
//   auto r = fetch::download({{"a.onnx", 1234, "9f…", 1234}}, fetch::mirrors(env, file, builtin), folder,
//                            fetch::Options{}, cancel, [](const fetch::Progress& p) { ... });
//
// A file is written as "{name}.part" and renamed only after its checks; a
// later call resumes a part file left behind. Addresses reach logs and
// failure lists only through `shorten`, which drops the query.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fetch/http.hpp"

namespace fetch {

struct FileSpec {
  std::string name;
  std::optional<std::uint64_t> size;
  std::optional<std::string> sha256;  // 64 lower-case hex digits
  std::uint64_t max_size = 0;         // at least 1
};

struct Options {
  std::chrono::milliseconds connect_timeout{15000};
  std::chrono::milliseconds stall_timeout{30000};
  // token_var: an environment variable that may hold a bearer token for
  // the first address's origin (TLS only).
  std::optional<std::string> token_var;
  std::uint32_t attempts = 3;  // per source; 0 counts as 1, above 16 as 16
};

struct Progress {
  std::string file;
  std::string source;  // the display form of the source being tried
  std::uint64_t done = 0;
  std::uint64_t total = 0;
};
using ProgressFn = std::function<void(const Progress&)>;
using Flag = http::Flag;

struct DownloadError {
  enum class Kind : std::uint8_t { NotConfigured, Invalid, Cancelled, Io, Failed };
  Kind kind = Kind::Io;
  std::string message;                // Invalid, Io
  std::string file;                   // Failed
  std::vector<std::string> failures;  // Failed: one per failed attempt

  static DownloadError invalid(std::string m) { return {Kind::Invalid, std::move(m), {}, {}}; }
  static DownloadError io(std::string m) { return {Kind::Io, std::move(m), {}, {}}; }
  static DownloadError cancelled() { return {Kind::Cancelled, {}, {}, {}}; }
  static DownloadError not_configured() { return {Kind::NotConfigured, {}, {}, {}}; }
  std::string display() const;
};

std::expected<void, DownloadError> download(const std::vector<FileSpec>& files, const std::vector<std::string>& bases,
                                            const std::filesystem::path& folder, const Options& options,
                                            const Flag& cancel, const ProgressFn& progress);
// download_url: one file from one complete address; its name only names
// the local file.
std::expected<void, DownloadError> download_url(const FileSpec& file, std::string_view url,
                                                const std::filesystem::path& folder, const Options& options,
                                                const Flag& cancel, const ProgressFn& progress);
std::expected<void, DownloadError> download_source(const std::vector<FileSpec>& files,
                                                   const std::vector<std::string>& sources,
                                                   const std::filesystem::path& folder, const Options& options,
                                                   const Flag& cancel, const ProgressFn& progress, bool whole_url);

// validate_files: names, sizes and digests of a set, before any download.
std::expected<void, DownloadError> validate_files(const std::vector<FileSpec>& files);
// mirrors: bases from an environment value, a mirrors file and a built-in
// list, in that order, without exact duplicates, at most 16.
std::vector<std::string> mirrors(std::optional<std::string_view> env, const std::optional<std::filesystem::path>& file,
                                 const std::vector<std::string>& builtin);
std::expected<std::string, std::string> sha256_file(const std::filesystem::path& path);
// shorten: an address as logs and failure lists show it: its display form,
// or "mirror" when it is no address.
std::string shorten(std::string_view address);

}  // namespace fetch
