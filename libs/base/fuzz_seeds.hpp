// The seed files of a fuzz target, written on request: a libFuzzer
// executable run with OV_FUZZ_WRITE_SEEDS=<folder> writes its seeds there
// and exits, so the fuzz scripts start from them.
//
//   extern "C" int LLVMFuzzerInitialize(int*, char***) { return base::fuzz::write_seeds_from_env(seeds()); }
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace base::fuzz {

// write_seeds_from_env: with OV_FUZZ_WRITE_SEEDS set, writes every (name,
// bytes) of `seeds` into that folder and ends the process; otherwise 0.
template <class Seeds>
int write_seeds_from_env(const Seeds& seeds) {
  const char* dir = std::getenv("OV_FUZZ_WRITE_SEEDS");
  if (!dir || !*dir) return 0;
  std::filesystem::create_directories(dir);
  for (const auto& [name, data] : seeds) {
    std::ofstream out(std::filesystem::path(dir) / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }
  std::exit(0);
}

}  // namespace base::fuzz
