/*
 * Makes small TIFF, JPEG, PNG, JPEG XL and AVIF files in memory and works out what a decoder
 * should give back for them. PNG chunks and JPEG segments are laid out byte by byte, while the
 * coding of pixels goes to libjpeg, zlib, libjxl and libavif. The builders keep no state between
 * calls and return byte lists that can be joined, wrapped or handed on as a file. A failure in the
 * TIFF, JPEG, JPEG XL or AVIF writer comes out as std::runtime_error, whereas the corpus and
 * exiftool helpers give an empty result when their folder or tool is absent. avif_sample and Shown
 * let a test compute the expected pixels without decoding.
 */
#include "codecs/testing.hpp"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>

#include <jpeglib.h>
#include <jxl/encode.h>
#include <zlib.h>

#include <span>
#include <sstream>

#include "base/testing.hpp"
#include "codecs/icc.hpp"
#include "codecs/internal/avif_library.hpp"
#include "raw/jxl_library.hpp"

namespace codecs::testing {

std::vector<std::uint8_t> bytes(std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); }

// A file that cannot be opened gives an empty list, not an error, because the stream is already
// false when the loop starts.
std::vector<std::uint8_t> read(const std::filesystem::path& path, std::size_t max) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> out;
  char buf[65536];
  while (out.size() < max && in) {
    // Each request is cut to what max still allows: with max 70000 the first asks for 65536 bytes
    // and the second for 4464.
    in.read(buf, static_cast<std::streamsize>(std::min<std::size_t>(sizeof buf, max - out.size())));
    // The last read usually comes up short and sets the stream's fail state, so the count really
    // read is used and its bytes are kept before the loop ends.
    out.insert(out.end(), buf, buf + in.gcount());
  }
  return out;
}

std::vector<std::filesystem::path> corpus_files(std::string_view folder) {
  std::vector<std::filesystem::path> out;
  const auto dir = base::testing::corpus_dir() / folder;
  std::error_code ec;
  // The error_code overload reports an absent folder as false where the other form could throw.
  if (!std::filesystem::is_directory(dir, ec)) return out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out.push_back(e.path());
  // Directory iteration has no defined order; sorting gives each run the same sequence.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::uint8_t> tiff_file(const std::vector<tiff::writer::IfdBuilder>& ifds, bool little) {
  tiff::writer::TiffWriter w;
  w.order = little ? tiff::ByteOrder::Little : tiff::ByteOrder::Big;
  auto out = w.write(ifds);
  if (!out) throw std::runtime_error("tiff writer: " + out.error().message());
  return *out;
}

