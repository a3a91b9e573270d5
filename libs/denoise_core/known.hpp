// The denoise models this build knows by name, with their pinned
// downloads. This build knows no denoise model, so the table is empty and
// both lookups answer nothing; the download registry takes the `Download`
// record all the same.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "denoise_core/manifest.hpp"

namespace denoise_core::known {

struct Download {
  std::string id;
  std::string url;  // https address ending with "/" and `file`
  std::string file;
  std::string sha256;  // 64 lower-case hex digits
  std::uint64_t size = 0;
};

// Known: one model known to the program.
struct Known {
  manifest::DenoiserManifest manifest;
  std::optional<Download> download;
};

std::optional<Known> find(std::string_view id);
std::optional<Known> by_sha256(std::string_view sha256);
// host: the host of an https address ("https://h/p" gives "h"), or the
// empty text for any other address.
std::string host(std::string_view address);

}  // namespace denoise_core::known
