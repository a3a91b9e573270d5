// Writes the benchmarks' 24-megapixel synthetic mosaic as a DNG, for the
// window tests that develop a full-size raw.
//
//   raw24_dng OUT.dng
#include <cstdio>
#include <fstream>
#include <string_view>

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
  const std::string_view first = argc > 1 ? argv[1] : "";
  if (argc == 2 && (first == "--help" || first == "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc != 2 || first.empty() || first.front() == '-') {
    if (argc > 1 && !first.empty() && first.front() == '-')
      std::fprintf(stderr, "raw24_dng: unknown option `%s`\n", argv[1]);
    std::fputs(kUsage, stderr);
    return 2;
  }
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
