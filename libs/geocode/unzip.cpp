/*
 * Reads a ZIP archive from its end: the end record gives the directory's position, the directory
 * gives each entry's sizes and method, and the local header gives the start of the bytes.
 * `extract` runs these steps in that order, stopping the walk at the first match and then copying
 * or inflating its data. Offsets come from the archive itself, so they are kept in 64 bits and
 * checked against its size before bytes are read. Layout faults travel as `Fault` values and
 * become message text only in `extract`.
 */
#include "geocode/unzip.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include <zlib.h>

#include "geocode/text.hpp"

namespace geocode::unzip {
namespace {

// The record sizes are those of the fixed parts; names, extra fields and comments follow them. A
// comment's length is a 16-bit field, hence its maximum.
constexpr std::size_t kEndRecord = 22;
constexpr std::size_t kMaxComment = 65'535;
constexpr std::size_t kDirRecord = 46;
constexpr std::size_t kLocalRecord = 30;

// inside: `len` bytes at `at` lie within the archive.
bool inside(std::string_view d, std::uint64_t at, std::uint64_t len) { return at <= d.size() && d.size() - at >= len; }

// Little-endian, without a bounds check: callers test the range first. The unsigned casts keep
// bytes from 0x80 up from being sign-extended into the other half.
std::uint16_t u16(std::string_view d, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(d[at]) | (static_cast<unsigned char>(d[at + 1]) << 8));
}
std::uint32_t u32(std::string_view d, std::size_t at) {
  return static_cast<std::uint32_t>(u16(d, at)) | (static_cast<std::uint32_t>(u16(d, at + 2)) << 16);
}
bool signature(std::string_view d, std::uint64_t at, std::string_view sig) {
  return inside(d, at, 4) && d.substr(static_cast<std::size_t>(at), 4) == sig;
}

// Compares whole components, so "__MACOSX/a.txt" matches and "my__MACOSX/a.txt" does not. Both
// slash kinds separate.
bool in_macosx(std::string_view name) {
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "__MACOSX") return true;
    start = end + 1;
  }
  return false;
}

// A name ending in a slash gives an empty component, so a folder's entry does not match a file
// name.
std::string_view last_component(std::string_view name) {
  const auto slash = name.find_last_of("/\\");
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

GeocodeError unreadable(std::string_view detail) {
  return GeocodeError::invalid("not a readable ZIP archive (" + std::string(detail) + ")");
}

}  // namespace

std::string_view fault_text(Fault fault) {
  switch (fault) {
    case Fault::NoDirectory: return "no directory";
    case Fault::Directory: return "directory";
    case Fault::DirectoryEntry: return "directory entry";
    case Fault::Entry: return "entry";
    case Fault::EntryName: return "entry name";
    case Fault::LocalHeader: return "local header";
    case Fault::Truncated: return "truncated";
  }
  return "directory";
}

std::expected<void, Fault> walk(std::string_view d, const std::function<bool(const Entry&)>& visit) {
  if (d.size() < kEndRecord) return std::unexpected(Fault::NoDirectory);
  std::optional<std::size_t> end_record;
  // The end record sits before a comment of unknown length, so the search runs backwards over
  // every place it can start. For 100,000 bytes that is 99,978 down to 34,443; for 1,000 bytes,
  // 978 down to 0.
  const std::size_t lowest = d.size() > kEndRecord + kMaxComment ? d.size() - kEndRecord - kMaxComment : 0;
  for (std::size_t at = d.size() - kEndRecord;; --at) {
    if (d.compare(at, 4, "PK\x05\x06") == 0) {
      end_record = at;
      break;
    }
    // Tested before the decrement, because `at` is unsigned and would wrap below 0.
    if (at == lowest) break;
  }
  if (!end_record) return std::unexpected(Fault::NoDirectory);
  if (!inside(d, *end_record + 10, 2) || !inside(d, *end_record + 16, 4)) return std::unexpected(Fault::Directory);
  const std::uint32_t count = u16(d, *end_record + 10);
  std::uint64_t pos = u32(d, *end_record + 16);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!signature(d, pos, "PK\x01\x02")) return std::unexpected(Fault::DirectoryEntry);
    if (!inside(d, pos, kDirRecord)) return std::unexpected(Fault::Entry);
    const auto p = static_cast<std::size_t>(pos);
    Entry e;
    e.method = u16(d, p + 10);
    e.compressed = u32(d, p + 20);
    e.uncompressed = u32(d, p + 24);
    const std::size_t name_len = u16(d, p + 28);
    const std::size_t extra_len = u16(d, p + 30);
    const std::size_t comment_len = u16(d, p + 32);
    e.local_offset = u32(d, p + 42);
    if (!inside(d, pos + kDirRecord, name_len)) return std::unexpected(Fault::EntryName);
    e.name = text::utf8_lossy(d.substr(p + kDirRecord, name_len));
    // A visitor's stop counts as success, and the records after it are not checked.
    if (!visit(e)) return {};
    // The next record follows the three variable parts. This sum may point past the archive; the
    // signature test of the next round catches that.
    pos += kDirRecord + name_len + extra_len + comment_len;
  }
  return {};
}