namespace {
// pub has to stay the first member: libjpeg hands back a pointer to it alone, and fail casts that
// pointer to the whole Err to reach the jump buffer.
struct Err {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};
// libjpeg requires error_exit not to return, and its default ends the process. This one jumps back
// to the setjmp in compress.
[[noreturn]] void fail(j_common_ptr c) { std::longjmp(reinterpret_cast<Err*>(c->err)->jump, 1); }

// Expects w * h * comps bytes of samples, and *out null with *size 0 so that libjpeg allocates the
// output itself. Returns false on any libjpeg error; on success the caller frees *out.
bool compress(const std::uint8_t* samples, unsigned w, unsigned h, int comps, const JpegOptions* o,
              unsigned char** out, unsigned long* size) {
  jpeg_compress_struct c;
  Err err;
  // jpeg_std_error fills in the whole table, so error_exit is replaced after it, and both come
  // before jpeg_create_compress, which can already report an error.
  c.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = fail;
  // setjmp gives 0 on the way in; a later fail lands here again with 1.
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&c);
    return false;
  }
  jpeg_create_compress(&c);
  jpeg_mem_dest(&c, out, size);
  c.image_width = w;
  c.image_height = h;
  c.input_components = comps;
  c.in_color_space = comps == 1 ? JCS_GRAYSCALE : (comps == 3 ? JCS_RGB : JCS_CMYK);
  // The defaults are derived from in_color_space and overwrite the sampling factors and marker
  // flags, so the options are applied after this call.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, o->quality, TRUE);
  // For CMYK the defaults turn the Adobe marker on, so it must be switched off explicitly when it
  // is not wanted.
  if (comps == 4) c.write_Adobe_marker = o->adobe ? TRUE : FALSE;
  // The defaults subsample the chroma of a YCbCr file, so 4:4:4 needs its factors of 1 written out
  // too. With subsample, 2 x 2 on the first component against 1 x 1 on the others halves chroma
  // both ways.
  for (int i = 0; i < c.num_components; ++i) {
    c.comp_info[i].h_samp_factor = (i == 0 && o->subsample) ? 2 : 1;
    c.comp_info[i].v_samp_factor = (i == 0 && o->subsample) ? 2 : 1;
  }
  // luma_h alone turns this on, so luma_v must be given along with it.
  if (o->luma_h > 0) {
    c.comp_info[0].h_samp_factor = o->luma_h;
    c.comp_info[0].v_samp_factor = o->luma_v;
  }
  c.restart_in_rows = static_cast<int>(o->restart_rows);
  // The scan script is built from the number of components and their colour space, which must be
  // settled by now.
  if (o->progressive) jpeg_simple_progression(&c);
  jpeg_start_compress(&c, TRUE);
  // libjpeg takes extra markers between jpeg_start_compress and the first scanline; they follow
  // the headers it has written itself.
  for (const auto& [marker, body] : o->segments)
    jpeg_write_marker(&c, marker, body.data(), static_cast<unsigned>(body.size()));
  const std::size_t stride = std::size_t{w} * static_cast<std::size_t>(comps);
  // jpeg_write_scanlines advances next_scanline, which is both the loop counter and the row index.
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<std::uint8_t*>(samples) + c.next_scanline * stride;
    jpeg_write_scanlines(&c, &row, 1);
  }
  // Finishing flushes the memory destination and stores the final buffer and length in *out and
  // *size; before this they do not describe the file.
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  return true;
}
}  // namespace

std::vector<std::uint8_t> repeated_scans(const std::vector<std::uint8_t>& jpeg, std::size_t scans) {
  // A start-of-scan marker is never inside coded data (which escapes its
  // 0xFF bytes): each FF DA begins a scan.
  std::size_t have = 0, last = 0;
  // Counts the scans and remembers where the last one starts.
  for (std::size_t i = 0; i + 1 < jpeg.size(); ++i)
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) ++have, last = i;
  const std::size_t end = jpeg.size() - 2;  // the end-of-image marker
  // Input without a scan, or not ending in FF D9, is returned unchanged.
  if (have == 0 || jpeg[end] != 0xFF || jpeg[end + 1] != 0xD9) return jpeg;
  std::vector<std::uint8_t> out(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(end));
  // Copies everything from the last FF DA up to the end marker: a file of 10 scans asked for 50
  // gets 40 copies, and one that already has enough gets none. Tables placed before that scan are
  // not repeated, since a decoder keeps the ones it has read.
  for (; have < scans; ++have) out.insert(out.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(last), jpeg.begin() + static_cast<std::ptrdiff_t>(end));
  out.push_back(0xFF);
  out.push_back(0xD9);
  return out;
}

std::vector<std::uint8_t> jpeg(const std::vector<std::uint8_t>& samples, unsigned width, unsigned height,
                               int components, const JpegOptions& options) {
  std::vector<std::uint8_t> in = samples;
  // libjpeg codes CMYK samples as they are given, so the inversion that goes with the Adobe marker
  // is done here, on a copy: no ink, 0, is stored as 255.
  if (components == 4 && options.adobe)
    for (auto& v : in) v = static_cast<std::uint8_t>(255 - v);
  // Null and zero tell jpeg_mem_dest to allocate with malloc, which is why the buffer is released
  // with std::free once it has been copied.
  unsigned char* out = nullptr;
  unsigned long size = 0;
  if (!compress(in.data(), width, height, components, &options, &out, &size))
    throw std::runtime_error("jpeg encoding failed");
  std::vector<std::uint8_t> result(out, out + size);
  std::free(out);
  return result;
}

