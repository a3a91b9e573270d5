/*
 * Wraps two generated sample patterns, one of 12 and one of 14 bits, into a complete in-memory
 * file for each decoder. Every block follows the same path: fill the maker's Options, hand over
 * the shared samples in the form that writer takes, and append the file bytes with their two
 * labels. The blocks share nothing but the patterns and the output list, so the order of the
 * blocks is the order of the result.
 */
#include "raw/vendor/testing/samples.hpp"

#include "raw/vendor/testing/canon.hpp"
#include "raw/vendor/testing/files.hpp"
#include "raw/vendor/testing/makers.hpp"

namespace raw::vendor::testing {

std::vector<SampleRaw> one_raw_per_decoder(std::size_t w, std::size_t h) {
  std::vector<SampleRaw> out;
  const auto s12 = pattern(w, h, 12, 7);
  const auto s14 = pattern(w, h, 14, 8);
  {
    arw::Options o;
    o.width = w;
    o.height = h;
    // The words are packed with the same o.order that arw::file receives, so samples and container
    // agree on the byte order.
    o.chunks = {arw::words16(s14, o.order)};
    o.black = std::vector<std::uint16_t>{512, 512, 512, 512};
    o.white = 16383;
    out.push_back({"arw", "ARW", arw::file(o)});
  }
  {
    orf::Options o;
    o.width = w;
    o.height = h;
    o.layout = orf::Layout::Words16;
    o.exif_cfa = "RGGB";
    out.push_back({"orf", "ORF", orf::file(o, s12)});
  }
  {
    raf::Options o;
    o.width = w;
    o.height = h;
    o.bits = 12;
    o.strip = raf::pack_lsb12(s12, w, h);
    out.push_back({"raf", "RAF", raf::file(o)});
  }
  {
    rw2::Options o;
    o.width = w;
    o.height = h;
    o.raw_format = std::nullopt;
    o.compression = 34828;
    o.bits = 12;
    o.data = rw2::words(s12, 12);
    o.black = std::array<std::uint16_t, 3>{128, 128, 128};
    out.push_back({"rw2", "RW2", rw2::file(o)});
  }
  {
    cr2::Options o;
    o.width = w;
    o.height = h;
    o.samples = s14;
    out.push_back({"cr2", "CR2", cr2::file(o)});
  }
  {
    crx::Options c;
    c.width = static_cast<std::uint32_t>(w);
    c.height = static_cast<std::uint32_t>(h);
    // A tile as large as the picture makes the stream a single tile.
    c.tile_width = c.width;
    c.tile_height = c.height;
    cr3::Options o;
    o.stream = crx::encode(s14, c);
    out.push_back({"cr3", "CR3", cr3::file(o)});
  }
  {
    nef::Options o;
    o.width = w;
    o.height = h;
    o.strip = nef::packed_msb(s12, w, h, 12);
    out.push_back({"nef", "NEF", nef::file(o)});
  }
  {
    pef::Options o;
    o.width = w;
    o.height = h;
    o.compression = 1;
    o.strip = nef::packed_msb(s12, w, h, 12);
    out.push_back({"pef", "PEF", pef::file(o)});
  }
  {
    srw::Options o;
    o.width = w;
    o.height = h;
    // Each 12-bit sample fills a whole little-endian 16-bit word: 0x0ABC becomes the bytes BC 0A.
    for (std::uint16_t v : s12) tiff::put_u16(tiff::ByteOrder::Little, o.strip, v);
    out.push_back({"srw", "SRW", srw::file(o)});
  }
  {
    kodak::Options o;
    o.width = w;
    o.height = h;
    o.codes = s12;
    out.push_back({"kodak", "KDC", kodak::file(o)});
  }
  return out;
}

}  // namespace raw::vendor::testing
