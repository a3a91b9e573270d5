/*
 * Builds HEIF files in memory with heif::testing, reads them back through heif::Container and
 * heif::metadata, and compares the results. rich makes one file with many kinds of item, which the
 * full read test and the prefix test share; the other tests fill a t::FileSpec with what they need
 * and alter fields or bytes to reach an error. A container used over several statements needs its
 * buffer in a local, because it reads item data from the bytes it was opened on.
 */
#include "heif/bmff.hpp"

#include <gtest/gtest.h>

#include <string>

#include "heif/testing.hpp"

namespace {

namespace t = heif::testing;
using t::Buffer;

// Text that must keep its NUL bytes needs a string_view built with an explicit length, since a
// plain literal ends at the first NUL.
Buffer bytes(std::string_view s) { return Buffer(s.begin(), s.end()); }

// exif_item: an Exif item whose TIFF header follows `skip` bytes.
t::ItemSpec exif_item(std::uint32_t id, std::uint32_t skip) {
  // The data is the 4-byte offset, the first skip bytes of the prefix and a 10-byte TIFF header.
  // skip may be at most 6, the length of the prefix. With 6 the item has 20 bytes, and exif should
  // return the last 10.
  t::ItemSpec e;
  e.id = id;
  e.type = "Exif";
  e.data = {0, 0, 0, static_cast<std::uint8_t>(skip)};
  const Buffer prefix = bytes(std::string_view("Exif\0\0", 6));
  e.data.insert(e.data.end(), prefix.begin(), prefix.begin() + skip);
  const Buffer tiff = bytes(std::string_view("MM\0*\0\0\0\x08\0\0", 10));
  e.data.insert(e.data.end(), tiff.begin(), tiff.end());
  return e;
}

// The reader knows XMP by the type and the content type together, so both must be set.
t::ItemSpec xmp_item(std::uint32_t id, const Buffer& data) {
  t::ItemSpec x;
  x.id = id;
  x.type = "mime";
  x.content_type = "application/rdf+xml";
  x.data = data;
  return x;
}

// rich: a file with most of what the reader knows.
Buffer rich() {
  t::FileSpec spec;
  spec.primary = 1;
  const Buffer icc = bytes("not really a profile");
  // The order of clap, irot and imir here is the order in which the test expects the transforms.
  spec.items.push_back(t::image(1, t::quad(),
                                {t::colr_icc(icc), t::nclx(9, 16, 9, true), t::clap({30, 1, 28, 1, 0, 1, 0, 1}),
                                 t::irot(3), t::imir(1)}));
  spec.items.push_back(t::image(2, t::alpha(), {t::auxc("urn:mpeg:hevc:2015:auxid:1")}));
  spec.items.push_back(t::image(3, t::tile(0)));
  spec.items.push_back(exif_item(4, 6));
  spec.items.push_back(xmp_item(5, bytes("<x:xmpmeta/>")));
  t::ItemSpec in_idat = xmp_item(6, bytes("<other/>"));
  // With another content type, item 6 is a mime item that must not be taken for XMP. It also
  // covers data kept in idat.
  in_idat.content_type = "text/plain";
  in_idat.in_idat = true;
  spec.items.push_back(in_idat);
  // Each reference runs from the describing item to the image: 2 is the alpha of 1, 3 its
  // thumbnail, 4 its EXIF and 5 its XMP.
  spec.references = {{"auxl", 2, {1}}, {"thmb", 3, {1}}, {"cdsc", 4, {1}}, {"cdsc", 5, {1}}};
  return t::file(spec);
}

TEST(Bmff, ReadsItemsPropertiesAndReferences) {
  const Buffer f = rich();
  auto c = heif::Container::open(f);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->primary(), 1u);
  ASSERT_EQ(c->items().size(), 6u);
  EXPECT_EQ(c->item(5)->type, "mime");
  EXPECT_EQ(c->item(5)->content_type, "application/rdf+xml");
  EXPECT_EQ(c->item(9), nullptr);
  auto p = c->properties(1);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->hvcc);
  EXPECT_EQ(p->hvcc->parameter_sets, t::quad().sets);
  EXPECT_EQ(p->hvcc->nal_length_size, 4);
  EXPECT_EQ(p->hvcc->chroma_format, 1);
  EXPECT_EQ(p->hvcc->bit_depth_luma, 8);
  EXPECT_EQ(p->ispe, (std::pair<std::uint32_t, std::uint32_t>{64, 64}));
  EXPECT_EQ(p->nclx, (heif::Cicp{9, 16, 9, true}));
  EXPECT_EQ(p->icc, bytes("not really a profile"));
  ASSERT_EQ(p->transforms.size(), 3u);
  EXPECT_EQ(std::get<heif::Clap>(p->transforms[0]), (heif::Clap{30, 1, 28, 1, 0, 1, 0, 1}));
  EXPECT_EQ(std::get<heif::Irot>(p->transforms[1]).angle, 3);
  EXPECT_EQ(std::get<heif::Imir>(p->transforms[2]).axis, 1);
  EXPECT_EQ(c->properties(2)->aux_type, "urn:mpeg:hevc:2015:auxid:1");
  // The alpha image is monochrome, which is chroma format 0.
  EXPECT_EQ(c->properties(2)->hvcc->chroma_format, 0);
  EXPECT_EQ(c->data(1), t::quad().data);
  EXPECT_EQ(c->data(6), bytes("<other/>"));
  EXPECT_FALSE(c->data(9));
  EXPECT_EQ(c->coded_size(1), (std::pair<std::uint32_t, std::uint32_t>{64, 64}));
  EXPECT_EQ(c->alpha(1), 2u);
  EXPECT_EQ(c->thumbnails(1), std::vector<std::uint32_t>{3});
  EXPECT_EQ(c->xmp_item(1), 5u);
  // The offset field and the 6-byte prefix are gone; the block starts at the TIFF header.
  EXPECT_EQ(c->exif(1), bytes(std::string_view("MM\0*\0\0\0\x08\0\0", 10)));
  // An item that is no grid is a success holding no value, not an error.
  EXPECT_EQ(c->grid(1).value(), std::nullopt);

  const heif::Metadata m = heif::metadata(f);
  EXPECT_EQ(m.exif, c->exif(1));
  EXPECT_EQ(m.xmp, bytes("<x:xmpmeta/>"));
}

