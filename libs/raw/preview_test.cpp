/*
 * Builds small files in memory with a known rendering inside and checks which bytes the preview
 * lookup returns. The helpers encode flat pictures with libjpeg and wrap them in IFDs; the vendor
 * headers, boxes and maker notes are laid out byte by byte in the tests that need them. Expected
 * values are the source JPEGs themselves or their frame sizes, so a wrong choice and a wrong cut
 * both show. The tests share no state, and each one builds its own buffers.
 */
#include <gtest/gtest.h>
#include <jpeglib.h>

#include <cstdio>
#include <cstring>

#include "raw/preview.hpp"
#include "raw/testing.hpp"
#include "tiff/testing.hpp"
#include "tiff/writer.hpp"

namespace {

using raw::preview::embedded_preview;
using raw::preview::embedded_preview_covering;
using raw::preview::PreviewColorSpace;
using tiff::Value;
using tiff::writer::IfdBuilder;

// make_jpeg encodes a flat grey or RGB picture with libjpeg.
std::vector<std::uint8_t> make_jpeg(int w, int h, int components = 3, int value = 128) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  // The error manager has to be in place before the compressor is created, because creation can
  // already report errors through it.
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  // A null buffer and zero size make jpeg_mem_dest allocate with malloc and grow the block as
  // needed. Both variables hold the final values only after jpeg_finish_compress, and the block is
  // then the caller's to free.
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &buf, &size);
  c.image_width = static_cast<JDIMENSION>(w);
  c.image_height = static_cast<JDIMENSION>(h);
  c.input_components = components;
  c.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  // The defaults are derived from in_color_space, so that field must be set first.
  jpeg_set_defaults(&c);
  jpeg_start_compress(&c, TRUE);
  // One row serves for the whole flat picture. It holds w * components samples, so 192 bytes for a
  // 64-pixel RGB row.
  std::vector<unsigned char> row(static_cast<std::size_t>(w * components), static_cast<unsigned char>(value));
  // The loop ends because jpeg_write_scanlines advances next_scanline itself.
  while (c.next_scanline < c.image_height) {
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  std::vector<std::uint8_t> out(buf, buf + size);
  free(buf);
  jpeg_destroy_compress(&c);
  return out;
}

// The writer's result is dereferenced unchecked, so callers must pass IFDs it accepts. The list
// gives the top-level IFDs in order; nested ones travel inside their builder's sub_ifds.
std::vector<std::uint8_t> write_ifds(const std::vector<IfdBuilder>& ifds, tiff::ByteOrder o = tiff::ByteOrder::Little) {
  return *tiff::writer::TiffWriter{o, false}.write(ifds);
}

// An IFD holding one JPEG strip (a DNG preview IFD).
IfdBuilder jpeg_ifd(const std::vector<std::uint8_t>& jpeg, int w, int h, std::uint32_t subfile = 1) {
  IfdBuilder b;
  b.set(254, Value::longs({subfile})).set(256, Value::longs({static_cast<std::uint32_t>(w)}));
  b.set(257, Value::longs({static_cast<std::uint32_t>(h)})).set(259, Value::shorts({7})).set(262, Value::shorts({6}));
  // Rows per strip equals the height, so the single strip carries the complete JPEG.
  b.set_image(tiff::writer::StripData{static_cast<std::uint32_t>(h), {jpeg}});
  return b;
}

// Passes none through, so a lookup result can be handed over without testing it first.
std::optional<raw::preview::JpegFrame> frame_of(const std::optional<std::vector<std::uint8_t>>& p) {
  if (!p) return std::nullopt;
  return raw::preview::jpeg_frame(*p);
}

