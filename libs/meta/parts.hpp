// A photo file's metadata read by its parts: only the pieces that hold it
// (a JPEG's segments before its first scan, a PNG's or WebP's chunks but
// its pixels', a Photoshop document's image resources, a TIFF's
// directories and their values, a JPEG XL container's metadata boxes, an
// ISO media file's boxes but its media data and its EXIF and XMP items),
// never its pixels, so that a photo of any size shows its metadata for a
// few reads.
//
// What is read is put together as a small file of the photo's own kind
// (its pixels left out) that container::embedded and the tag listing read
// as they read the whole file; a HEIF or AVIF file's blocks are taken from
// its items instead. A TIFF value larger than kMaxPart is left out of that
// file and named with its size (the listing shows the size, as it shows
// any long block).
//
//   auto parts = meta::parts::gather(file.size(), [&](std::uint64_t at, std::uint64_t n) { return read(at, n); });
//   if (!parts) return fail(parts.error());          // the reader's own failure
//   auto rows = meta::tags::file_tag_rows(*parts);
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "meta/container.hpp"

namespace meta::parts {

// ReadAt: up to `n` bytes of the file from `offset` (fewer at its end), or
// why they cannot be read (which ends the gathering).
using Read = std::expected<std::vector<std::uint8_t>, std::string>;
using ReadAt = std::function<Read(std::uint64_t offset, std::uint64_t n)>;

// kMaxPart: the largest part read (a TIFF value, a PNG or WebP chunk, a
// Photoshop resource section, a JPEG XL box, an ISO media box or item).
inline constexpr std::uint64_t kMaxPart = std::uint64_t{64} << 20;

// LeftOut: a TIFF value not read (larger than kMaxPart, or past the end of
// the file): its directory's group as the tag listing names it ("TIFF",
// "EXIF", "Interop", "GPS"; empty for another directory), its tag and its
// size in bytes. It stands in the put-together file with no values.
struct LeftOut {
  std::string_view group;
  std::uint16_t tag = 0;
  std::uint64_t bytes = 0;
  bool operator==(const LeftOut&) const = default;
};

struct Parts {
  // file: the metadata as a file of the photo's kind (empty when there is
  // none, or when `blocks` came from the file's items).
  std::vector<std::uint8_t> file;
  // blocks: a HEIF or AVIF file's EXIF and XMP items.
  std::optional<container::Embedded> blocks;
  std::vector<LeftOut> left_out;
  // embedded: `blocks`, else container::embedded of `file`.
  container::Embedded embedded() const;
};

// gather: the metadata of a file of `size` bytes, read through `read`;
// what a damaged file holds before its damage, as a whole read finds it.
std::expected<Parts, std::string> gather(std::uint64_t size, const ReadAt& read);

}  // namespace meta::parts
