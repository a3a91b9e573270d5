// Copies of a real camera JPEG for the import benchmarks, each made unique
// by a comment segment so that no two share a content hash.
#pragma once

#include <filesystem>
#include <string>

#include "base/testing.hpp"

namespace bench {

// jpeg_copies: `n` copies of the corpus JPEG (12 MP) in `folder`, named
// IMG_0.JPG …; false when the corpus file is missing.
inline bool jpeg_copies(const std::filesystem::path& folder, int n) {
  const std::filesystem::path sample = base::testing::corpus_dir() / "jpeg/exifr/canon-dslr.jpg";
  const std::string bytes = base::testing::read_file(sample);
  if (bytes.size() < 4) return false;
  std::filesystem::create_directories(folder);
  for (int i = 0; i < n; ++i) {
    const std::string comment = "copy " + std::to_string(i);
    const std::size_t len = comment.size() + 2;
    std::string out = bytes.substr(0, 2);
    out += "\xFF\xFE";
    out.push_back(static_cast<char>(len >> 8));
    out.push_back(static_cast<char>(len & 0xFF));
    out += comment;
    out += bytes.substr(2);
    base::testing::write_file(folder / ("IMG_" + std::to_string(i) + ".JPG"), out);
  }
  return true;
}

}  // namespace bench