std::vector<std::uint8_t> segment(std::uint8_t marker, const std::vector<std::uint8_t>& body) {
  // The length field counts its own two bytes but not the marker, so a body of 4 bytes gives 00
  // 06. The body can be at most 65533 bytes for this to fit 16 bits.
  const std::size_t n = body.size() + 2;
  std::vector<std::uint8_t> out{0xFF, marker, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::vector<std::uint8_t> exif_block(std::optional<std::uint16_t> orientation, bool adobe_rgb) {
  tiff::writer::IfdBuilder ifd0;
  if (orientation) ifd0.set(0x0112, tiff::Value::shorts({*orientation}));
  // EXIF has no colour space value for Adobe RGB: ColorSpace says uncalibrated (0xFFFF) and the
  // interoperability index R03 tells the rest. The IFDs are filled from the innermost outwards.
  if (adobe_rgb) {
    tiff::writer::IfdBuilder interop;
    interop.set(0x0001, tiff::Value::ascii("R03"));
    tiff::writer::IfdBuilder exif;
    exif.set(0xA001, tiff::Value::shorts({0xFFFF}));
    exif.set_child(0xA005, interop);
    ifd0.set_child(0x8769, exif);
  }
  // A TIFF directory needs at least one entry, so a plain text tag stands in when nothing was
  // asked for.
  if (ifd0.entries.empty() && ifd0.children.empty()) ifd0.set(0x010F, tiff::Value::ascii("Test"));
  return tiff_file({ifd0}, true);
}

std::vector<std::uint8_t> png_signature() { return {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}; }

// type must be the four letters of a chunk name, since its length is not checked and readers find
// the data at a fixed distance.
std::vector<std::uint8_t> png_chunk(std::string_view type, const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> out;
  const auto n = static_cast<std::uint32_t>(data.size());
  // The length is big-endian and covers the data alone: 13 bytes of data give 00 00 00 0D.
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), data.begin(), data.end());
  // The CRC covers type and data but not the length, hence the step over the first four bytes.
  const auto crc = static_cast<std::uint32_t>(::crc32(0, out.data() + 4, static_cast<uInt>(out.size() - 4)));
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(crc >> (8 * i)));
  return out;
}

std::vector<std::uint8_t> png_ihdr(std::uint32_t width, std::uint32_t height, std::uint8_t depth, std::uint8_t type,
                                   std::uint8_t interlace) {
  std::vector<std::uint8_t> d;
  for (std::uint32_t v : {width, height})
    for (int i = 3; i >= 0; --i) d.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  // The two zeros are the compression and filter methods, for which PNG defines no other value.
  d.insert(d.end(), {depth, type, 0, 0, interlace});
  return png_chunk("IHDR", d);
}

std::vector<std::uint8_t> zlib(const std::vector<std::uint8_t>& data) {
  // compressBound gives the worst case; the call below replaces n with the length really written,
  // and the list is then cut to it.
  uLongf n = compressBound(static_cast<uLong>(data.size()));
  std::vector<std::uint8_t> out(n);
  ::compress(out.data(), &n, data.data(), static_cast<uLong>(data.size()));
  out.resize(n);
  return out;
}

std::vector<std::uint8_t> png_idat(const std::vector<std::vector<std::uint8_t>>& rows) {
  std::vector<std::uint8_t> raw;
  for (const auto& r : rows) {
    // Filter type 0, so the row's bytes stand as given.
    raw.push_back(0);
    raw.insert(raw.end(), r.begin(), r.end());
  }
  return png_chunk("IDAT", zlib(raw));
}