TEST(EmbeddedPreview, DngPreviewIfdsAndCovering) {
  auto thumb = make_jpeg(256, 171);
  auto full = make_jpeg(1536, 1024);
  IfdBuilder ifd0 = jpeg_ifd(thumb, 256, 171);
  ifd0.set(50706, Value::byte({1, 4, 0, 0}));
  ifd0.sub_ifds.push_back(jpeg_ifd(full, 1536, 1024));
  auto file = write_ifds({ifd0});
  EXPECT_EQ(frame_of(embedded_preview(file))->width, 1536u);
  EXPECT_EQ(*embedded_preview(file), full);
  // Both pictures have nearly the same shape (256/171 is about 1.497, 1536/1024 is 1.5), so the
  // comparison has to tolerate rounding. The thumbnail's long side of 256 reaches 200 and it is
  // the smaller one.
  EXPECT_EQ(frame_of(embedded_preview_covering(file, 200))->width, 256u);
  // 256 falls short of 300, which leaves the full picture.
  EXPECT_EQ(frame_of(embedded_preview_covering(file, 300))->width, 1536u);
  // A thumbnail of another shape never stands in.
  IfdBuilder other = jpeg_ifd(make_jpeg(256, 192), 256, 192);
  other.set(50706, Value::byte({1, 4, 0, 0}));
  other.sub_ifds.push_back(jpeg_ifd(full, 1536, 1024));
  // 256 would reach 200, but 256x192 is 4:3 against the 3:2 of the largest preview.
  EXPECT_EQ(frame_of(embedded_preview_covering(write_ifds({other}), 200))->width, 1536u);
}

TEST(EmbeddedPreview, TiesAndCandidateKinds) {
  // Two usable candidates of equal length: the later one wins; in covering
  // mode, of equal long sides the earlier one.
  auto a = make_jpeg(64, 64, 3, 10), b = make_jpeg(64, 64, 3, 10);
  // This is the last byte before the two-byte end marker, so the headers, the frame and the end of
  // the JPEG stay intact.
  b[b.size() - 3] ^= 1;  // same length, different bytes
  IfdBuilder ifd0 = jpeg_ifd(a, 64, 64);
  ifd0.sub_ifds.push_back(jpeg_ifd(b, 64, 64));
  auto file = write_ifds({ifd0});
  EXPECT_EQ(*embedded_preview(file), b);
  EXPECT_EQ(*embedded_preview_covering(file, 10), a);

  // JPEGInterchangeFormat in IFD1 (an EXIF thumbnail), a large UNDEFINED
  // value that begins like a JPEG, and a lossless JPEG raw tile (gathered,
  // never chosen).
  auto small = make_jpeg(32, 32);
  auto big = make_jpeg(400, 300);
  IfdBuilder raw = raw::testing::Layout{}.builder();
  raw.set(259, Value::shorts({7}));
  // FF C3 opens a lossless frame, which is not among the kinds jpeg_frame reports, so this strip
  // cannot pass as a preview.
  std::vector<std::uint8_t> sof3 = {0xFF, 0xD8, 0xFF, 0xC3, 0x00, 0x0B, 0x10, 0, 1, 0, 1, 1, 1, 0x11, 0};
  sof3.resize(2000, 0);
  raw.set_image(tiff::writer::StripData{1, {sof3}});
  raw.set(50000, Value::undefined(big));
  IfdBuilder ifd1;
  // A zero offset with a zero length must neither be chosen nor disturb the choice among the other
  // candidates.
  ifd1.set(513, Value::longs({0})).set(514, Value::longs({0}));
  auto f = write_ifds({raw, ifd1});
  EXPECT_EQ(*embedded_preview(f), big);

  // JPEGInterchangeFormat ranges: cut at the end of a partly read buffer,
  // dropped when they start past it.
  IfdBuilder thumb_only;
  // Written twice: the first pass, with zero offsets, only measures the file. The real values take
  // the same room, so the length stays the same and a JPEG appended afterwards starts exactly at
  // that measured offset.
  thumb_only.set(256, Value::longs({32})).set(513, Value::longs({0})).set(514, Value::longs({0}));
  auto bytes = write_ifds({thumb_only});
  std::size_t at = bytes.size();
  thumb_only.set(513, Value::longs({static_cast<std::uint32_t>(at)})).set(514, Value::longs({static_cast<std::uint32_t>(small.size())}));
  bytes = write_ifds({thumb_only});
  bytes.insert(bytes.end(), small.begin(), small.end());
  EXPECT_EQ(*embedded_preview(bytes), small);
  std::vector<std::uint8_t> cut(bytes.begin(), bytes.end() - 2);  // without the EOI: still has its frame
  // The stated length is still small.size(), but two bytes fewer remain in the buffer, so the
  // range is clipped to them.
  EXPECT_EQ(embedded_preview(cut)->size(), small.size() - 2);
  thumb_only.set(513, Value::longs({static_cast<std::uint32_t>(at + 100000)}));
  EXPECT_FALSE(embedded_preview(write_ifds({thumb_only})));

  // A JPEG followed by filler holding an FF D9 pair is cut after that pair.
  auto filler = small;
  // The second FF D9 ends three bytes after the real JPEG, hence the expected small.size() + 3.
  // The cut therefore follows the last pair, not the first, and drops the two trailing zeros.
  filler.insert(filler.end(), {0x00, 0xFF, 0xD9, 0x00, 0x00});
  thumb_only.set(513, Value::longs({static_cast<std::uint32_t>(at)})).set(514, Value::longs({static_cast<std::uint32_t>(filler.size())}));
  auto fb = write_ifds({thumb_only});
  fb.insert(fb.end(), filler.begin(), filler.end());
  EXPECT_EQ(embedded_preview(fb)->size(), small.size() + 3);
}

