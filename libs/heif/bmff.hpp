// heif::Container: the program's own reader of the items of a HEIF (ISO/IEC
// 23008-12) file over the ISO base media file format: the item list, their
// locations, references and properties (hvcC, colr, clap, irot, imir, ispe,
// auxC), grids, and the EXIF and XMP items. Every box size, count and
// offset is checked against the bytes before use; nothing here reads
// outside the file or allocates by an unchecked size.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "heif/error.hpp"

namespace heif {

using Bytes = std::span<const std::uint8_t>;

// Transformative properties, in file order.
struct Clap {
  std::uint32_t width_n = 0, width_d = 0, height_n = 0, height_d = 0;
  std::int32_t horiz_off_n = 0;
  std::uint32_t horiz_off_d = 0;
  std::int32_t vert_off_n = 0;
  std::uint32_t vert_off_d = 0;
  bool operator==(const Clap&) const = default;
};
struct Irot {
  std::uint8_t angle = 0;  // 0..3, 90 degrees counter-clockwise each
  bool operator==(const Irot&) const = default;
};
struct Imir {
  std::uint8_t axis = 0;  // 0 top and bottom exchanged, 1 left and right
  bool operator==(const Imir&) const = default;
};
using Transform = std::variant<Clap, Irot, Imir>;

struct Cicp {
  std::uint16_t primaries = 2;
  std::uint16_t transfer = 2;
  std::uint16_t matrix = 2;
  bool full_range = false;
  bool operator==(const Cicp&) const = default;
};

// HvcC: the HEVC decoder configuration.
struct HvcC {
  std::vector<std::vector<std::uint8_t>> parameter_sets;  // VPS, SPS, PPS NAL units with their headers
  std::uint8_t nal_length_size = 4;
  std::uint8_t chroma_format = 1;
  std::uint8_t bit_depth_luma = 8;
};

struct Properties {
  std::optional<HvcC> hvcc;
  std::optional<Cicp> nclx;
  std::optional<std::vector<std::uint8_t>> icc;
  std::vector<Transform> transforms;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> ispe;
  std::optional<std::string> aux_type;
};

struct Grid {
  std::uint32_t rows = 0;
  std::uint32_t columns = 0;
  std::uint32_t output_width = 0;
  std::uint32_t output_height = 0;
  std::vector<std::uint32_t> tiles;  // row-major
};

struct Item {
  std::uint32_t id = 0;
  std::string type;          // "hvc1", "grid", "Exif", "mime", ...
  std::string content_type;  // for "mime" items
};

struct Reference {
  std::string type;  // "dimg", "thmb", "auxl", "cdsc", ...
  std::uint32_t from = 0;
  std::vector<std::uint32_t> to;
};

// kMaxItemBytes: the largest item data the reader hands out.
inline constexpr std::uint64_t kMaxItemBytes = 1ull << 30;

class Container {
 public:
  // open reads the file-type box and the metadata box; a file without a
  // metadata box is an image sequence or not HEIF ("meta" missing). The
  // container reads item data from `file`, which must outlive it.
  [[nodiscard]] static std::expected<Container, Error> open(Bytes file);

  std::uint32_t primary() const { return primary_; }
  const std::vector<Item>& items() const { return items_; }
  const std::vector<Reference>& references() const { return references_; }
  const Item* item(std::uint32_t id) const;

  [[nodiscard]] std::expected<Properties, Error> properties(std::uint32_t id) const;
  // data: the bytes of an item (its extents joined), its first `at_most`.
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, Error> data(
      std::uint32_t id, std::uint64_t at_most = std::numeric_limits<std::uint64_t>::max()) const;
  // size_fields: where in the file the width fields of an item's "ispe"
  // properties lie (each followed by its height), big-endian 32 bits each.
  std::vector<std::uint64_t> size_fields(std::uint32_t id) const;
  // grid: absent for an item that is not a grid.
  [[nodiscard]] std::expected<std::optional<Grid>, Error> grid(std::uint32_t id) const;
  // coded_size: a grid's output size or the item's "ispe" size.
  [[nodiscard]] std::expected<std::pair<std::uint32_t, std::uint32_t>, Error> coded_size(std::uint32_t id) const;
  // alpha: the auxiliary alpha image of an item.
  std::optional<std::uint32_t> alpha(std::uint32_t id) const;
  // thumbnails: the items that are thumbnails of `id`, in reference order.
  std::vector<std::uint32_t> thumbnails(std::uint32_t id) const;
  // exif: the EXIF block describing `id`, from its TIFF header on.
  std::optional<std::vector<std::uint8_t>> exif(std::uint32_t id) const;
  // exif_item: the EXIF item describing `id` (the one exif reads).
  std::optional<std::uint32_t> exif_item(std::uint32_t id) const;
  // Where: where an item's bytes lie: inside the metadata box (then data
  // reads them from the bytes the container was opened on), or at
  // `extents` of the file (offset, length; a length of 0: to the end).
  struct Where {
    bool in_metadata = false;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> extents;
  };
  // extents: where item `id` lies; none for an item without a location, or
  // one made of another item's bytes.
  std::optional<Where> extents(std::uint32_t id) const;
  // xmp_item: the XMP item describing `id`.
  std::optional<std::uint32_t> xmp_item(std::uint32_t id) const;

 private:
  struct Extent {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
  };
  struct Location {
    std::uint8_t method = 0;  // 0 file, 1 idat
    std::vector<Extent> extents;
  };
  Bytes file_;
  std::uint32_t primary_ = 0;
  std::vector<Item> items_;
  std::vector<std::pair<std::uint32_t, Location>> locations_;
  std::vector<Reference> references_;
  std::vector<Bytes> ipco_;  // property bodies, index 0 = property 1
  std::vector<std::string> ipco_types_;
  std::vector<std::pair<std::uint32_t, std::vector<std::uint16_t>>> associations_;
  Bytes idat_;
};

// meta_missing: the text of the error that open gives for a file without a
// metadata box.
inline constexpr const char* kMetaMissing = "required box missing: meta";

// metadata: the EXIF block and the XMP packet of a HEIF or AVIF file's
// primary item, as found; never fails (nothing found gives nothing).
struct Metadata {
  std::optional<std::vector<std::uint8_t>> exif;
  std::optional<std::vector<std::uint8_t>> xmp;
};
Metadata metadata(Bytes file);

}  // namespace heif
