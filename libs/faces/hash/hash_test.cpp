/*
 * Checks hex on zero and high bytes, and sha256_file on an empty and then a missing file.
 */
#include "faces/hash/hash.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace {

TEST(FacesHash, HexAndTheDigestOfAnEmptyFile) {
  EXPECT_EQ(faces::hash::hex(std::string("\x00\x0f\xa5\xff", 4)), "000fa5ff");
  EXPECT_EQ(faces::hash::hex(""), "");
  // The process id keeps parallel runs apart.
  const auto p = std::filesystem::temp_directory_path() / ("ov-empty-" + std::to_string(getpid()));
  // The temporary stream creates the file and closes it immediately.
  std::ofstream{p};
  EXPECT_EQ(faces::hash::sha256_file(p), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  std::filesystem::remove(p);
  EXPECT_FALSE(faces::hash::sha256_file(p));
}

}  // namespace
