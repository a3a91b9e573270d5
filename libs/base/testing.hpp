// Helpers shared by the test programs.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace base::testing {

// corpus_dir is the folder of real sample files from cameras, phones and
// other programs: $OMBREVALIS_CORPUS_DIR when set, else the folder beside the
// checkout. Tests that read it skip when it does not exist.
inline std::filesystem::path corpus_dir() {
  if (const char* env = std::getenv("OMBREVALIS_CORPUS_DIR"); env && *env) return env;
#ifdef OV_CORPUS_DIR
  return OV_CORPUS_DIR;
#else
  return {};
#endif
}

// source_dir is the top of the checkout (for fixtures under testdata/).
inline std::filesystem::path source_dir() {
#ifdef OV_SOURCE_DIR
  return OV_SOURCE_DIR;
#else
  return std::filesystem::current_path();
#endif
}

}  // namespace base::testing