std::vector<std::uint8_t> png_flat(std::uint32_t width, std::uint32_t height, std::uint8_t depth, std::uint8_t type,
                                   bool interlaced) {
  // Samples per pixel by colour type: RGB 3, grey with alpha 2, RGBA 4, and grey or indexed 1.
  const std::uint32_t channels = type == 2 ? 3 : type == 4 ? 2 : type == 6 ? 4 : 1;
  struct Pass {
    std::uint32_t x0, y0, dx, dy;
  };
  // Each Adam7 pass by its first column and row and its steps across and down. A plain picture is
  // the single pass of step 1 below, so both go through the same loop.
  static constexpr Pass kAdam7[] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                    {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
  static constexpr Pass kWhole[] = {{0, 0, 1, 1}};
  z_stream z{};
  deflateInit(&z, 1);
  std::vector<std::uint8_t> data;
  std::vector<std::uint8_t> chunk(1 << 20);
  // Pushes one buffer through the shared stream z and appends what comes out to data. The calls
  // together form one zlib stream, so they must follow picture order and end with a Z_FINISH.
  auto feed = [&](std::vector<std::uint8_t>& in, int flush) {
    z.next_in = in.data();
    z.avail_in = static_cast<uInt>(in.size());
    // A full output chunk may mean more is waiting, so deflate is called until it leaves room, by
    // which point it has also taken all the input.
    do {
      z.next_out = chunk.data();
      z.avail_out = static_cast<uInt>(chunk.size());
      deflate(&z, flush);
      data.insert(data.end(), chunk.data(), z.next_out);
    } while (z.avail_out == 0);
  };
  for (const Pass& p : interlaced ? std::span<const Pass>(kAdam7) : std::span<const Pass>(kWhole)) {
    if (p.x0 >= width || p.y0 >= height) continue;  // an empty pass has no rows
    // Counts the pass's pixels, rounding up: at width 9 the first pass has (9 - 0 + 7) / 8 = 2
    // columns. The check above keeps the unsigned subtraction from wrapping.
    const std::uint32_t w = (width - p.x0 + p.dx - 1) / p.dx, h = (height - p.y0 + p.dy - 1) / p.dy;
    // One filter byte, then the samples padded to a whole byte: 9 pixels of 1 bit take 1 + 2
    // bytes.
    std::vector<std::uint8_t> row(1 + (std::size_t{w} * channels * depth + 7) / 8, 0x5A);
    row[0] = 0;
    for (std::uint32_t y = 0; y < h; ++y) feed(row, Z_NO_FLUSH);
  }
  std::vector<std::uint8_t> none;
  // No input is left, but deflate still holds buffered output and the stream's trailer.
  feed(none, Z_FINISH);
  deflateEnd(&z);
  std::vector<std::uint8_t> palette;
  // An entry for each index the depth can express, so whatever 0x5A unpacks to is valid: at 4 bits
  // it is the indexes 5 and 10. Red equals the index, which lets a test tell the entries apart.
  for (std::uint32_t k = 0; type == 3 && k < (1u << depth); ++k)
    palette.insert(palette.end(), {static_cast<std::uint8_t>(k), 90, 200});
  // PLTE has to come before IDAT; for the other colour types the empty list adds nothing.
  return concat({png_signature(), png_ihdr(width, height, depth, type, interlaced ? 1 : 0),
                 type == 3 ? png_chunk("PLTE", palette) : std::vector<std::uint8_t>{}, png_chunk("IDAT", data),
                 png_chunk("IEND", {})});
}

std::map<std::string, ExifRow> exiftool_rows(std::string_view folder) {
  std::map<std::string, ExifRow> out;
  if (!base::testing::has_tool("exiftool")) return out;
  // -T prints tab-separated columns with "-" for a missing tag, and -n gives numbers in place of
  // words. The path stands in single quotes, so the folder name must not contain one.
  const std::string listing =
      base::testing::run("exiftool -q -q -m -T -n -FileName -ImageWidth -ImageHeight -EXIF:Orientation '" +
                         (base::testing::corpus_dir() / folder).string() + "'");
  std::istringstream in(listing);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> f;
    std::istringstream l(line);
    for (std::string x; std::getline(l, x, '\t');) f.push_back(x);
    // Lines with fewer than four columns are not table rows and are passed over.
    if (f.size() >= 4) out[f[0]] = {f[1], f[2], f[3]};
  }
  return out;
}