TEST(Bmff, Grids) {
  t::FileSpec spec;
  t::ItemSpec grid;
  grid.id = 1;
  grid.type = "grid";
  grid.data = t::grid_description(2, 2, 30, 28);
  spec.items.push_back(grid);
  for (std::uint32_t k = 0; k < 4; ++k) spec.items.push_back(t::image(2 + k, t::tile(static_cast<int>(k))));
  // The tiles are split over two references, to check that the reader joins them in order.
  spec.references = {{"dimg", 1, {2, 3}}, {"dimg", 1, {4, 5}}};
  const auto file = t::file(spec);  // the container reads from it
  auto c = heif::Container::open(file);
  ASSERT_TRUE(c);
  auto g = c->grid(1);
  ASSERT_TRUE(g && *g);
  EXPECT_EQ((*g)->rows, 2u);
  EXPECT_EQ((*g)->columns, 2u);
  EXPECT_EQ((*g)->tiles, (std::vector<std::uint32_t>{2, 3, 4, 5}));
  EXPECT_EQ(c->coded_size(1), (std::pair<std::uint32_t, std::uint32_t>{30, 28}));
  // 32-bit sizes (flag 1) and a description cut short.
  spec.items[0].data = {0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 7};
  // Flag 1 makes the sizes 4 bytes each: 0 1 0 0 is 65536 and 0 0 0 7 is 7. The zero bytes for
  // rows and columns mean one of each.
  const auto wide_file = t::file(spec);
  auto wide = heif::Container::open(wide_file);
  EXPECT_EQ(wide->coded_size(1), (std::pair<std::uint32_t, std::uint32_t>{65536, 7}));
  // After the four leading bytes only one is left, where a 16-bit width needs two.
  spec.items[0].data = {0, 0, 0, 0, 1};
  // The temporary file lives until the end of the full expression, so grid can still read from it.
  EXPECT_EQ(heif::Container::open(t::file(spec))->grid(1).error().message(), "grid description too short");
}

