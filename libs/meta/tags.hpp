// The tag listing: every TIFF, EXIF, interoperability and GPS tag of a file
// as rows of text (group, tag, name, value), with words for the common
// enumerations, units for exposure time, f-number and focal length, and
// short summaries of long arrays and data blocks.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "meta/parts.hpp"
#include "tiff/tiff.hpp"

namespace meta::tags {

struct TagRow {
  std::string_view group;  // "TIFF", "EXIF", "Interop" or "GPS"
  std::uint16_t tag = 0;
  std::string name;
  std::string value;
  bool operator==(const TagRow&) const = default;
};

// file_tag_rows lists a whole file: a TIFF-based file directly (with the
// raw directory's compression, and a Nikon maker note's), any other
// container through its EXIF block; empty when nothing can be read.
std::vector<TagRow> file_tag_rows(std::span<const std::uint8_t> file);
// file_tag_rows of a file read by its parts: the rows its whole bytes
// give, a value left out shown by its size.
std::vector<TagRow> file_tag_rows(const parts::Parts& parts);

// tag_rows lists IFD0 ("TIFF"), its EXIF directory ("EXIF") with its
// interoperability directory ("Interop"), and its GPS directory ("GPS").
std::vector<TagRow> tag_rows(const tiff::Tiff& tiff);

// rows_of appends one directory's rows, skipping offset and pointer tags
// and embedded blocks outside the GPS group.
void rows_of(std::string_view group, const std::vector<tiff::Entry>& entries, std::vector<TagRow>& rows);

// name is the tag's name in a group, or "Tag 0x" and four hex digits.
std::string name(std::string_view group, std::uint16_t tag);

// value_text renders an entry's value.
std::string value_text(std::string_view group, std::uint16_t tag, const tiff::Value& value);

// rational renders numerator / denominator: "—" for a zero denominator, a
// whole number without fraction, else up to four decimals.
std::string rational(double numerator, double denominator);

// list renders the first 16 values, then " … (N values)" when longer.
template <class T>
std::string list(const std::vector<T>& values);

}  // namespace meta::tags
