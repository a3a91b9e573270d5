// The denoise models this build knows by name, with their pinned
// downloads. This build knows no denoise model, so the table is empty and
// both lookups answer nothing; the download registry takes the `Download`
// record all the same.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "denoise_core/manifest.hpp"

namespace denoise_core::known {

struct Download {
  std::string id;
  std::string url;  // https address ending with "/" and `file`
  std::string file;
  std::string sha256;  // 64 lower-case hex digits
  std::uint64_t size = 0;
  // member: when the download is a ZIP archive (such as a `.dtmodel`), the
  // name of the model file inside it.
  std::optional<std::string> member = std::nullopt;
};

// Known: one model known to the program.
struct Known {
  manifest::DenoiserManifest manifest;
  std::optional<Download> download;
};

std::optional<Known> find(std::string_view id);
// by_sha256: the model whose network file has this digest.
std::optional<Known> by_sha256(std::string_view sha256);
// by_download_sha256: the model whose pinned download has this digest.
std::optional<Known> by_download_sha256(std::string_view sha256);
// offers_downloads: whether any known model has a pinned download.
bool offers_downloads();

// ScopedTable: the tests' table of known models in place of the built-in
// one while it lives.
class ScopedTable {
 public:
  explicit ScopedTable(std::vector<Known> rows);
  ~ScopedTable();
  ScopedTable(const ScopedTable&) = delete;
  ScopedTable& operator=(const ScopedTable&) = delete;

 private:
  std::vector<Known> rows_;
};
// host: the host of an https address ("https://h/p" gives "h"), or the
// empty text for any other address.
std::string host(std::string_view address);

}  // namespace denoise_core::known
