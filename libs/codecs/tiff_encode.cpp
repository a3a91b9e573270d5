// TIFF writing through libtiff, into memory.
#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

#include "codecs/encode.hpp"
#include "codecs/exif.hpp"

namespace codecs::encode {
namespace {

Error fail(std::string message) { return Error::encode(std::move(message)); }

// The in-memory file that libtiff reads and writes through the callbacks below. It holds the bytes
// written so far, the current position and the first error message; an empty error means none was
// reported.
struct Memory {
  std::vector<std::uint8_t> data;
  std::uint64_t pos = 0;
  std::string error;
};

// A position at or past the end yields 0, as at the end of a file, and a longer request is cut to
// what remains: with 100 bytes held and the position at 90, asking for 20 copies 10.
tsize_t read_proc(thandle_t h, tdata_t buf, tsize_t n) {
  auto* m = static_cast<Memory*>(h);
  if (n <= 0 || m->pos >= m->data.size()) return 0;
  const std::uint64_t take = std::min<std::uint64_t>(static_cast<std::uint64_t>(n), m->data.size() - m->pos);
  std::memcpy(buf, m->data.data() + m->pos, take);
  m->pos += take;
  return static_cast<tsize_t>(take);
}
tsize_t write_proc(thandle_t h, tdata_t buf, tsize_t n) {
  auto* m = static_cast<Memory*>(h);
  if (n <= 0) return 0;
  // Writing inside the existing bytes overwrites them, which is how an offset written earlier gets
  // patched; the buffer grows only when the write ends past its size. With 8 bytes held, 4 bytes
  // written at position 4 end at 8 and change no size. After a seek past the end, resize fills the
  // gap with zeros.
  const std::uint64_t end = m->pos + static_cast<std::uint64_t>(n);
  if (end > m->data.size()) m->data.resize(end);
  std::memcpy(m->data.data() + m->pos, buf, static_cast<std::size_t>(n));
  m->pos = end;
  return n;
}
toff_t seek_proc(thandle_t h, toff_t off, int whence) {
  auto* m = static_cast<Memory*>(h);
  // SEEK_SET keeps the base at 0. The offset is unsigned, so a negative one arrives wrapped and
  // the addition wraps back: -4 from the end of 100 bytes gives 96. Seeking never grows the
  // buffer.
  std::uint64_t base = 0;
  if (whence == SEEK_CUR) base = m->pos;
  if (whence == SEEK_END) base = m->data.size();
  m->pos = base + off;
  return m->pos;
}
// There is nothing to release here: the buffer belongs to encode_tiff, which still needs it after
// the TIFF handle is closed.
int close_proc(thandle_t) { return 0; }
toff_t size_proc(thandle_t h) { return static_cast<Memory*>(h)->data.size(); }
// Answering 0 says that the file cannot be mapped, so libtiff goes through read_proc instead.
int map_proc(thandle_t, tdata_t*, toff_t*) { return 0; }
void unmap_proc(thandle_t, tdata_t, toff_t) {}

int on_error(TIFF*, void* user, const char*, const char* fmt, va_list ap) {
  auto* m = static_cast<Memory*>(user);
  // Only the first message is kept, since later ones are often consequences of it. Text beyond 511
  // characters is cut off by vsnprintf.
  if (m->error.empty()) {
    char buf[512];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    m->error = buf;
  }
  // A nonzero answer tells libtiff that the message is dealt with, so its global handler does not
  // print it as well.
  return 1;
}
int on_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// The caller's EXIF block, read into what the written file carries: the
// descriptive text tags of its IFD0 go into the image directory, its EXIF
// sub-directory becomes ours. Offsets inside the block mean nothing in the
// new file, so sub-directories of the EXIF directory (interoperability) and
// the maker note, whose private offsets would point nowhere, are left out.
struct ExifCopy {
  // The entries below record where their values lie in the EXIF block rather than the values
  // themselves, so they can only be read together with this view.
  codecs::exif::Tiff view;
  std::vector<codecs::exif::Entry> ifd0_text;
  std::vector<codecs::exif::Entry> exif;
  std::vector<codecs::exif::Entry> gps;
};

constexpr std::uint16_t kIfd0Text[] = {270, 271, 272, 305, 306, 315, 33432};  // description, make, model,
                                                                                   // software, date, artist,
                                                                                   // copyright
constexpr std::uint16_t kSkippedExif[] = {0xA005, 0x927C};  // interoperability directory, maker note

// Gives nothing when the block is shorter than the 8-byte TIFF header or its first directory
// cannot be read. An unreadable sub-directory is merely passed over, and the other entries are
// still copied.
std::optional<ExifCopy> read_exif(std::span<const std::uint8_t> block) {
  if (block.size() < 8) return std::nullopt;
  ExifCopy copy{codecs::exif::Tiff(block), {}, {}, {}};
  // Bytes 4 to 7 of a TIFF header hold the offset of the first directory, counted from the start
  // of the block.
  auto first = copy.view.u32(4);
  if (!first) return std::nullopt;
  auto ifd0 = copy.view.ifd(*first);
  if (!ifd0) return std::nullopt;
  for (const auto& e : ifd0->entries) {
    if (e.tag == 0x8769) {
      // Type 13 (IFD) is a 32-bit offset stored just like type 4 (LONG), so it is read as one.
      auto at = copy.view.uint(e.value_pos, e.type == 13 ? std::uint16_t{4} : e.type);
      auto sub = at ? copy.view.ifd(*at) : std::nullopt;
      if (!sub) continue;
      for (const auto& s : sub->entries)
        if (std::find(std::begin(kSkippedExif), std::end(kSkippedExif), s.tag) == std::end(kSkippedExif))
          copy.exif.push_back(s);
    } else if (e.tag == 0x8825) {
      auto at = copy.view.uint(e.value_pos, e.type == 13 ? std::uint16_t{4} : e.type);
      auto sub = at ? copy.view.ifd(*at) : std::nullopt;
      // This replaces the list where the EXIF branch appends to its own, so if the GPS tag is
      // repeated the last readable directory wins.
      if (sub) copy.gps = sub->entries;
    } else if (e.type == 2 && std::find(std::begin(kIfd0Text), std::end(kIfd0Text), e.tag) != std::end(kIfd0Text)) {
      copy.ifd0_text.push_back(e);
    }
  }
  return copy;
}

// Gives the text up to its first NUL, or the whole value if it has none; an entry that is not of
// type 2 (ASCII) gives nothing. The std::string supplies the terminator that c_str() callers rely
// on.
std::optional<std::string> text_value(const codecs::exif::Tiff& view, const codecs::exif::Entry& e) {
  auto b = view.bytes(e);
  if (!b || e.type != 2) return std::nullopt;
  std::string s(reinterpret_cast<const char*>(b->data()), b->size());
  if (auto nul = s.find('\0'); nul != std::string::npos) s.resize(nul);
  return s;
}

// numbers reads an entry's values as doubles (rationals divided out);
// absent for types that are not numbers.
std::optional<std::vector<double>> numbers(const codecs::exif::Tiff& view, const codecs::exif::Entry& e) {
  auto b = view.bytes(e);
  if (!b) return std::nullopt;
  const bool le = view.little_endian();
  // Assembles n bytes into an integer in the block's byte order, whatever the host's: the bytes 01
  // 02 give 513 when little-endian and 258 when big-endian. Signed types are narrowed afterwards,
  // so FF FF read as type 8 becomes -1.
  auto get = [&](std::size_t at, int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) {
      const std::uint64_t byte = (*b)[at + static_cast<std::size_t>(i)];
      v |= le ? byte << (8 * i) : byte << (8 * (n - 1 - i));
    }
    return v;
  };
  std::vector<double> out;
  for (std::uint32_t i = 0; i < e.count; ++i) {
    switch (e.type) {
      case 1: case 7: out.push_back(static_cast<double>(get(i, 1))); break;
      case 6: out.push_back(static_cast<std::int8_t>(get(i, 1))); break;
      case 3: out.push_back(static_cast<double>(get(2 * i, 2))); break;
      case 8: out.push_back(static_cast<std::int16_t>(get(2 * i, 2))); break;
      case 4: out.push_back(static_cast<double>(get(4 * i, 4))); break;
      case 9: out.push_back(static_cast<std::int32_t>(get(4 * i, 4))); break;
      case 5: case 10: {
        const auto num = get(8 * i, 4), den = get(8 * i + 4, 4);
        const double n = e.type == 5 ? static_cast<double>(num) : static_cast<std::int32_t>(num);
        const double d = e.type == 5 ? static_cast<double>(den) : static_cast<std::int32_t>(den);
        // A zero denominator gives 0 instead of an infinity or NaN. Otherwise 1/200 becomes 0.005,
        // and libtiff turns it back into a fraction when writing.
        out.push_back(d == 0 ? 0.0 : n / d);
        break;
      }
      default: return std::nullopt;
    }
  }
  return out;
}

// set_exif_field hands one entry to libtiff in the form its field
// definition asks for; entries libtiff has no definition for, or whose
// shape does not fit it, are skipped.
void set_exif_field(TIFF* t, const codecs::exif::Tiff& view, const codecs::exif::Entry& e) {
  const TIFFField* f = TIFFFindField(t, e.tag, TIFF_ANY);
  // libtiff makes up anonymous definitions for tags it does not know; they say nothing reliable
  // about a value's form, so such tags are dropped.
  if (f == nullptr || TIFFFieldIsAnonymous(f)) return;
  const TIFFDataType type = TIFFFieldDataType(f);
  const int count_size = TIFFFieldSetGetCountSize(f);
  if (type == TIFF_ASCII) {
    auto s = text_value(view, e);
    if (!s) return;
    // Only fields that take a bare string are set; a text field that also wants a count is left
    // out, because the argument lists differ.
    if (count_size == 0) TIFFSetField(t, e.tag, s->c_str());
    return;
  }
  auto values = numbers(view, e);
  if (!values || values->empty()) return;
  // This is the size of one element in the memory TIFFSetField reads, not in the file: a rational
  // takes 8 bytes on disk but is passed as a float or a double. A wrong size here would make
  // libtiff misread the array.
  const int size = TIFFFieldSetGetSize(f);
  const bool real = type == TIFF_RATIONAL || type == TIFF_SRATIONAL || type == TIFF_FLOAT || type == TIFF_DOUBLE;
  std::vector<std::uint8_t> array(values->size() * static_cast<std::size_t>(size));
  for (std::size_t i = 0; i < values->size(); ++i) {
    const double v = (*values)[i];
    std::uint8_t* at = array.data() + i * static_cast<std::size_t>(size);
    if (real && size == 4) {
      const auto x = static_cast<float>(v);
      std::memcpy(at, &x, 4);
    } else if (real && size == 8) {
      std::memcpy(at, &v, 8);
    } else if (!real && (size == 1 || size == 2 || size == 4 || size == 8)) {
      // Going through a signed 64-bit integer keeps negative values in two's complement, and
      // copying the low bytes then narrows them: -2 in a 2-byte field becomes FE FF.
      const auto x = static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
      std::memcpy(at, &x, static_cast<std::size_t>(size));  // little-endian host
    } else {
      return;
    }
  }
  // TIFFSetField is variadic, so the arguments must match the definition exactly. A count size of
  // 2 or 4 means a 16-bit or 32-bit count followed by a pointer; otherwise the count is fixed, and
  // a single value goes by value while several go by pointer alone. The 16-bit count is passed as
  // int because variadic arguments are promoted.
  if (count_size == 2) {
    if (values->size() > 65535) return;
    TIFFSetField(t, e.tag, static_cast<int>(values->size()), array.data());
  } else if (count_size == 4) {
    TIFFSetField(t, e.tag, static_cast<std::uint32_t>(values->size()), array.data());
  } else if (TIFFFieldReadCount(f) == 1) {
    const double v = values->front();
    // A double serves for float fields too, as a float is promoted to double in a variadic call.
    if (real) TIFFSetField(t, e.tag, v);
    else if (size == 8) TIFFSetField(t, e.tag, static_cast<std::uint64_t>(static_cast<std::int64_t>(v)));
    else TIFFSetField(t, e.tag, static_cast<std::uint32_t>(static_cast<std::int64_t>(v)));
  } else if (TIFFFieldReadCount(f) > 1 && static_cast<std::size_t>(TIFFFieldReadCount(f)) == values->size()) {
    TIFFSetField(t, e.tag, array.data());
  }
}

}  // namespace

