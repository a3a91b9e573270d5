// The program's one reader of ZIP archives held in memory: the central
// directory walk, the start of an entry's data, raw DEFLATE decompression
// under a size limit, and `extract`, which takes one named file out of an
// archive. Front ends (place names, preset archives) keep their own limits
// and texts over the shared walk.
//
//   auto text = geocode::unzip::extract(zip_bytes, "cities15000.txt", 256 << 20);
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "geocode/error.hpp"

namespace geocode::unzip {

// Fault: where the archive's layout is broken.
enum class Fault : std::uint8_t { NoDirectory, Directory, DirectoryEntry, Entry, EntryName, LocalHeader, Truncated };
// fault_text: "no directory", "directory", "directory entry", "entry",
// "entry name", "local header", "truncated".
std::string_view fault_text(Fault fault);

// Entry: one central-directory record (the name decoded as UTF-8, invalid
// sequences replaced). Sizes and methods come from the directory only.
struct Entry {
  std::string name;
  std::uint16_t method = 0;
  std::uint64_t compressed = 0;
  std::uint64_t uncompressed = 0;
  std::uint64_t local_offset = 0;
};

// walk calls `visit` for each directory entry in order until it returns
// false; the first broken record ends the walk with its fault.
[[nodiscard]] std::expected<void, Fault> walk(std::string_view archive, const std::function<bool(const Entry&)>& visit);
// data: the entry's stored bytes, found through its local header.
[[nodiscard]] std::expected<std::string_view, Fault> data(std::string_view archive, const Entry& entry);

// InflateFailure: why a raw DEFLATE stream could not be unpacked.
struct InflateFailure {
  enum class Kind : std::uint8_t { TooLarge, Ended, Damaged } kind;
  std::string detail;  // the decompressor's description
};
// inflate_raw: a raw DEFLATE stream (no zlib header) unpacked into at most
// `limit` bytes.
[[nodiscard]] std::expected<std::string, InflateFailure> inflate_raw(std::string_view stream, std::uint64_t limit);

// extract: the bytes of the first entry whose last path component is
// `wanted` (entries under "__MACOSX" passed over), stored or deflated, at
// most `limit` bytes. Every failure is GeocodeError::Invalid: "not a
// readable ZIP archive ({detail})", "{wanted} is not in the archive",
// "{wanted} is larger than {limit} bytes".
[[nodiscard]] std::expected<std::string, GeocodeError> extract(std::string_view archive, std::string_view wanted,
                                                               std::uint64_t limit);

}  // namespace geocode::unzip
