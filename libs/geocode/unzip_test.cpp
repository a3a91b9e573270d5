// The ZIP reader on archives written by Python's zipfile (testdata/) and
// on damaged copies of them.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/testing.hpp"
#include "geocode/unzip.hpp"

namespace geocode::unzip {
namespace {

constexpr std::uint64_t kLimit = 1 << 20;

// Binary mode keeps line-end translation from changing archive bytes. A file that cannot be opened
// gives an empty string.
std::string fixture(std::string_view name) {
  std::ifstream in(base::testing::source_dir() / "libs/geocode/testdata" / name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The first central-directory record of an archive.
std::size_t directory(const std::string& zip) { return zip.rfind("PK\x01\x02"); }

void put32(std::string& zip, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) zip[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Folds success and failure into one string, so that a table row can hold either, such as "ok 120"
// or an error's message.
std::string result(const std::expected<std::string, GeocodeError>& r) {
  return r ? "ok " + std::to_string(r->size()) : r.error().message();
}

TEST(Unzip, ExtractsStoredAndDeflatedEntries) {
  const std::string plain = *extract(fixture("stored.zip"), "cities15000.txt", kLimit);
  EXPECT_TRUE(plain.starts_with("0\tCity 0\t"));
  // In a folder, and deflated: the same bytes.
  EXPECT_EQ(extract(fixture("deflated.zip"), "cities15000.txt", kLimit), plain);
  // The resource-fork copy and a longer name with the same ending are passed over.
  EXPECT_EQ(extract(fixture("macosx.zip"), "cities15000.txt", kLimit), plain);
  // The longest possible comment puts the end record at the very lowest offset that `walk` tries.
  EXPECT_EQ(extract(fixture("comment.zip"), "cities15000.txt", kLimit), "short");  // a 65,535-byte comment
}

TEST(Unzip, Refusals) {
  const std::string stored = fixture("stored.zip");
  const std::string deflated = fixture("deflated.zip");
  const std::size_t size = extract(stored, "cities15000.txt", kLimit)->size();
  std::string bad_local = stored;
  bad_local[0] = 'X';
  std::string lying = stored;  // the directory says more bytes than there are
  // Offset 20 of a directory record is the compressed size. 16 MiB runs past the archive's end,
  // which `data` reports as truncated.
  put32(lying, directory(stored) + 20, 1 << 24);
  std::string shrunk = deflated;  // recorded as small, inflates beyond the limit
  // Starting 4 bytes after the first signature finds the second record, the one that has to
  // describe the wanted file for this case to work.
  const std::size_t second = deflated.find("PK\x01\x02", deflated.find("PK\x01\x02") + 4);
  // Offset 24 is the uncompressed size. The recorded 10 passes the case's limit of 100, so the
  // refusal has to come from `inflate_raw`.
  put32(shrunk, second + 24, 10);
  std::string bad_entry = stored;
  bad_entry[directory(stored) + 1] = 'X';
  struct Case {
    const char* what;
    std::string archive;
    std::uint64_t limit;
    std::string result;
  };
  const std::string head = "not a readable ZIP archive (";
  // 21 bytes is one short of an end record. One byte added to the full comment leaves the end
  // record just below the search range. The pair at `size` and `size - 1` pins the limit as
  // inclusive.
  const Case cases[] = {
      {"empty", "", kLimit, head + "no directory)"},
      {"21 bytes", std::string(21, 'P'), kLimit, head + "no directory)"},
      {"longer comment", fixture("comment.zip") + "c", kLimit, head + "no directory)"},
      {"no entries", fixture("empty.zip"), kLimit, "cities15000.txt is not in the archive"},
      {"exactly the limit", stored, size, "ok " + std::to_string(size)},
      {"a byte over", stored, size - 1, "cities15000.txt is larger than " + std::to_string(size - 1) + " bytes"},
      {"inflates beyond", shrunk, 100, ""},
      {"method 12", fixture("bzip2.zip"), kLimit, head + "compression method 12)"},
      {"local signature", bad_local, kLimit, head + "local header)"},
      {"lying size", lying, std::uint64_t{1} << 30, head + "truncated)"},
      {"directory signature", bad_entry, kLimit, head + "directory entry)"},
  };
  for (const auto& c : cases) {
    const std::string got = result(extract(c.archive, "cities15000.txt", c.limit));
    // An empty expectation marks the case where only the message's beginning is compared.
    if (c.result.empty()) {
      EXPECT_TRUE(got.starts_with(head + "deflate: ")) << c.what << ": " << got;
    } else {
      EXPECT_EQ(got, c.result) << c.what;
    }
  }
}

TEST(Unzip, InflateReportsWhyItStopped) {
  const std::string deflated = fixture("deflated.zip");
  std::optional<Entry> entry;
  ASSERT_TRUE(walk(deflated, [&](const Entry& e) {
    if (e.name == "dump/cities15000.txt") entry = e;
    return true;
  }));
  ASSERT_TRUE(entry);
  // A view into `deflated`, which must stay alive and unchanged while the stream is used.
  const std::string_view stream = *data(deflated, *entry);
  EXPECT_EQ(inflate_raw(stream, kLimit)->size(), entry->uncompressed);
  EXPECT_EQ(inflate_raw(stream, 10).error().kind, InflateFailure::Kind::TooLarge);
  // Half a stream is valid as far as it goes, so the input runs out before the final block ends.
  EXPECT_EQ(inflate_raw(stream.substr(0, stream.size() / 2), kLimit).error().kind, InflateFailure::Kind::Ended);
  // The low three bits of 0xFF announce a final block of the reserved type 3, which inflate
  // rejects at once.
  EXPECT_EQ(inflate_raw("\xFF\xFF\xFF\xFF", kLimit).error().kind, InflateFailure::Kind::Damaged);
}

}  // namespace
}  // namespace geocode::unzip
