// Writes the benchmarks' 24-megapixel synthetic mosaic as a DNG, for the
// window tests that develop a full-size raw.
//
//   raw24_dng OUT.dng
#include <cstdio>
#include <fstream>
#include <span>

#include "base/command_line.hpp"
#include "mosaic.hpp"
#include "raw/dngwrite.hpp"

namespace {

constexpr const char* kUsage =
    "usage: raw24_dng OUT.dng\n"
    "Writes the benchmarks' 24-megapixel synthetic mosaic as a DNG to OUT.dng.\n";

}  // namespace

int main(int argc, char** argv) {
  // An option is never taken for the output's name: a name that starts with
  // "-" is given as ./-name.
  if (const auto status = base::command_line::names_checked(std::span(argv + 1, argv + argc),
                                                            {"raw24_dng", kUsage, 1, 1}))
    return *status;
  const auto bytes = raw::dngwrite::write_dng(bench_mosaic::mosaic(), {});
  if (!bytes) {
    std::fprintf(stderr, "raw24_dng: the DNG could not be written\n");
    return 1;
  }
  std::ofstream out(argv[1], std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
  if (!out) {
    std::fprintf(stderr, "raw24_dng: %s could not be written\n", argv[1]);
    return 1;
  }
  return 0;
}
