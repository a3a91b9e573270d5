// One file taken out of a ZIP model archive (stored or deflated, no ZIP64,
// no encryption), read from disk by offsets: the end of the archive, its
// list of files and the one member, every offset and size checked against
// the archive before it is used. The member is checked against its length
// and CRC-32 before anything is written, and written through a `.part`
// sibling that replaces the destination by a rename.
//
//   auto n = denoise_core::archive::extract(zip, "model.onnx", dest, 2147483648);
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace denoise_core::archive {

class ArchiveError {
 public:
  enum class Kind : std::uint8_t { Io, Bad, Missing };
  static ArchiveError io(std::string text) { return ArchiveError(Kind::Io, std::move(text)); }
  static ArchiveError bad(std::string text) { return ArchiveError(Kind::Bad, std::move(text)); }
  static ArchiveError missing(std::string name) { return ArchiveError(Kind::Missing, std::move(name)); }
  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  // text: "the archive could not be read: {}", "not a usable archive: {}"
  // or "the archive has no file called `{}`".
  std::string text() const;
  bool operator==(const ArchiveError&) const = default;

 private:
  ArchiveError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

// extract writes the first member named `member` (at the top or in any
// folder) to `destination`; the answer is the number of bytes written.
std::expected<std::uint64_t, ArchiveError> extract(const std::filesystem::path& archive, std::string_view member,
                                                   const std::filesystem::path& destination, std::uint64_t limit);

// crc32: the CRC-32 of ZIP and gzip (reflected 0xEDB88320).
std::uint32_t crc32(std::span<const std::uint8_t> bytes);
std::uint32_t crc32(std::string_view bytes);

}  // namespace denoise_core::archive