std::vector<std::uint8_t> concat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<std::uint8_t> jxl(const JxlSpec& spec) {
  // Owning the encoder this way releases it when one of the checks below throws.
  struct Deleter {
    void operator()(JxlEncoder* e) const { raw::jxl_functions().JxlEncoderDestroy(e); }
  };
  std::unique_ptr<JxlEncoder, Deleter> enc(raw::jxl_functions().JxlEncoderCreate(nullptr));
  auto check = [](bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("libjxl: ") + what);
  };
  const std::uint32_t channels = spec.colour + (spec.alpha ? 1 : 0);
  // Metadata boxes exist only in the container form, so asking for either box turns it on even
  // when spec.container is false.
  if (spec.container || spec.xml || spec.exif_box) check(raw::jxl_functions().JxlEncoderUseContainer(enc.get(), JXL_TRUE) == JXL_ENC_SUCCESS, "container");
  if (spec.xml || spec.exif_box) check(raw::jxl_functions().JxlEncoderUseBoxes(enc.get()) == JXL_ENC_SUCCESS, "boxes");
  JxlBasicInfo info;
  // Fills every field with libjxl's default first; the lines below change just what the spec
  // controls.
  raw::jxl_functions().JxlEncoderInitBasicInfo(&info);
  info.xsize = spec.width;
  info.ysize = spec.height;
  info.bits_per_sample = spec.float_samples ? 32 : 16;
  // Zero exponent bits mean integer samples; 8 with 32 bits is an ordinary single-precision float.
  info.exponent_bits_per_sample = spec.float_samples ? 8 : 0;
  info.num_color_channels = spec.colour;
  info.num_extra_channels = spec.alpha ? 1 : 0;
  info.alpha_bits = spec.alpha ? info.bits_per_sample : 0;
  info.alpha_exponent_bits = spec.alpha ? info.exponent_bits_per_sample : 0;
  // Leaving this false lets libjxl code in XYB; the lossless mode set further down needs it true.
  info.uses_original_profile = spec.xyb ? JXL_FALSE : JXL_TRUE;
  info.orientation = static_cast<JxlOrientation>(spec.orientation);
  // The peak brightness in nits: 10000 is the top of the PQ curve, 1000 the nominal HLG display.
  if (spec.encoding == "pq" || spec.encoding == "hlg") info.intensity_target = spec.encoding == "pq" ? 10000.0f : 1000.0f;
  check(raw::jxl_functions().JxlEncoderSetBasicInfo(enc.get(), &info) == JXL_ENC_SUCCESS, "basic info");
  if (spec.encoding == "icc") {
    const auto profile = icc::write_named(space::NamedSpace::AdobeRgb);
    check(raw::jxl_functions().JxlEncoderSetICCProfile(enc.get(), profile.data(), profile.size()) == JXL_ENC_SUCCESS, "profile");
  } else {
    // Starts as sRGB and is adjusted by name, so an encoding not named below is written as sRGB.
    JxlColorEncoding c{};
    c.color_space = spec.colour == 1 ? JXL_COLOR_SPACE_GRAY : JXL_COLOR_SPACE_RGB;
    c.white_point = JXL_WHITE_POINT_D65;
    c.primaries = JXL_PRIMARIES_SRGB;
    c.rendering_intent = JXL_RENDERING_INTENT_RELATIVE;
    c.transfer_function = JXL_TRANSFER_FUNCTION_SRGB;
    if (spec.encoding == "linear") c.transfer_function = JXL_TRANSFER_FUNCTION_LINEAR;
    if (spec.encoding == "709") c.transfer_function = JXL_TRANSFER_FUNCTION_709;
    if (spec.encoding == "dci") c.transfer_function = JXL_TRANSFER_FUNCTION_DCI;
    if (spec.encoding == "gamma") {
      c.transfer_function = JXL_TRANSFER_FUNCTION_GAMMA;
      // libjxl takes the encoding exponent, about 0.4545, not 2.2.
      c.gamma = 1.0 / 2.2;
    }
    if (spec.encoding == "pq" || spec.encoding == "hlg") {
      c.primaries = JXL_PRIMARIES_2100;
      c.transfer_function = spec.encoding == "pq" ? JXL_TRANSFER_FUNCTION_PQ : JXL_TRANSFER_FUNCTION_HLG;
    }
    if (spec.encoding == "p3") {
      c.primaries = JXL_PRIMARIES_P3;
      c.transfer_function = JXL_TRANSFER_FUNCTION_LINEAR;
    }
    check(raw::jxl_functions().JxlEncoderSetColorEncoding(enc.get(), &c) == JXL_ENC_SUCCESS, "colour encoding");
  }
  // The extra channel repeats the depth declared in the basic info, so the two descriptions of
  // alpha agree.
  if (spec.alpha) {
    JxlExtraChannelInfo a;
    raw::jxl_functions().JxlEncoderInitExtraChannelInfo(JXL_CHANNEL_ALPHA, &a);
    a.bits_per_sample = info.alpha_bits;
    a.exponent_bits_per_sample = info.alpha_exponent_bits;
    check(raw::jxl_functions().JxlEncoderSetExtraChannelInfo(enc.get(), 0, &a) == JXL_ENC_SUCCESS, "alpha");
  }
  // The payload goes in untouched, so it must include the four-byte TIFF offset that opens an Exif
  // box.
  if (spec.exif_box)
    check(raw::jxl_functions().JxlEncoderAddBox(enc.get(), "Exif", spec.exif_box->data(), spec.exif_box->size(), JXL_FALSE) ==
              JXL_ENC_SUCCESS,
          "Exif box");
  // Box types are four characters, hence the trailing space.
  if (spec.xml)
    check(raw::jxl_functions().JxlEncoderAddBox(enc.get(), "xml ", spec.xml->data(), spec.xml->size(), JXL_FALSE) == JXL_ENC_SUCCESS,
          "xml box");
  if (spec.xml || spec.exif_box) raw::jxl_functions().JxlEncoderCloseBoxes(enc.get());
  // The settings belong to the encoder and are released with it.
  JxlEncoderFrameSettings* settings = raw::jxl_functions().JxlEncoderFrameSettingsCreate(enc.get(), nullptr);
  if (spec.xyb) {
    check(raw::jxl_functions().JxlEncoderSetFrameDistance(settings, 0.5f) == JXL_ENC_SUCCESS, "distance");
  } else {
    check(raw::jxl_functions().JxlEncoderSetFrameLossless(settings, JXL_TRUE) == JXL_ENC_SUCCESS, "lossless");
  }
  std::vector<float> samples = spec.samples;
  // The defaults of 4 x 4 pixels and 3 channels give 48 values of 0.5.
  if (samples.empty()) samples.assign(std::size_t{spec.width} * spec.height * channels, 0.5f);
  // Samples are handed over as floats whatever depth the file stores; libjxl converts them.
  const JxlPixelFormat format{channels, JXL_TYPE_FLOAT, JXL_NATIVE_ENDIAN, 0};
  check(raw::jxl_functions().JxlEncoderAddImageFrame(settings, &format, samples.data(), samples.size() * sizeof(float)) == JXL_ENC_SUCCESS,
        "frame");
  // Marks the frame as the last one, without which the output loop could not reach JXL_ENC_SUCCESS
  // with a finished file.
  raw::jxl_functions().JxlEncoderCloseInput(enc.get());
  std::vector<std::uint8_t> out(4096);
  std::uint8_t* next = out.data();
  std::size_t avail = out.size();
  for (JxlEncoderStatus s; (s = raw::jxl_functions().JxlEncoderProcessOutput(enc.get(), &next, &avail)) != JXL_ENC_SUCCESS;) {
    check(s == JXL_ENC_NEED_MORE_OUTPUT, "output");
    // The offset is taken before the resize, which may move the storage and leave next dangling. A
    // full 4096-byte list becomes 8192 with next at 4096 and 4096 bytes available.
    const std::size_t used = static_cast<std::size_t>(next - out.data());
    out.resize(out.size() * 2);
    next = out.data() + used;
    avail = out.size() - used;
  }
  out.resize(static_cast<std::size_t>(next - out.data()));
  return out;
}

