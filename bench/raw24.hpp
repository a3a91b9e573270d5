// The benchmarks' 24-megapixel raw: the synthetic mosaic written once as a
// DNG in /dev/shm (removed at exit), and a catalog photo of it.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "catalog/testing.hpp"
#include "engine/session/session.hpp"
#include "json/json.hpp"
#include "mosaic.hpp"
#include "raw/dngwrite.hpp"

namespace bench_raw24 {

// The folder of the DNG, removed with the program's statics at exit.
struct Folder {
  std::filesystem::path dir;
  std::string dng;
  Folder() {
    namespace fs = std::filesystem;
    const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    dir = base / ("ov-raw24-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    auto bytes = raw::dngwrite::write_dng(bench_mosaic::mosaic(), {});
    dng = (dir / "24mp.dng").string();
    std::ofstream(dng, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
  }
  ~Folder() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

inline const std::string& dng_path() {
  static const Folder folder;
  return folder.dng;
}

// add_and_select: the DNG as photo 1 of the session's catalog, selected and
// active, with the camera's default develop settings.
inline catalog::model::PhotoId add_and_select(engine::Session& s) {
  namespace fs = std::filesystem;
  s.with_fs();
  auto p = catalog::testing::photo(1, dng_path());
  p.file_size = fs::file_size(dng_path());
  p.kind = catalog::model::MediaKind::Raw;
  p.format = "DNG";
  p.develop = catalog::model::make_settings(p.camera_defaults());
  catalog::testing::must(s.catalog, catalog::ops::AddPhoto{p});
  (void)s.execute("library.select",
                  json::Value(json::Object{{"ids", json::Array{json::Value(1)}}, {"active", json::Value(1)}}));
  return p.id;
}

}  // namespace bench_raw24