TEST(Bmff, Refusals) {
  struct Case {
    const char* name;
    Buffer file;
    heif::Error::Kind kind;
    std::string text;
  };
  t::FileSpec no_meta;
  no_meta.items.push_back(t::image(1, t::quad()));
  no_meta.with_meta = false;
  Buffer big_box = t::single(t::quad());
  // 0x10 in the top byte of the size claims at least 268435456 bytes.
  big_box[0] = 0x10;  // ftyp claims more bytes than the file holds
  Buffer no_pitm = t::box("ftyp", bytes("heic\0\0\0\0mif1"));
  // A meta box with only its version and flags is well formed but has no children, so the lookup
  // gets as far as pitm and fails there.
  const Buffer meta = t::box("meta", Buffer(4, 0));
  no_pitm.insert(no_pitm.end(), meta.begin(), meta.end());
  const Case cases[] = {
      {"no metadata box", t::file(no_meta), heif::Error::Kind::Malformed, heif::kMetaMissing},
      {"box larger than the file", big_box, heif::Error::Kind::Limit, "box \"ftyp\" has an implausible size"},
      {"no primary item box", no_pitm, heif::Error::Kind::Malformed, "required box missing: pitm"},
  };
  for (const Case& c : cases) {
    auto r = heif::Container::open(c.file);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
    EXPECT_EQ(r.error().message(), c.text) << c.name;
  }
  // An item whose extent runs past the end of the file (the mdat box itself
  // kept well formed).
  Buffer cut = t::single(t::quad());
  cut.resize(cut.size() - 10);
  const std::string_view text(reinterpret_cast<const char*>(cut.data()), cut.size());
  // rfind finds the type field, and the box starts 4 bytes earlier, at its size.
  const std::size_t mdat = text.rfind("mdat") - 4;
  const std::size_t size = cut.size() - mdat;
  // Rewrites the low 16 bits of the size to match the shortened box. Without this, open would
  // refuse the box and the extent check would not be reached. The new size must fit 16 bits, as
  // the two upper bytes stay as they are.
  cut[mdat + 2] = static_cast<std::uint8_t>(size >> 8);
  cut[mdat + 3] = static_cast<std::uint8_t>(size);
  auto c = heif::Container::open(cut);
  ASSERT_TRUE(c) << c.error().message();
  // Item 1 lies before the cut and still reads in full; the data of item 101 reaches into the
  // removed bytes.
  EXPECT_TRUE(c->data(1));
  EXPECT_EQ(c->data(101).error().message(), "item data past the end of the file");
}

TEST(Bmff, EveryPrefixIsSafe) {
  // Truncated files never read outside the bytes: every prefix either opens
  // or fails, and whatever opens answers every question.
  const Buffer f = rich();
  for (std::size_t n = 0; n < f.size(); ++n) {
    const heif::Bytes prefix(f.data(), n);
    auto c = heif::Container::open(prefix);
    (void)heif::metadata(prefix);
    if (!c) continue;
    // The ids 0 and 7 are not in the file, so lookups that find nothing are covered too.
    for (std::uint32_t id = 0; id < 8; ++id) {
      (void)c->properties(id);
      (void)c->data(id);
      (void)c->grid(id);
      (void)c->coded_size(id);
      (void)c->alpha(id);
      (void)c->exif(id);
    }
  }
}

TEST(Bmff, MetadataItems) {
  struct Case {
    const char* name;
    std::vector<t::ItemSpec> items;
    std::vector<heif::Reference> refs;
    std::optional<Buffer> exif;
    std::optional<Buffer> xmp;
  };
  const Buffer tiff = bytes(std::string_view("MM\0*\0\0\0\x08\0\0", 10));
  // In the third case item 2 comes first in the file but describes item 7. A search by type alone
  // would give its packet; the reference from 3 to 1 must decide.
  const Case cases[] = {
      {"Exif with no offset", {exif_item(2, 0)}, {{"cdsc", 2, {1}}}, tiff, std::nullopt},
      {"Exif without a reference", {exif_item(2, 6)}, {}, tiff, std::nullopt},
      {"XMP of another item is not taken first",
       {xmp_item(2, bytes("<b/>")), xmp_item(3, bytes("<a/>"))},
       {{"cdsc", 3, {1}}, {"cdsc", 2, {7}}},
       std::nullopt,
       bytes("<a/>")},
  };
  for (const Case& c : cases) {
    t::FileSpec spec;
    spec.items.push_back(t::image(1, t::tile(0)));
    spec.items.insert(spec.items.end(), c.items.begin(), c.items.end());
    spec.references = c.refs;
    const heif::Metadata m = heif::metadata(t::file(spec));
    EXPECT_EQ(m.exif, c.exif) << c.name;
    EXPECT_EQ(m.xmp, c.xmp) << c.name;
  }
  // An Exif offset beyond the item gives no EXIF.
  t::FileSpec spec;
  spec.items.push_back(t::image(1, t::tile(0)));
  t::ItemSpec e = exif_item(2, 0);
  // The item has 10 bytes after the offset field, so an offset of 200 points past its end.
  e.data[3] = 200;
  spec.items.push_back(e);
  EXPECT_FALSE(heif::metadata(t::file(spec)).exif);
  // Not HEIF at all.
  EXPECT_FALSE(heif::metadata(bytes("plain text, no boxes")).exif);
}

}  // namespace
