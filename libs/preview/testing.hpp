// Helpers for tests that need files: a scratch folder removed afterwards,
// small RGBA images, and running an outside tool.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "raster/image.hpp"

namespace preview::testing {

// ScratchDir: a new, empty folder under the system's temporary folder,
// removed with everything in it when the value goes.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ov-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// gradient: a w × h RGBA image with smooth colour ramps.
inline raster::Image<raster::Rgba8> gradient(std::uint64_t w, std::uint64_t h, std::uint8_t seed = 0) {
  return raster::Image<raster::Rgba8>::from_fn(w, h, [&](std::uint64_t x, std::uint64_t y) {
    return raster::Rgba8{static_cast<std::uint8_t>((x * 255) / (w > 1 ? w - 1 : 1)),
                         static_cast<std::uint8_t>((y * 255) / (h > 1 ? h - 1 : 1)),
                         static_cast<std::uint8_t>((seed * 8 + (x + y) * 128 / (w + h)) % 256), 255};
  });
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// have_tool: the program is found on PATH.
inline bool have_tool(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace preview::testing
