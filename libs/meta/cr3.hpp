// Canon CR3 box structure (ISO base media file format).
//
// This first form declares the track model the raw front end reads and
// answers "no structure"; the box reader that fills it comes with the
// metadata readers. Callers already handle the absence (no CR3 track
// preview, no CR3 partial read).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace meta::cr3 {

using Bytes = std::span<const std::uint8_t>;

struct Cr3Compression {
  std::uint32_t sample_header_size = 0;
  bool operator==(const Cr3Compression&) const = default;
};

namespace codec {
struct Craw {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  bool operator==(const Craw&) const = default;
};
struct Jpeg {
  bool operator==(const Jpeg&) const = default;
};
struct Other {
  std::string code;
  bool operator==(const Other&) const = default;
};
}  // namespace codec
using Codec = std::variant<codec::Craw, codec::Jpeg, codec::Other>;

struct Sample {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  bool operator==(const Sample&) const = default;
};

struct Cr3Track {
  std::optional<Sample> sample;  // the first sample, inside the file
  Codec codec = codec::Other{};

  // is_other tells whether the codec is Other with this code.
  bool is_other(std::string_view code) const;
  // compression reads the CMP1 header of a Craw track.
  std::optional<Cr3Compression> compression(Bytes file) const;
};

struct Cr3 {
  std::vector<Cr3Track> tracks;
};

// parse_cr3 reads the box structure of a CR3 file.
std::optional<Cr3> parse_cr3(Bytes file);

}  // namespace meta::cr3