TEST(EmbeddedPreview, JpegXlPreviewIsReturnedWhole) {
  std::vector<std::uint8_t> jxl = {0xFF, 0x0A};
  jxl.resize(5000, 0x55);
  IfdBuilder b;
  b.set(256, Value::longs({64})).set(257, Value::longs({64})).set(259, Value::shorts({52546})).set(262, Value::shorts({2}));
  b.set_image(tiff::writer::StripData{64, {jxl}});
  IfdBuilder thumb = jpeg_ifd(make_jpeg(16, 16), 16, 16);
  // The 16-pixel JPEG would already cover 8, yet the JPEG XL data is expected, and at its full
  // 5000 bytes.
  auto p = embedded_preview_covering(write_ifds({thumb, b}), 8);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, jxl);
}

TEST(EmbeddedPreview, MakerNotePreviews) {
  // A Nikon maker note whose preview IFD (tag 0x0011) gives a JPEG by
  // offsets counted from the maker note's embedded header.
  auto jpeg = make_jpeg(320, 240);
  // The builder's byte order must agree with the MM written in the note's own header.
  tiff::testing::ByteBuilder note(tiff::ByteOrder::Big);
  // The length 18 is explicit because the text contains zero bytes. The embedded header starts at
  // byte 10 and its offsets count from there: 8 leads to the IFD at 18, 26 to the preview IFD at
  // 36, and 64 to the JPEG at 74.
  note.text(0, std::string("Nikon\0\2\0\0\0MM\0\x2a\0\0\0\x08", 18));
  note.ifd(18, {{0x0011, 4, 1, 26}}, 0);  // preview IFD at base + 26
  note.ifd(36, {{513, 4, 1, 64}, {514, 4, 1, static_cast<std::uint32_t>(jpeg.size())}}, 0);
  note.put(74, jpeg);
  IfdBuilder exif;
  exif.set(37500, Value::undefined(note.bytes()));
  IfdBuilder ifd0;
  ifd0.set(271, Value::ascii("NIKON CORPORATION")).set(256, Value::longs({8})).set_child(34665, exif);
  auto file = write_ifds({ifd0});
  EXPECT_EQ(*embedded_preview(file), jpeg);
}

