// One file of a download set from its sources: attempts per source, the
// ".part" file resumed with a Range request, redirects followed here, and
// the size and SHA-256 checks before the rename to the final name.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fetch/download.hpp"

namespace fetch {

// Outcome: how a failed attempt goes on.
struct Outcome {
  enum class Kind : std::uint8_t { Retry, NextMirror, Cancelled, Fatal };
  Kind kind = Kind::Fatal;
  std::string message;
  bool operator==(const Outcome&) const = default;
};
Outcome http_fail(const http::HttpError& e);

struct ContentRange {
  std::uint64_t first = 0;
  std::optional<std::uint64_t> total;
  bool operator==(const ContentRange&) const = default;
};
std::optional<ContentRange> parse_content_range(std::string_view text);

// Reporter: (bytes of this file so far, bytes expected or 0, the source).
using Reporter = std::function<void(std::uint64_t, std::uint64_t, const std::string&)>;

std::expected<void, DownloadError> fetch_file(const FileSpec& file, const std::vector<std::string>& sources,
                                              bool whole_url, const std::filesystem::path& folder,
                                              const Options& options, std::uint32_t attempts, const Flag& cancel,
                                              const Reporter& report);

}  // namespace fetch
