// The archive of an import's source rows: its header, a zlib stream any
// decoder inflates, the exact JSON, and the 32 MiB bound.
#include "engine/lightroom/archive.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include "json/json.hpp"

namespace engine::lightroom_archive {
namespace {

// Takes every byte and never fails, so a refusal seen in these tests comes from the archive's own
// writers.
class Memory final : public catalog::ByteWriter {
 public:
  catalog::IoResult<> write(std::string_view bytes) override {
    data.append(bytes);
    return {};
  }
  catalog::IoResult<> flush() override { return {}; }
  std::string data;
};

std::string inflated(std::string_view stream) {
  // Twice the bound on uncompressed input, so any stream the archive writer completes fits.
  std::string out(64u << 20, '\0');
  uLongf size = static_cast<uLongf>(out.size());
  // `size` goes in as the room available and comes back as the length inflated, which the resize
  // below needs.
  EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(stream.data()),
                       static_cast<uLong>(stream.size())),
            Z_OK);
  out.resize(size);
  return out;
}

TEST(LightroomArchive, HeaderStreamAndJson) {
  lightroom_catalog::CatalogImport empty;
  empty.source = "/c/Main.lrcat";
  // The quotes inside the warning check that plain strings are escaped.
  empty.warnings = {"w \"1\""};
  Memory m;
  ASSERT_TRUE(write_archive(empty)(m));
  EXPECT_EQ(m.data.substr(0, 12), std::string("ZV-LRARCH\x00\x01\x5A", 12));
  EXPECT_EQ(inflated(std::string_view(m.data).substr(12)),
            R"({"version":1,"source":"/c/Main.lrcat","photos":[],"collections":[],"members":[],"collection_content":[],"warnings":["w \"1\""]})");

  lightroom_catalog::CatalogImport one;
  one.source = "s";
  lightroom_catalog::CatalogPhoto p;
  p.source_id = -7;
  // The keys are given out of order and the expected text has them sorted, which pins the order of
  // the output.
  p.image = *json::parse(R"({"rating":3.9,"id_global":"U","fileFormat":"JPG","masterImage":null})");
  p.keywords = {"a|b"};
  one.photos.push_back(p);
  one.collections.push_back(*json::parse(R"({"name":"Trip","id_local":1})"));
  Memory m1;
  ASSERT_TRUE(write_archive(one)(m1));
  EXPECT_EQ(inflated(std::string_view(m1.data).substr(12)),
            R"({"version":1,"source":"s","photos":[{"source_id":-7,"uuid":"","path":"","image":{"fileFormat":"JPG","id_global":"U","masterImage":null,"rating":3.9},)"
            R"("settings":"","xmp":"","keywords":["a|b"],"history":[],"snapshots":[]}],"collections":[{"id_local":1,"name":"Trip"}],)"
            R"("members":[],"collection_content":[],"warnings":[]})");
}

TEST(LightroomArchive, BoundedAt32MiB) {
  lightroom_catalog::CatalogImport big;
  lightroom_catalog::CatalogPhoto p;
  p.settings = std::string(1u << 20, 'x');  // compresses to almost nothing
  // Each photo takes a little over 1 MiB of JSON, so the thirty-second already passes the bound.
  for (int i = 0; i < 33; ++i) big.photos.push_back(p);
  Memory m;
  auto r = write_archive(big)(m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Lightroom archive exceeds 32 MiB");
  // So little output shows that the bound on uncompressed input refused the archive, not the one
  // on the compressed file.
  EXPECT_LT(m.data.size(), 1u << 20);
}

}  // namespace
}  // namespace engine::lightroom_archive
