// Helpers of the HEIF tests and fuzz seeds: a few small HEVC pictures (made
// once with an HEVC encoder; their prefix SEI messages dropped) and a
// writer of HEIF files around them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "heif/bmff.hpp"

namespace heif::testing {

using Buffer = std::vector<std::uint8_t>;

// Stream: one coded still picture. The encoder codes 64 x 64 pictures; the
// content is the top left width x height, the rest repeats its edges.
struct Stream {
  std::uint32_t width = 0;  // content
  std::uint32_t height = 0;
  std::uint32_t coded_width = 64;
  std::uint32_t coded_height = 64;
  std::uint8_t chroma_format = 1;
  std::uint8_t bit_depth = 8;
  std::vector<Buffer> sets;  // VPS, SPS, PPS
  Buffer data;               // NAL units with 4-byte lengths
};

// quad: 32 x 32, 4:2:0, 8 bits, full range BT.601; quadrants (200, 50, 20)
// top left, (30, 180, 60) top right, (40, 70, 210) bottom left and
// (240, 240, 240) bottom right.
const Stream& quad();
// quad422: the same picture coded 4:2:2.
const Stream& quad422();
// pq10: 32 x 32, 4:2:0, 10 bits: the left half at the top code value, the
// right half (40000, 30000, 20000) / 65535.
const Stream& pq10();
// alpha: 32 x 32 monochrome, 8 bits: column x holds about 255 x / 32.
const Stream& alpha();
// tile: 16 x 16, 4:2:0, 8 bits, flat: 0 red, 1 green, 2 blue, 3 white.
const Stream& tile(int k);

// Property boxes (whole boxes, header included).
Buffer hvcc(const Stream& s);
Buffer ispe(std::uint32_t width, std::uint32_t height);
Buffer nclx(std::uint16_t primaries, std::uint16_t transfer, std::uint16_t matrix, bool full_range);
Buffer colr_icc(const Buffer& profile);
Buffer clap(const Clap& c);
Buffer irot(std::uint8_t angle);
Buffer imir(std::uint8_t axis);
Buffer auxc(const std::string& urn);
Buffer box(const std::string& type, const Buffer& body);

// grid_description: the payload of a grid item.
Buffer grid_description(std::uint8_t rows, std::uint8_t columns, std::uint32_t width, std::uint32_t height);

struct ItemSpec {
  std::uint32_t id = 0;
  std::string type = "hvc1";  // "hvc1", "grid", "Exif", "mime", "iovl", ...
  Buffer data;
  std::vector<Buffer> properties;  // whole property boxes, associated in order
  std::string content_type;        // of "mime" items
  bool in_idat = false;            // data stored in the metadata box
};

struct FileSpec {
  std::string brand = "heic";
  std::uint32_t primary = 1;
  std::vector<ItemSpec> items;
  std::vector<Reference> references;
  bool with_meta = true;  // false: an image-sequence-like file
  // shared: equal property boxes are stored once and equal item data once
  // (a grid of thousands of copies of one tile stays small).
  bool shared = false;
};

// file writes ftyp, meta (hdlr, pitm, iinf, iref, iprp, iloc, idat) and
// mdat.
Buffer file(const FileSpec& spec);

// image: a coded item of `s` (its coded size) with hvcC and ispe, then
// `extra` properties.
ItemSpec image(std::uint32_t id, const Stream& s, std::vector<Buffer> extra = {});

// add_picture adds `s` as encoders store small pictures: item `id` is a
// 1 x 1 grid of the content size carrying `extra`, its tile item id + 100.
void add_picture(FileSpec& spec, std::uint32_t id, const Stream& s, std::vector<Buffer> extra = {});

// single: a file with one picture (item 1) as primary.
Buffer single(const Stream& s, std::vector<Buffer> extra = {});

}  // namespace heif::testing