std::expected<std::string_view, Fault> data(std::string_view d, const Entry& e) {
  if (!signature(d, e.local_offset, "PK\x03\x04") || !inside(d, e.local_offset, kLocalRecord)) {
    return std::unexpected(Fault::LocalHeader);
  }
  const auto local = static_cast<std::size_t>(e.local_offset);
  // The name and extra lengths are read again from the local header, since its extra field can
  // differ from the directory's. With a 15-byte name and no extra field the data starts 45 bytes
  // after the header's start.
  const std::uint64_t start = e.local_offset + kLocalRecord + u16(d, local + 26) + u16(d, local + 28);
  if (!inside(d, start, e.compressed)) return std::unexpected(Fault::Truncated);
  return d.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(e.compressed));
}

std::expected<std::string, InflateFailure> inflate_raw(std::string_view in, std::uint64_t limit) {
  z_stream z{};
  // Negative window bits select a raw stream, without zlib's header and checksum.
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return std::unexpected(InflateFailure{InflateFailure::Kind::Damaged, "cannot start"});
  std::string out;
  std::array<char, 64 * 1024> buf{};
  // Set once: inflate advances the pointer itself, so later rounds only refill `avail_in`. The
  // cast serves zlib's non-const field; inflate does not write to its input.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  std::size_t left = in.size();
  std::optional<InflateFailure> failure;
  while (true) {
    if (z.avail_in == 0 && left > 0) {
      // `avail_in` is a `uInt`, narrower than `size_t` on 64-bit platforms, so long input is
      // handed over in pieces of at most 1 GiB.
      const auto chunk = static_cast<uInt>(std::min<std::size_t>(left, std::size_t{1} << 30));
      z.avail_in = chunk;
      left -= chunk;
    }
    z.next_out = reinterpret_cast<Bytef*>(buf.data());
    z.avail_out = static_cast<uInt>(buf.size());
    const int rc = inflate(&z, Z_NO_FLUSH);
    const std::size_t got = buf.size() - z.avail_out;
    // Checked before appending, so `out` stays within `limit` and the subtraction cannot wrap. It
    // also comes before the look at `rc`, so a final round is held to the limit too.
    if (got > limit - out.size()) {
      failure = InflateFailure{InflateFailure::Kind::TooLarge, "more than " + std::to_string(limit) + " bytes"};
      break;
    }
    out.append(buf.data(), got);
    if (rc == Z_STREAM_END) break;
    if (rc == Z_OK) continue;
    // Z_BUF_ERROR means only that no progress was possible. With input left the loop goes on; with
    // none, the stream ended before its final block.
    if (rc == Z_BUF_ERROR && (z.avail_in > 0 || left > 0)) continue;
    if (rc == Z_BUF_ERROR) {
      failure = InflateFailure{InflateFailure::Kind::Ended, "unexpected end of the stream"};
    } else {
      failure = InflateFailure{InflateFailure::Kind::Damaged, z.msg ? z.msg : "invalid compressed data"};
    }
    break;
  }
  // The loop breaks with `failure` set instead of returning, so that zlib's state is released here
  // on failure as well.
  inflateEnd(&z);
  if (failure) return std::unexpected(std::move(*failure));
  return out;
}

std::expected<std::string, GeocodeError> extract(std::string_view archive, std::string_view wanted,
                                                 std::uint64_t limit) {
  std::optional<Entry> found;
  auto walked = walk(archive, [&](const Entry& e) {
    if (last_component(e.name) != wanted || in_macosx(e.name)) return true;
    // Copied, because the entry lives only for the duration of the visit.
    found = e;
    return false;
  });
  if (!walked) return std::unexpected(unreadable(fault_text(walked.error())));
  const std::string name(wanted);
  const std::string too_large = name + " is larger than " + std::to_string(limit) + " bytes";
  if (!found) return std::unexpected(GeocodeError::invalid(name + " is not in the archive"));
  // Turns away a large entry before any unpacking. The recorded size is only a claim, so the
  // actual bytes are limited again below.
  if (found->uncompressed > limit) return std::unexpected(GeocodeError::invalid(too_large));
  auto bytes = data(archive, *found);
  if (!bytes) return std::unexpected(unreadable(fault_text(bytes.error())));
  if (found->method == 0) {
    if (bytes->size() > limit) return std::unexpected(GeocodeError::invalid(too_large));
    return std::string(*bytes);
  }
  if (found->method == 8) {
    auto out = inflate_raw(*bytes, limit);
    // Exceeding the limit while inflating is reported here as an unreadable archive with a
    // "deflate: " detail, not as the "is larger than" message.
    if (!out) return std::unexpected(unreadable("deflate: " + out.error().detail));
    return std::move(*out);
  }
  return std::unexpected(unreadable("compression method " + std::to_string(found->method)));
}

}  // namespace geocode::unzip
