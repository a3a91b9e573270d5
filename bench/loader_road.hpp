// The decodes of the peak-memory rows, along the program's loader's road:
// the file's bytes read whole, decoded and, for a raw, dropped before the
// development, which gives the mosaic's pages back as AHD passes them. A
// failure ends the process (the rows run these in fresh processes).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "raw/probe.hpp"

namespace bench {

inline std::vector<std::uint8_t> file_bytes(const std::string& path) {
  std::vector<std::uint8_t> bytes(std::filesystem::file_size(path));
  std::ifstream(path, std::ios::binary).read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// develop_ahd_as_loader: the raw at `path` decoded and developed with AHD.
inline void develop_ahd_as_loader(const std::string& path) {
  auto bytes = file_bytes(path);
  auto img = raw::decode(bytes);
  std::vector<std::uint8_t>().swap(bytes);
  if (!img) std::_Exit(1);
  auto out = img->develop_releasing(2);
  if (!out) std::_Exit(1);
  benchmark::DoNotOptimize(out->pixels.data());
}

}  // namespace bench
