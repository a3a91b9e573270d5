// The Lightroom import index: identity keys, the file's exact form, and
// files that are missing, damaged or too large.
#include "engine/lightroom/index.hpp"

#include <gtest/gtest.h>

#include "base/testing.hpp"

namespace engine::lightroom_catalog {
namespace {

// The uuid is set halfway through, so one photo is seen under both kinds of key and the uuid wins
// although source_id is still 42.
TEST(LightroomIndex, IdentityKeys) {
  CatalogPhoto p;
  p.source_id = 42;
  // The path holds single backslashes once the literal is read, so a catalog path spelled with
  // either slash gives the same key.
  EXPECT_EQ(identity("C:\\Lr\\Main.lrcat", p), "C:/Lr/Main.lrcat:42");
  p.uuid = "5D7F-2E0A";
  EXPECT_EQ(identity("C:\\Lr\\Main.lrcat", p), "5D7F-2E0A");
}

TEST(LightroomIndex, FileForm) {
  ImportIndex index;
  // Inserted out of order on purpose: std::map sorts its keys, so "a" is written before "b" and
  // the bytes can be compared exactly.
  index.photos = {{"b", 2}, {"a", 1}};
  index.collections = {{"/c.lrcat:7", 3}};
  const std::string bytes = index_bytes(index).value();
  EXPECT_EQ(bytes, R"({"photos":{"a":1,"b":2},"collections":{"/c.lrcat:7":3}})");
  EXPECT_EQ(parse_index(bytes).value(), index);
  // Extra keys are ignored (and so not written back).
  EXPECT_EQ(parse_index(R"({"collections":{},"x":1,"photos":{"a":1}})").value().photos.size(), 1u);
  struct Case {
    std::string text;
    std::string error;
  };
  // Each text is valid JSON that breaks one rule of the form; -1 and 1.5 are numbers, but no
  // std::uint64_t id can hold them.
  const std::vector<Case> cases{
      {R"({"photos":{}})", "invalid Lightroom import index: missing \"collections\""},
      {R"({"photos":{"a":-1},"collections":{}})", "invalid Lightroom import index: \"a\" is not an unsigned integer"},
      {R"({"photos":{"a":1.5},"collections":{}})", "invalid Lightroom import index: \"a\" is not an unsigned integer"},
      {R"([])", "invalid Lightroom import index: not an object"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_index(c.text).error(), c.error) << c.text;
  // Only the prefix is pinned for text that is not JSON, so the detail after it can change freely.
  EXPECT_TRUE(parse_index("{oops").error().starts_with("invalid Lightroom import index: ")) << parse_index("{oops").error();
}

TEST(LightroomIndex, Loading) {
  base::testing::TempDir dir("ov-lr-index");
  // Neither a missing path nor a missing file is an error, which lets a first import, or one into
  // a library held in memory, start from an empty index.
  EXPECT_EQ(load_index(std::nullopt).value(), ImportIndex{});
  EXPECT_EQ(load_index(dir / "none.json").value(), ImportIndex{});
  base::testing::write_file(dir / "i.json", R"({"photos":{"k":9},"collections":{}})");
  EXPECT_EQ(load_index(dir / "i.json").value().photos.at("k"), 9u);
  // 16u << 20 is 16777216 bytes, so this file is one byte over the limit. Spaces alone are not
  // JSON either, so getting the size error shows that the size is checked before parsing.
  base::testing::write_file(dir / "big.json", std::string((16u << 20) + 1, ' '));
  EXPECT_EQ(load_index(dir / "big.json").error(), "Lightroom import index exceeds 16 MiB");
  // A folder exists, so it does not count as a missing file; the system's error text comes back
  // without the index prefix.
  EXPECT_EQ(load_index(dir.path()).error(), "Is a directory");
}

}  // namespace
}  // namespace engine::lightroom_catalog