std::string_view tiff_compression_name(TiffCompression c) {
  switch (c) {
    case TiffCompression::None: return "None";
    case TiffCompression::Lzw: return "Lzw";
    case TiffCompression::Deflate: return "Deflate";
    case TiffCompression::PackBits: return "PackBits";
  }
  return "None";
}

// Compares with the names from tiff_compression_name, so the two stay in step; the match is exact,
// and "lzw" finds nothing. A new compression must be added to this list as well as to that switch.
std::optional<TiffCompression> parse_tiff_compression(std::string_view name) {
  for (auto c : {TiffCompression::None, TiffCompression::Lzw, TiffCompression::Deflate, TiffCompression::PackBits})
    if (tiff_compression_name(c) == name) return c;
  return std::nullopt;
}

std::expected<std::vector<std::uint8_t>, Error> encode_tiff(const EncodeImage& image, TiffCompression compression,
                                                            const EncodeMeta& meta) {
  if (auto ok = image.validate(); !ok) return std::unexpected(ok.error());
  // Widening the first factor makes the product 64-bit where size_t is, so large pictures do not
  // overflow 32 bits.
  const std::size_t n = std::size_t{image.width} * image.height;
  const bool is_float = std::holds_alternative<std::span<const float>>(image.samples);
  const std::uint16_t bits = std::visit([](const auto& s) { return static_cast<std::uint16_t>(8 * sizeof(s[0])); },
                                        image.samples);
  // Grey and alpha goes out as RGBA.
  const std::uint16_t channels = image.channels == 2 ? 4 : image.channels;
  // Must outlive the row loop, since data points into it for two-channel images and into the
  // caller's samples otherwise.
  std::vector<std::uint8_t> expanded;
  const std::uint8_t* data = std::visit(
      [&](const auto& s) -> const std::uint8_t* {
        using T = std::decay_t<decltype(s[0])>;
        if (image.channels != 2) return reinterpret_cast<const std::uint8_t*>(s.data());
        expanded.resize(n * 4 * sizeof(T));
        auto* out = reinterpret_cast<T*>(expanded.data());
        for (std::size_t i = 0; i < n; ++i) {
          // The grey value fills red, green and blue, and alpha follows: the pair 7, 200 becomes
          // 7, 7, 7, 200.
          out[4 * i] = out[4 * i + 1] = out[4 * i + 2] = s[2 * i];
          out[4 * i + 3] = s[2 * i + 1];
        }
        return expanded.data();
      },
      image.samples);

  // Declared before the TIFF handle so that it is destroyed after it: TIFFClose may still write
  // through the callbacks, on the early error returns too.
  auto memory = std::make_unique<Memory>();
  std::unique_ptr<TIFFOpenOptions, void (*)(TIFFOpenOptions*)> options(TIFFOpenOptionsAlloc(), TIFFOpenOptionsFree);
  TIFFOpenOptionsSetErrorHandlerExtR(options.get(), on_error, memory.get());
  TIFFOpenOptionsSetWarningHandlerExtR(options.get(), on_warning, memory.get());
  std::unique_ptr<TIFF, void (*)(TIFF*)> tif(
      TIFFClientOpenExt("memory", "w", memory.get(), read_proc, write_proc, seek_proc, close_proc, size_proc, map_proc,
                        unmap_proc, options.get()),
      TIFFClose);
  auto codec_error = [&] { return fail(memory->error.empty() ? "TIFF writer failed" : memory->error); };
  if (!tif) return std::unexpected(codec_error());
  TIFF* t = tif.get();
  // The EXIF and GPS directories go first, so the image directory written
  // after them can point at them.
  std::optional<ExifCopy> exif = meta.exif ? read_exif(*meta.exif) : std::nullopt;
  // sub_directory: one of them written (its offset; 0: none to write, or a
  // failure, which `failed` tells).
  bool failed = false;
  // Once one directory has failed, later calls do nothing, so a single check of failed after both
  // calls is enough.
  auto sub_directory = [&](int (*create)(TIFF*), const std::vector<codecs::exif::Entry>& entries) -> std::uint64_t {
    std::uint64_t offset = 0;
    if (entries.empty() || failed) return 0;
    // The directory constructors answer 0 on success; creating the next
    // directory does not release this one's values.
    failed = create(t) != 0;
    if (failed) return 0;
    for (const auto& e : entries) set_exif_field(t, exif->view, e);
    failed = !TIFFWriteCustomDirectory(t, &offset);
    if (failed) return 0;
    // Releases this directory's values, and the next call starts a fresh image directory with the
    // standard fields. Image tags therefore have to be set after both sub-directories are written,
    // or they would be lost here.
    TIFFFreeDirectory(t);
    failed = TIFFCreateDirectory(t) != 0;
    return offset;
  };
  const std::uint64_t exif_offset = exif ? sub_directory(TIFFCreateEXIFDirectory, exif->exif) : 0;
  const std::uint64_t gps_offset = exif ? sub_directory(TIFFCreateGPSDirectory, exif->gps) : 0;
  if (failed) return std::unexpected(codec_error());
  static constexpr std::uint16_t kCodes[4] = {COMPRESSION_NONE, COMPRESSION_LZW, COMPRESSION_ADOBE_DEFLATE,
                                              COMPRESSION_PACKBITS};
  // The enumerator's numeric value is the index, so the table has to keep the order of the
  // enumeration.
  const std::uint16_t code = kCodes[static_cast<int>(compression)];
  // Horizontal differencing stores each sample as its difference from the same channel of the
  // pixel to its left, so a grey row 10, 12, 15 is stored as 10, 2, 3, which usually compresses
  // better. It works on integers, so float samples go without it.
  const bool predict = !is_float && (compression == TiffCompression::Lzw || compression == TiffCompression::Deflate);
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, image.width);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, image.height);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bits);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, channels);
  TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, is_float ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, channels == 1 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  // Has to come before the deflate level and the predictor, which are tags that libtiff knows only
  // once their codec is chosen.
  TIFFSetField(t, TIFFTAG_COMPRESSION, code);
  if (compression == TiffCompression::Deflate) TIFFSetField(t, TIFFTAG_ZIPQUALITY, 1);
  TIFFSetField(t, TIFFTAG_PREDICTOR, predict ? PREDICTOR_HORIZONTAL : PREDICTOR_NONE);
  // The default strip height is worked out from the bytes in a row, so the width, sample size and
  // channel count must already be set.
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(t, 0));
  if (channels == 4) {
    // Marks the fourth channel as alpha that has not been multiplied into the colours, so readers
    // take the colour samples as they are.
    const std::uint16_t extra = EXTRASAMPLE_UNASSALPHA;
    TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &extra);
  }
  // A resolution of 0 counts as absent, and then none of the three resolution tags is set.
  if (meta.ppi && *meta.ppi != 0) {
    TIFFSetField(t, TIFFTAG_XRESOLUTION, static_cast<float>(*meta.ppi));
    TIFFSetField(t, TIFFTAG_YRESOLUTION, static_cast<float>(*meta.ppi));
    TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
  }
  if (meta.icc) TIFFSetField(t, TIFFTAG_ICCPROFILE, static_cast<std::uint32_t>(meta.icc->size()), meta.icc->data());
  if (exif)
    for (const auto& e : exif->ifd0_text)
      if (auto text = text_value(exif->view, e)) TIFFSetField(t, e.tag, text->c_str());
  if (exif_offset != 0) TIFFSetField(t, TIFFTAG_EXIFIFD, exif_offset);
  if (gps_offset != 0) TIFFSetField(t, TIFFTAG_GPSIFD, gps_offset);
  if (meta.xmp) TIFFSetField(t, TIFFTAG_XMLPACKET, static_cast<std::uint32_t>(meta.xmp->size()), meta.xmp->data());
  // Bytes in one row, with no padding: 3 pixels of 4 channels at 16 bits make 24. The same figure
  // is the step between rows in data.
  const std::size_t row = std::size_t{image.width} * channels * bits / 8;
  std::vector<std::uint8_t> line(row);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    // libtiff may change the row in place (predictor): hand it a copy.
    std::memcpy(line.data(), data + y * row, row);
    // Rows go out from top to bottom because the compressors work through a strip in sequence and
    // cannot jump back to an earlier row.
    if (TIFFWriteScanline(t, line.data(), y, 0) < 0) return std::unexpected(codec_error());
  }
  if (!TIFFWriteDirectory(t)) return std::unexpected(codec_error());
  // Closing comes before the bytes are moved out, so that whatever libtiff writes on closing lands
  // in the buffer that is returned.
  tif.reset();
  return std::move(memory->data);
}

}  // namespace codecs::encode