// A repeatable pattern that differs by position and channel. At depth 8, x 1, y 0, channel 0 gives
// (97 + 17) * 2 = 228. The factor depth - 6 is 2, 4 or 6, so the pattern changes with the depth
// too.
std::uint16_t avif_sample(const AvifSpec& spec, std::uint32_t x, std::uint32_t y, int c) {
  const std::uint32_t top = (1u << spec.depth) - 1;
  const std::uint32_t v = (x * 97 + y * 389 + static_cast<std::uint32_t>(c) * 1231 + 17) * (spec.depth - 6);
  // Alpha stays in the upper half of the range, 129 to 255 at 8 bits, so no pixel is fully
  // transparent.
  return static_cast<std::uint16_t>(c == 3 ? top - v % (top / 2) : v % (top + 1));
}

std::vector<std::uint8_t> avif(const AvifSpec& spec) {
  const codecs::internal::AvifLibrary* lib = codecs::internal::avif_library();
  if (!lib) throw std::runtime_error(std::string("libavif: ") + codecs::internal::kAvifMissing);
  struct ImageDeleter {
    void operator()(avifImage* i) const { codecs::internal::avif_library()->image_destroy(i); }
  };
  struct EncoderDeleter {
    void operator()(avifEncoder* e) const { codecs::internal::avif_library()->encoder_destroy(e); }
  };
  auto check = [](bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("libavif: ") + what);
  };
  std::unique_ptr<avifImage, ImageDeleter> image(
      lib->image_create(spec.width, spec.height, spec.depth, spec.gray ? AVIF_PIXEL_FORMAT_YUV400 : AVIF_PIXEL_FORMAT_YUV444));
  check(image != nullptr, "image");
  // Full range makes the values stand for themselves; with limited range a decoder would rescale
  // them on the way to RGB.
  image->yuvRange = AVIF_RANGE_FULL;
  image->colorPrimaries = spec.primaries;
  image->transferCharacteristics = spec.transfer;
  // (Grey planes take any other matrix: libavif refuses the identity there.)
  image->matrixCoefficients = spec.gray ? AVIF_MATRIX_COEFFICIENTS_BT601 : AVIF_MATRIX_COEFFICIENTS_IDENTITY;
  check(lib->image_allocate_planes(image.get(), spec.alpha ? AVIF_PLANES_ALL : AVIF_PLANES_YUV) == AVIF_RESULT_OK, "planes");
  // The identity matrix stores G, B, R as Y, U, V.
  const int planes = spec.gray ? 1 : 3;
  // Indexed by plane, giving the channel number avif_sample expects.
  const int channel_of[3] = {spec.gray ? 0 : 1, 2, 0};
  auto put = [&](std::uint8_t* plane, std::uint32_t row_bytes, int c) {
    for (std::uint32_t y = 0; y < spec.height; ++y)
      for (std::uint32_t x = 0; x < spec.width; ++x) {
        const std::uint16_t v = avif_sample(spec, x, y, c);
        // libavif holds samples deeper than 8 bits as 16-bit words but counts rows in bytes, so
        // the row offset is added before the cast.
        if (spec.depth > 8) {
          reinterpret_cast<std::uint16_t*>(plane + y * row_bytes)[x] = v;
        } else {
          plane[y * row_bytes + x] = static_cast<std::uint8_t>(v);
        }
      }
  };
  for (int p = 0; p < planes; ++p) put(image->yuvPlanes[p], image->yuvRowBytes[p], channel_of[p]);
  if (spec.alpha) put(image->alphaPlane, image->alphaRowBytes, 3);
  // libavif writes a transform only when its flag is set; the value alone has no effect.
  if (spec.irot) {
    image->transformFlags |= AVIF_TRANSFORM_IROT;
    image->irot.angle = *spec.irot;
  }
  if (spec.imir) {
    image->transformFlags |= AVIF_TRANSFORM_IMIR;
    image->imir.mode = *spec.imir;
  }
  if (spec.clap) {
    const auto& c = *spec.clap;
    image->transformFlags |= AVIF_TRANSFORM_CLAP;
    // Four fractions: the size over 1 and the offsets over 2. Keeping the left 3 of 4 columns
    // moves the centre from 2 to 1.5, so the offset is -1 over 2. The cast keeps a negative
    // offset's bits, which the box reads as signed.
    image->clap = avifCleanApertureBox{static_cast<std::uint32_t>(c[0]), 1, static_cast<std::uint32_t>(c[1]), 1,
                                       static_cast<std::uint32_t>(c[2]), 2, static_cast<std::uint32_t>(c[3]), 2};
  }
  if (spec.icc) lib->image_set_profile_icc(image.get(), spec.icc->data(), spec.icc->size());
  if (spec.exif) lib->image_set_metadata_exif(image.get(), spec.exif->data(), spec.exif->size());
  if (spec.xmp) lib->image_set_metadata_xmp(image.get(), spec.xmp->data(), spec.xmp->size());

  std::unique_ptr<avifEncoder, EncoderDeleter> encoder(lib->encoder_create());
  check(encoder != nullptr, "encoder");
  encoder->codecChoice = AVIF_CODEC_CHOICE_AOM;
  // Pinning both ends of the quantizer range to lossless, here and for alpha, is what makes
  // decoded samples equal avif_sample's.
  encoder->minQuantizer = encoder->maxQuantizer = AVIF_QUANTIZER_LOSSLESS;
  encoder->minQuantizerAlpha = encoder->maxQuantizerAlpha = AVIF_QUANTIZER_LOSSLESS;
  encoder->speed = AVIF_SPEED_FASTEST;
  avifRWData out = AVIF_DATA_EMPTY;
  const avifResult r = lib->encoder_write(encoder.get(), image.get(), &out);
  if (r != AVIF_RESULT_OK) {
    // A failed write may have left data behind, so the buffer is freed before throwing.
    lib->rw_data_free(&out);
    throw std::runtime_error(std::string("libavif: ") + lib->result_to_string(r));
  }
  std::vector<std::uint8_t> bytes(out.data, out.data + out.size);
  lib->rw_data_free(&out);
  return bytes;
}

