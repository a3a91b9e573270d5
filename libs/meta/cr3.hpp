// Canon CR3 box structure (ISO base media file format).
//
// This first form answers only "no structure"; the box reader that lists the
// tracks comes with the metadata readers. Callers already handle the
// absence (no CR3 track preview, no CR3 partial read).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace meta::cr3 {

struct Cr3Compression {
  std::uint32_t header_size = 0;
};

enum class TrackKind : std::uint8_t { Raw, CrawOther, Jpeg, Other };

struct Cr3Track {
  TrackKind kind = TrackKind::Other;
  std::string code;  // the sample entry's four-character code for Other
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  bool sample_inside = false;
  std::uint64_t sample_offset = 0;
  std::uint64_t sample_size = 0;

  // compression reads the CMP1 parameters of a raw track.
  std::optional<Cr3Compression> compression(std::span<const std::uint8_t> file) const;
};

struct Cr3 {
  std::vector<Cr3Track> tracks;
};

// parse_cr3 reads the box structure of a CR3 file.
std::optional<Cr3> parse_cr3(std::span<const std::uint8_t> file);

}  // namespace meta::cr3