TEST(EmbeddedPreview, VendorContainers) {
  auto jpeg = make_jpeg(160, 120);
  // RAF: the header's JPEG range is the only place looked at.
  std::vector<std::uint8_t> raf(200, 0);
  std::memcpy(raf.data(), "FUJIFILMCCD-RAW", 15);
  // Writes big-endian whatever the host order; 200 becomes 00 00 00 C8.
  auto put32 = [](std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
  };
  // The header block is 200 bytes long and the JPEG is appended right after it, so its offset is
  // 200.
  put32(raf, 84, 200);
  put32(raf, 88, static_cast<std::uint32_t>(jpeg.size()));
  raf.insert(raf.end(), jpeg.begin(), jpeg.end());
  EXPECT_EQ(*embedded_preview(raf), jpeg);
  auto bounded = raw::preview::bounded_preview(raf);
  ASSERT_TRUE(bounded);
  EXPECT_EQ(bounded->first, 200u);
  // The span begins at the preview, as a partial read would deliver it, while the offset argument
  // still names the position in the whole file.
  EXPECT_EQ(*raw::preview::embedded_preview_from_range(std::span(raf).subspan(200), 200, jpeg.size()), jpeg);
  // The JPEG bytes are still in the buffer, so this also shows that a RAF gets no byte scan.
  put32(raf, 84, 0);
  EXPECT_FALSE(embedded_preview(raf));

  // CR3: PRVW wins over a smaller THMB; a PRVW whose stated length runs past
  // its box is ignored.
  auto big = make_jpeg(640, 480), small = make_jpeg(64, 48);
  // The stated length is separate from the real one so that a box can contradict itself. The box
  // size at 0 always matches the content; the type is at 4, the stated length at 20 and the JPEG
  // at 24.
  auto box = [&](const char* type, const std::vector<std::uint8_t>& j, std::uint32_t stated) {
    std::vector<std::uint8_t> b(24 + j.size(), 0);
    put32(b, 0, static_cast<std::uint32_t>(24 + j.size()));
    std::memcpy(b.data() + 4, type, 4);
    put32(b, 20, stated);
    std::copy(j.begin(), j.end(), b.begin() + 24);
    return b;
  };
  std::vector<std::uint8_t> cr3 = {0, 0, 0, 0x18, 'f', 't', 'y', 'p', 'c', 'r', 'x', ' '};
  // The first box declares 0x18, that is 24 bytes, so it must be padded to that size for the next
  // box to be found.
  cr3.resize(24, 0);
  auto thmb = box("THMB", small, static_cast<std::uint32_t>(small.size()));
  auto prvw = box("PRVW", big, static_cast<std::uint32_t>(big.size()));
  std::vector<std::uint8_t> file = cr3;
  file.insert(file.end(), thmb.begin(), thmb.end());
  file.insert(file.end(), prvw.begin(), prvw.end());
  EXPECT_EQ(*embedded_preview(file), big);
  auto bad = box("PRVW", big, static_cast<std::uint32_t>(big.size() + 10));
  std::vector<std::uint8_t> file2 = cr3;
  file2.insert(file2.end(), thmb.begin(), thmb.end());
  file2.insert(file2.end(), bad.begin(), bad.end());
  EXPECT_EQ(*embedded_preview(file2), small);

  // ORF without structure candidates falls back to the byte scan; a NEF in
  // the same state has no preview.
  IfdBuilder ifd0;
  ifd0.set(256, Value::longs({8})).set(271, Value::ascii("OLYMPUS"));
  auto orf = write_ifds({ifd0});
  // Turns the little-endian TIFF start into IIRO, one of the signatures probe maps to Orf.
  orf[2] = 'R';
  orf[3] = 'O';
  orf.insert(orf.end(), jpeg.begin(), jpeg.end());
  EXPECT_EQ(*embedded_preview(orf), jpeg);
  IfdBuilder nef = raw::testing::Layout{}.builder();
  nef.set(271, Value::ascii("NIKON CORPORATION"));
  auto n = write_ifds({nef});
  // No entry points at the appended JPEG, so only a byte scan could find it.
  n.insert(n.end(), jpeg.begin(), jpeg.end());
  EXPECT_FALSE(embedded_preview(n));
}

