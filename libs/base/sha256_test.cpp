/*
 * Known digests and a comparison between the file route and the in-memory route check the hashing,
 * and a missing file checks the error text.
 */
#include "base/sha256.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "base/testing.hpp"

namespace {

TEST(Sha256, FilesAndBytesGiveTheStandardDigests) {
  struct Case {
    std::string bytes;
    std::string digest;
  };
  // The case of 1048579 bytes exceeds the read buffer by 3, so its digest is right only if the
  // pieces are joined in order and the last one is cut to its length.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // More than one 1 MiB piece.
      {std::string((std::size_t{1} << 20) + 3, 'a'), ""},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  base::testing::TempDir dir;
  for (const Case& c : cases) {
    const auto path = dir.path() / "f";
    // The temporary stream closes at the end of this statement, so the bytes are on file before
    // they are hashed. Opening it also truncates what the previous case left.
    std::ofstream(path, std::ios::binary) << c.bytes;
    const auto file = base::sha256_file(path);
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(*file, base::sha256_hex(c.bytes));
    EXPECT_EQ(file->size(), 64u);
    // A case without a digest is still held to the in-memory result above.
    if (!c.digest.empty()) {
      EXPECT_EQ(*file, c.digest);
    }
  }
}

TEST(Md5, TheStandardDigestsInCapitals) {
  EXPECT_EQ(base::md5_hex(""), "D41D8CD98F00B204E9800998ECF8427E");
  EXPECT_EQ(base::md5_hex("abc"), "900150983CD24FB0D6963F7D28E17F72");
}

TEST(Sha256, AMissingFileNamesThePathAndTheReason) {
  base::testing::TempDir dir;
  const auto path = dir.path() / "absent";
  // The reason is the system's text for ENOENT.
  EXPECT_EQ(base::sha256_file(path).error(), path.string() + ": No such file or directory");
}

}  // namespace
