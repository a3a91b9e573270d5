// Metadata read by its parts shows what the whole file shows: the tag rows
// and the XMP and IPTC blocks of every photo of the corpus and of files
// made here (a RAF, a CR3, a BigTIFF, a TIFF whose block is too large to
// read, files cut short and damaged), for a few reads of a file of any
// size.
#include "meta/parts.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "base/testing.hpp"
#include "meta/tags.hpp"
#include "meta/testing.hpp"

namespace {

using namespace meta::testing;
namespace fs = std::filesystem;

// Reads: a file of `size` bytes whose first bytes are `head` (zeros
// after), read through gather, what was read counted.
struct Reads {
  Buf head;
  std::uint64_t size = 0;
  std::uint64_t read = 0;
  int calls = 0;
  meta::parts::ReadAt at() {
    return [this](std::uint64_t offset, std::uint64_t n) -> std::expected<Buf, std::string> {
      ++calls;
      const std::uint64_t end = std::min(size, offset + n);
      Buf out(offset < end ? end - offset : 0, 0);
      for (std::uint64_t i = 0; i < out.size() && offset + i < head.size(); ++i) out[i] = head[offset + i];
      read += out.size();
      return out;
    };
  }
  std::expected<meta::parts::Parts, std::string> gather() { return meta::parts::gather(size, at()); }
};

// rows: the tag rows, a directory's pointer to another (listed only when
// a damaged GPS directory holds one: the put-together file's pointers
// are its own) named as such.
std::string rows(std::vector<meta::tags::TagRow> all) {
  std::string out;
  for (auto& r : all) {
    if (r.tag == 330 || r.tag == 34665 || r.tag == 34853 || r.tag == 40965) r.value = "(a directory)";
    out += std::string(r.group) + " " + std::to_string(r.tag) + " " + r.name + " = " + r.value + "\n";
  }
  return out;
}

// expect_same: the parts show what the whole bytes show.
void expect_same(const Buf& whole, const std::string& what) {
  Reads r{whole, whole.size()};
  auto parts = r.gather();
  ASSERT_TRUE(parts) << what << ": " << parts.error();
  EXPECT_EQ(rows(meta::tags::file_tag_rows(*parts)), rows(meta::tags::file_tag_rows(whole))) << what;
  const auto in_parts = parts->embedded();
  const auto in_whole = meta::container::embedded(whole);
  EXPECT_EQ(in_parts.xmp, in_whole.xmp) << what;
  EXPECT_EQ(in_parts.iptc, in_whole.iptc) << what;
  EXPECT_EQ(in_parts.xmp_extended, in_whole.xmp_extended) << what;
  // A TIFF's block is the file itself: the parts' is the put-together one.
  if (!tiff::Tiff::sniff(whole)) {
    EXPECT_EQ(in_parts.exif, in_whole.exif) << what;
  }
}

tiff::writer::IfdBuilder described(std::string_view make) {
  tiff::writer::IfdBuilder ifd0;
  ifd0.set(271, tiff::Value::ascii(std::string(make)));
  ifd0.set(272, tiff::Value::ascii("Model 7"));
  ifd0.set(700, tiff::Value::byte(bytes("<x:xmpmeta>tiff</x:xmpmeta>")));
  ifd0.set(33723, tiff::Value::undefined(dataset(2, 5, "Title")));
  tiff::writer::IfdBuilder exif;
  exif.set(33434, tiff::Value::rationals({{1, 250}}));
  exif.set(37500, tiff::Value::undefined(Buf(300, 7)));
  tiff::writer::IfdBuilder interop;
  interop.set(1, tiff::Value::ascii("R98"));
  exif.set_child(40965, interop);
  ifd0.set_child(34665, exif);
  tiff::writer::IfdBuilder gps;
  gps.set(1, tiff::Value::ascii("N"));
  ifd0.set_child(34853, gps);
  return ifd0;
}

TEST(Parts, EveryPhotoOfTheCorpusShowsWhatItsWholeBytesShow) {
  const fs::path corpus = base::testing::corpus_dir();
  if (!fs::is_directory(corpus)) GTEST_SKIP() << "corpus not available";
  int files = 0;
  for (const char* folder : {"jpeg", "png", "webp", "psd", "tiff", "heif", "avif", "jxl", "gainmap"}) {
    if (!fs::is_directory(corpus / folder)) continue;
    for (const auto& e : fs::recursive_directory_iterator(corpus / folder)) {
      if (!e.is_regular_file() || e.file_size() > (std::uint64_t{64} << 20)) continue;
      expect_same(read_file(e.path()), e.path().string());
      ++files;
    }
  }
  if (files == 0) GTEST_SKIP() << "corpus not available";
  std::cout << files << " files of the corpus\n";
}

// Files made here, of every kind the parts know, whole, cut short at many
// places and with bytes changed: each shows what its whole bytes show.
TEST(Parts, MadeFilesWholeCutAndDamagedShowWhatTheirWholeBytesShow) {
  const Buf packet = bytes("<x:xmpmeta>the packet</x:xmpmeta>");
  const Buf jpeg_file = jpeg({segment(0xE0, bytes("JFIF\0")), exif_app1(tiff_block(described("Nikon"))),
                              xmp_app1("<x:xmpmeta>jpeg</x:xmpmeta>"),
                              iptc_app13(resource(0x0404, dataset(2, 5, "Title"))), segment(0xDB, Buf(64, 1))});
  const Buf with_scan = cat({Buf(jpeg_file.begin(), jpeg_file.end() - 2), Buf{0xFF, 0xDA, 0, 2}, Buf(5000, 0x55),
                             exif_app1(tiff_block(described("After the scan"))), Buf{0xFF, 0xD9}});
  // A RAF: its header names its JPEG preview.
  Buf raf = bytes("FUJIFILMCCD-RAW 0201FF383501");
  raf.resize(84, 0);
  be32(raf, 100);
  be32(raf, static_cast<std::uint32_t>(with_scan.size()));
  raf.resize(100, 0);
  raf = cat({raf, with_scan, Buf(1000, 9)});
  // A CR3, its media data before its metadata boxes.
  const Buf canon{0x85, 0xc0, 0xb6, 0x87, 0x82, 0x0f, 0x11, 0xe0, 0x81, 0x11, 0xf4, 0xce, 0x46, 0x2b, 0x6a, 0x48};
  const Buf xmp_uuid{0xbe, 0x7a, 0xcf, 0xcb, 0x97, 0xa9, 0x42, 0xe8, 0x9c, 0x71, 0x99, 0x94, 0x91, 0xe3, 0xaf, 0xac};
  const Buf cr3 = cat({box("ftyp", cat({bytes("crx "), Buf{0, 0, 0, 1}, bytes("crx isom")})), box("mdat", Buf(4000, 0xAB)),
                       box("moov", uuid_box(canon, box("CMT1", tiff_block(described("Canon"))))),
                       uuid_box(xmp_uuid, packet)});
  tiff::writer::TiffWriter big;
  big.bigtiff = true;
  big.order = tiff::ByteOrder::Big;
  const Buf bigtiff = big.write({described("Big"), described("Second")}).value();
  const Buf png_file = png({png_chunk("IHDR", Buf(13, 0)), png_chunk("IDAT", Buf(3000, 4)),
                            png_chunk("eXIf", tiff_block(described("PNG"))), png_xmp("<x:xmpmeta>png</x:xmpmeta>"),
                            png_chunk("IDAT", Buf(100, 5))});
  const Buf webp_file = webp({riff_chunk("VP8X", Buf(10, 0)), riff_chunk("VP8 ", Buf(3001, 3)),
                              riff_chunk("EXIF", tiff_block(described("WebP"))), riff_chunk("XMP ", packet)});
  Buf psd = bytes("8BPS");
  psd.resize(26, 0);
  be32(psd, 4);
  psd = cat({psd, Buf(4, 1)});
  const Buf resources = cat({resource(0x0422, tiff_block(described("PSD"))), resource(0x0424, packet),
                             resource(0x0404, dataset(2, 5, "Title"))});
  be32(psd, static_cast<std::uint32_t>(resources.size()));
  psd = cat({psd, resources, Buf(4, 0), Buf(2000, 6)});
  const Buf jxl = cat({Buf{0, 0, 0, 12}, bytes("JXL \r\n\x87\n"), box("ftyp", bytes("jxl \0\0\0\0jxl ")),
                       box("jxlc", Buf(3000, 2)), box("Exif", cat({Buf{0, 0, 0, 0}, tiff_block(described("JXL"))})),
                       box("xml ", packet)});
  tiff::writer::IfdBuilder with_sub = described("Sub");
  tiff::writer::IfdBuilder sub;
  sub.set(262, tiff::Value::shorts({32803}));
  sub.set(259, tiff::Value::shorts({7}));
  with_sub.sub_ifds.push_back(sub);
  const std::pair<const char*, Buf> made[] = {
      {"JPEG", with_scan},  {"RAF", raf},           {"CR3", cr3},   {"BigTIFF", bigtiff},
      {"PNG", png_file},    {"WebP", webp_file},    {"PSD", psd},   {"JPEG XL", jxl},
      {"TIFF", tiff_block(with_sub, tiff::ByteOrder::Big)},
  };
  std::mt19937 random(163);
  for (const auto& [name, whole] : made) {
    expect_same(whole, name);
    for (std::size_t cut = 1; cut < whole.size(); cut += 1 + whole.size() / 97)
      expect_same(Buf(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut)), std::string(name) + " cut at " + std::to_string(cut));
    for (int k = 0; k < 400; ++k) {
      Buf damaged = whole;
      for (int n = 0; n < 3; ++n) damaged[random() % damaged.size()] = static_cast<std::uint8_t>(random());
      expect_same(damaged, std::string(name) + " damaged " + std::to_string(k));
    }
  }
}

