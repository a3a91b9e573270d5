// Writes the benchmarks' 24-megapixel synthetic mosaic as a DNG, for the
// window tests that develop a full-size raw.
//
//   raw24_dng OUT.dng
#include <cstdio>
#include <fstream>

#include "mosaic.hpp"
#include "raw/dngwrite.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: raw24_dng OUT.dng\n");
    return 2;
  }
  const auto bytes = raw::dngwrite::write_dng(bench_mosaic::mosaic(), {});
  if (!bytes) {
    std::fprintf(stderr, "raw24_dng: the DNG could not be written\n");
    return 1;
  }
  std::ofstream out(argv[1], std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
  return out ? 0 : 1;
}
