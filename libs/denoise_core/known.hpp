// The pinned downloads of the known denoise models. This build knows no
// denoise model to download, so no record is ever made; the download
// registry takes this record all the same.
#pragma once

#include <cstdint>
#include <string>

namespace denoise_core::known {

struct Download {
  std::string id;
  std::string url;  // https address ending with "/" and `file`
  std::string file;
  std::string sha256;  // 64 lower-case hex digits
  std::uint64_t size = 0;
};

}  // namespace denoise_core::known