// The starting point of a chain: each pixel comes from its own position. AVIF applies the crop
// first, then the rotation, then the mirror, so the methods should be called in that order.
Shown Shown::coded(std::uint32_t width, std::uint32_t height) {
  Shown out{width, height, {}};
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) out.from.emplace_back(x, y);
  return out;
}

// Looks positions up through at, so earlier transforms carry over. The rectangle must lie inside
// the picture, as at does no range check.
Shown Shown::cropped(std::uint32_t x0, std::uint32_t y0, std::uint32_t w, std::uint32_t h) const {
  Shown out{w, h, {}};
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) out.from.push_back(at(x0 + x, y0 + y));
  return out;
}

Shown Shown::turned(int angle) const {
  Shown out = *this;
  for (int k = 0; k < angle; ++k) {
    // One quarter turn swaps the sides, and new (x, y) comes from old (width - 1 - y, x): in a 3 x
    // 2 picture the old top right corner, (2, 0), becomes the new top left. An angle of 0 returns
    // a plain copy.
    Shown r{out.height, out.width, {}};
    for (std::uint32_t y = 0; y < r.height; ++y)
      for (std::uint32_t x = 0; x < r.width; ++x) r.from.push_back(out.at(out.width - 1 - y, x));
    out = std::move(r);
  }
  return out;
}

// Any mode other than 0 exchanges left and right: at width 4, column 0 comes from column 3.
Shown Shown::mirrored(int mode) const {
  Shown out{width, height, {}};
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x)
      out.from.push_back(mode == 0 ? at(x, height - 1 - y) : at(width - 1 - x, y));
  return out;
}

}  // namespace codecs::testing