// A TIFF of 1.45 GiB, most of it a layered document's block: its metadata
// comes from a few small reads, the block named by its size.
TEST(Parts, ALargeTiffShowsItsMetadataForAFewReads) {
  constexpr std::uint64_t kSize = std::uint64_t{1485} << 20;  // 1.45 GiB
  tiff::writer::IfdBuilder ifd0 = described("Layers");
  ifd0.set(37724, tiff::Value::undefined({1, 2, 3}));
  Buf head = tiff_block(ifd0);
  // The block's entry: its count and place rewritten to span the file.
  auto t = tiff::Tiff::parse(head);
  ASSERT_TRUE(t);
  const tiff::Entry* block = t->ifds[0].get(37724);
  ASSERT_TRUE(block);
  const std::uint64_t block_bytes = kSize - 4096;
  for (std::size_t e = 10; e + 12 <= head.size(); e += 2) {
    if (head[e] == (37724 & 0xFF) && head[e + 1] == (37724 >> 8) && head[e + 2] == 7 && head[e + 3] == 0) {
      for (int i = 0; i < 4; ++i) head[e + 4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(block_bytes >> (8 * i));
      for (int i = 0; i < 4; ++i) head[e + 8 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(4096u >> (8 * i));
      break;
    }
  }
  Reads r{head, kSize};
  auto parts = r.gather();
  ASSERT_TRUE(parts) << parts.error();
  EXPECT_LT(r.read, std::uint64_t{1} << 20);
  EXPECT_LT(r.calls, 40);
  const auto rows = meta::tags::file_tag_rows(*parts);
  const auto row = [&](std::string_view group, std::uint16_t tag) {
    for (const auto& x : rows)
      if (x.group == group && x.tag == tag) return x.value;
    return std::string("(none)");
  };
  EXPECT_EQ(row("TIFF", 271), "Layers");
  EXPECT_EQ(row("TIFF", 37724), "(" + std::to_string(block_bytes) + " bytes)");
  EXPECT_EQ(row("EXIF", 33434), "1/250 s");
  EXPECT_EQ(row("GPS", 1), "N");
  EXPECT_EQ(row("Interop", 1), "R98");
  EXPECT_EQ(parts->embedded().xmp, "<x:xmpmeta>tiff</x:xmpmeta>");
  ASSERT_EQ(parts->left_out.size(), 1u);
  EXPECT_EQ(parts->left_out[0], (meta::parts::LeftOut{"TIFF", 37724, block_bytes}));

  // The reader's failure ends the gathering, and is its answer.
  auto failing = meta::parts::gather(kSize, [](std::uint64_t, std::uint64_t) -> std::expected<Buf, std::string> {
    return std::unexpected(std::string("cancelled"));
  });
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error(), "cancelled");
}

}  // namespace