TEST(EmbeddedPreview, ByteScan) {
  auto grey = make_jpeg(300, 200, 1), rgb = make_jpeg(40, 30, 3);
  // Guards the test's premise: by length alone the grey picture would win, so finding rgb proves
  // that the component count matters.
  ASSERT_GT(grey.size(), rgb.size());
  std::vector<std::uint8_t> buf(100, 0x11);
  buf.insert(buf.end(), grey.begin(), grey.end());
  buf.insert(buf.end(), 50, 0x22);
  buf.insert(buf.end(), rgb.begin(), rgb.end());
  auto found = raw::preview::scan_for_jpeg(buf);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, rgb);
  // The byte before D8 is not examined; the copy starts with FF anyway.
  std::vector<std::uint8_t> odd = {0x00};
  odd.insert(odd.end(), rgb.begin() + 1, rgb.end());
  EXPECT_EQ(*raw::preview::scan_for_jpeg(odd), rgb);
  EXPECT_FALSE(raw::preview::scan_for_jpeg({}));
  // Many false starts cost linear time and find nothing.
  std::vector<std::uint8_t> noise;
  // Builds 500,000 bytes with 100,000 starts. The segment length 2 counts only its own two bytes,
  // so each start leads straight to the next one without a frame.
  for (int i = 0; i < 100000; ++i) noise.insert(noise.end(), {0xD8, 0xFF, 0xE0, 0x00, 0x02});
  EXPECT_FALSE(raw::preview::scan_for_jpeg(noise));
}

TEST(EmbeddedPreview, ColourSpaceAndOptimiser) {
  auto with_exif = [](const std::string& make, IfdBuilder exif, bool dng = false) {
    IfdBuilder ifd0;
    ifd0.set(256, Value::longs({8})).set(271, Value::ascii(make));
    if (dng) ifd0.set(50706, Value::byte({1, 4, 0, 0}));
    ifd0.set_child(34665, std::move(exif));
    return write_ifds({ifd0});
  };
  // Builds a maker note that is a bare IFD without a vendor header, holding one entry whose value
  // sits in the entry itself.
  auto note = [](std::uint16_t tag, std::uint16_t value) {
    tiff::testing::ByteBuilder b;
    b.ifd(0, {{tag, 3, 1, value}}, 0);
    return b.bytes();
  };
  using raw::preview::embedded_preview_color_space;
  using raw::preview::embedded_preview_dynamic_range_optimized;
  IfdBuilder nikon;
  // The two sources disagree on purpose: the EXIF value 1 alone gives Srgb below, so AdobeRgb here
  // shows that the maker note wins.
  nikon.set(37500, Value::undefined(note(0x001E, 2))).set(40961, Value::shorts({1}));
  EXPECT_EQ(embedded_preview_color_space(with_exif("NIKON CORPORATION", nikon)), PreviewColorSpace::AdobeRgb);
  IfdBuilder srgb;
  srgb.set(40961, Value::shorts({1}));
  EXPECT_EQ(embedded_preview_color_space(with_exif("Canon", srgb)), PreviewColorSpace::Srgb);
  // The same EXIF value yields no answer once the file is marked as a DNG.
  EXPECT_EQ(embedded_preview_color_space(with_exif("Canon", srgb, true)), std::nullopt);
  IfdBuilder uncal;
  IfdBuilder interop;
  interop.set(1, Value::ascii("R98"));
  // 65535 settles nothing by itself; the interoperability text decides, and R98 gives no answer
  // while R03 gives AdobeRgb.
  uncal.set(40961, Value::shorts({65535})).set_child(40965, interop);
  EXPECT_EQ(embedded_preview_color_space(with_exif("Canon", uncal)), std::nullopt);
  interop.set(1, Value::ascii("R03"));
  uncal.set_child(40965, interop);
  EXPECT_EQ(embedded_preview_color_space(with_exif("Canon", uncal)), PreviewColorSpace::AdobeRgb);

  // Covers both answers and two values, 5 and 24, that must yield none instead of false.
  for (auto [value, want] : {std::pair<std::uint16_t, std::optional<bool>>{0, false}, {16, true}, {5, std::nullopt},
                             {2, true}, {24, std::nullopt}}) {
    IfdBuilder sony;
    sony.set(37500, Value::undefined(note(0xB025, value)));
    // The padded lower-case make checks that spaces and case are ignored.
    EXPECT_EQ(embedded_preview_dynamic_range_optimized(with_exif("  sony ", sony)), want) << value;
  }
  IfdBuilder sony;
  // The same tag under another make must not be read as Sony's.
  sony.set(37500, Value::undefined(note(0xB025, 1)));
  EXPECT_EQ(embedded_preview_dynamic_range_optimized(with_exif("Canon", sony)), std::nullopt);
}

}  // namespace
