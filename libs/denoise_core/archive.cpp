/*
 * Extracts one member from a ZIP file by working from the end of the file inwards. The end record
 * gives the place of the file list, the list gives the member's sizes, checksum and header offset,
 * and the header gives the start of the data. The whole member is held in memory, inflated if
 * needed and verified before write_out is called. Failures travel back as ArchiveError values,
 * including running out of memory for the large buffers.
 */
#include "denoise_core/archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <optional>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace denoise_core::archive {
namespace {

constexpr std::uint64_t kEnd = 22;
// 65535 + 22 = 65557, as the comment length is a 16-bit field.
constexpr std::uint64_t kTail = 65557;  // the longest comment and the end record
constexpr std::uint64_t kMaxDirectory = 1048576;
constexpr std::uint64_t kEntry = 46;
constexpr std::uint64_t kLocal = 30;
// Holds in addition to the caller's limit: with a limit of 2 GiB a member above 256 MiB is still
// refused.
constexpr std::uint64_t kMaxMember = 268435456;  // 256 MiB

using Result = std::expected<std::uint64_t, ArchiveError>;

std::string system_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// Little-endian, as ZIP stores its numbers. There is no range check, so callers must have made
// sure that the bytes exist.
std::uint16_t u16(const std::string& d, std::uint64_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(d[at]) | (static_cast<unsigned char>(d[at + 1]) << 8));
}
std::uint32_t u32(const std::string& d, std::uint64_t at) {
  return static_cast<std::uint32_t>(u16(d, at)) | (static_cast<std::uint32_t>(u16(d, at + 2)) << 16);
}

// File: an open archive read by offsets.
class File {
 public:
  // Takes ownership of the descriptor. A negative one from a failed open is accepted, and the
  // caller tests fd() before reading.
  explicit File(int fd) : fd_(fd) {}
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  // read: exactly `n` bytes at `at` (fewer only at the end of the file).
  std::expected<void, ArchiveError> read(std::uint64_t at, std::string& out, std::uint64_t n) {
    // The size comes from the archive, so a failed allocation becomes an error instead of an
    // exception.
    try {
      out.resize(n);
    } catch (...) {
      return std::unexpected(ArchiveError::bad("not enough memory for the model archive"));
    }
    std::uint64_t done = 0;
    while (done < n) {
      // pread may return fewer bytes than asked for, hence the loop; it also leaves the position
      // moved by lseek alone.
      const ssize_t got = ::pread(fd_, out.data() + done, n - done, static_cast<off_t>(at + done));
      if (got < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(ArchiveError::io(system_text(errno)));
      }
      // An early end is an error, and `out` already has its full length by then, so its content
      // must not be used after a failure.
      if (got == 0) return std::unexpected(ArchiveError::io("the archive ends early"));
      done += static_cast<std::uint64_t>(got);
    }
    return {};
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

bool matches(std::string_view name, std::string_view member) {
  // `model.onnx` matches `net/model.onnx` but not `mymodel.onnx`, because the character before the
  // suffix must be a slash.
  if (name == member) return true;
  return name.size() > member.size() && name.ends_with(member) && name[name.size() - member.size() - 1] == '/';
}

std::expected<std::string, ArchiveError> inflate_raw(const std::string& data, std::uint64_t limit) {
  std::string out;
  z_stream z{};
  // Negative window bits select raw deflate, the form ZIP stores, without a zlib header or
  // trailer. Every return after this point must call inflateEnd to free the state.
  if (inflateInit2(&z, -15) != Z_OK) return std::unexpected(ArchiveError::bad("the inflater could not start"));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  // The cast loses nothing because extract caps the packed size at kMaxMember first.
  z.avail_in = static_cast<uInt>(data.size());
  std::array<char, 65536> chunk{};
  int status = Z_OK;
  while (status != Z_STREAM_END) {
    z.next_out = reinterpret_cast<Bytef*>(chunk.data());
    z.avail_out = static_cast<uInt>(chunk.size());
    status = inflate(&z, Z_NO_FLUSH);
    if (status != Z_OK && status != Z_STREAM_END) {
      const std::string why = z.msg ? z.msg : (status == Z_BUF_ERROR ? "the data ends early" : "invalid data");
      inflateEnd(&z);
      return std::unexpected(ArchiveError::bad(why));
    }
    const std::size_t produced = chunk.size() - z.avail_out;
    // Tested before appending, so the output never grows past the limit whatever size the archive
    // declares.
    if (out.size() + produced > limit) {
      inflateEnd(&z);
      return std::unexpected(ArchiveError::bad("the inflated data is larger than allowed"));
    }
    try {
      out.append(chunk.data(), produced);
    } catch (...) {
      inflateEnd(&z);
      return std::unexpected(ArchiveError::bad("not enough memory for the model archive"));
    }
    if (status == Z_OK && produced == 0 && z.avail_in == 0) {
      inflateEnd(&z);
      return std::unexpected(ArchiveError::bad("the data ends early"));
    }
  }
  inflateEnd(&z);
  return out;
}

// `dir/model.onnx` gives `dir/model.part`. Staying in the same folder lets the final rename work
// within one file system.
std::filesystem::path part_of(const std::filesystem::path& destination) {
  std::filesystem::path p = destination;
  p.replace_extension("part");
  return p;
}

Result write_out(const std::string& data, const std::filesystem::path& destination) {
  const std::filesystem::path part = part_of(destination);
  // Takes the error number by value because unlink may change errno before the text is made.
  const auto fail = [&](int e) {
    ::unlink(part.c_str());
    return std::unexpected(ArchiveError::io(system_text(e)));
  };
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(errno);
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which can overwrite errno.
      const int e = errno;
      ::close(fd);
      return fail(e);
    }
    done += static_cast<std::size_t>(n);
  }
  // Some write errors only show up at close, so it is checked before the rename puts the file in
  // place.
  if (::close(fd) != 0) return fail(errno);
  // A destination that already ends in `.part` is its own part file and needs no rename.
  if (part != destination && ::rename(part.c_str(), destination.c_str()) != 0) return fail(errno);
  return data.size();
}

}  // namespace

std::string ArchiveError::text() const {
  switch (kind_) {
    case Kind::Io: return "the archive could not be read: " + detail_;
    case Kind::Bad: return "not a usable archive: " + detail_;
    case Kind::Missing: break;
  }
  return "the archive has no file called `" + detail_ + "`";
}

Result extract(const std::filesystem::path& path, std::string_view member, const std::filesystem::path& destination,
               std::uint64_t limit) {
  const auto bad = [](const char* text) { return std::unexpected(ArchiveError::bad(text)); };
  File f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd() < 0) return std::unexpected(ArchiveError::io(system_text(errno)));
  const off_t end = ::lseek(f.fd(), 0, SEEK_END);
  if (end < 0) return std::unexpected(ArchiveError::io(system_text(errno)));
  const auto length = static_cast<std::uint64_t>(end);
  // 1. The end record, searched backwards through the tail.
  if (length < kEnd) return bad("this is not a zip file");
  // Shorter files are read whole; one of 100000 bytes is read from offset 34443.
  const std::uint64_t tail_len = std::min(length, kTail), tail_at = length - tail_len;
  std::string tail;
  if (auto r = f.read(tail_at, tail, tail_len); !r) return std::unexpected(r.error());
  std::optional<std::uint64_t> record;
  // Starts where a full 22-byte record still fits, so the field reads below stay inside the tail.
  // The index is unsigned, so the loop must leave at 0 before decrementing, or it would wrap.
  for (std::uint64_t at = tail_len - kEnd;; --at) {
    if (std::memcmp(tail.data() + at, "PK\x05\x06", 4) == 0) {
      record = at;
      break;
    }
    if (at == 0) break;
  }
  if (!record) return bad("this is not a zip file");
  const std::uint16_t count = u16(tail, *record + 10);
  const std::uint32_t dir_size = u32(tail, *record + 12), dir_at = u32(tail, *record + 16);
  // These all-ones values are ZIP64's markers for a number kept elsewhere.
  if (count == 0xFFFF || dir_size == 0xFFFFFFFFu || dir_at == 0xFFFFFFFFu) return bad("zip64 archives are not supported");
  // Widened to 64 bits so that offset plus size cannot wrap and pass the test.
  if (dir_size > kMaxDirectory || std::uint64_t{dir_at} + dir_size > length) {
    return bad("the list of files is not where it says");
  }
  // 2. The list of files.
  std::string dir;
  if (auto r = f.read(dir_at, dir, dir_size); !r) return std::unexpected(r.error());
  if (count == 0) return std::unexpected(ArchiveError::missing(std::string(member)));
  std::uint64_t at = 0;
  std::optional<std::uint64_t> found;
  for (std::uint32_t k = 0; k < count; ++k) {
    // `at` never exceeds dir.size(), so these subtractions cannot wrap.
    if (dir.size() - at < 4 || std::memcmp(dir.data() + at, "PK\x01\x02", 4) != 0) return bad("the list of files is damaged");
    if (dir.size() - at < kEntry) return bad("the list of files is cut short");
    const std::uint64_t name_len = u16(dir, at + 28), extra = u16(dir, at + 30), comment = u16(dir, at + 32);
    if (dir.size() - at - kEntry < name_len) return bad("a file name is cut short");
    if (matches(std::string_view(dir).substr(at + kEntry, name_len), member)) {
      found = at;
      break;
    }
    at += kEntry + name_len + extra + comment;
    // The three lengths can point past the list. Clamping makes the next entry fail as damaged, if
    // the count promises one.
    if (at > dir.size()) at = dir.size();
  }
  if (!found) return std::unexpected(ArchiveError::missing(std::string(member)));
  // 3. The member.
  const std::uint64_t e = *found;
  const std::uint16_t flags = u16(dir, e + 8), method = u16(dir, e + 10);
  const std::uint32_t crc = u32(dir, e + 16), packed = u32(dir, e + 20), size = u32(dir, e + 24);
  const std::uint32_t local = u32(dir, e + 42);
  if ((flags & 1) != 0) return bad("encrypted files are not supported");
  // Tested before the limits so that the ZIP64 marker is not reported as an oversized file.
  if (packed == 0xFFFFFFFFu || size == 0xFFFFFFFFu) return bad("zip64 files are not supported");
  if (size > limit || packed > limit) return bad("the file in the archive is larger than allowed");
  std::string header;
  if (std::uint64_t{local} + kLocal > length) return bad("the file's header is not where it says");
  if (auto r = f.read(local, header, kLocal); !r) return std::unexpected(r.error());
  if (std::memcmp(header.data(), "PK\x03\x04", 4) != 0) return bad("the file's header is not where it says");
  // The name and extra lengths are taken from the local header, since its extra field may differ
  // from the one in the list. A header at 0 with a 10-byte name and no extra puts the data at 40.
  const std::uint64_t data_at = std::uint64_t{local} + kLocal + u16(header, 26) + u16(header, 28);
  if (packed > kMaxMember) return bad("the compressed model is too large");
  if (size > kMaxMember) return bad("the extracted model is too large");
  std::string data;
  if (data_at + packed > length) return std::unexpected(ArchiveError::io("the archive ends early"));
  if (auto r = f.read(data_at, data, packed); !r) return std::unexpected(r.error());
  if (method == 8) {
    auto inflated = inflate_raw(data, std::min(limit, kMaxMember));
    if (!inflated) return std::unexpected(inflated.error());
    data = std::move(*inflated);
  } else if (method != 0) {
    return std::unexpected(ArchiveError::bad("compression method " + std::to_string(method) + " is not supported"));
  }
  // Stored members reach this point too, so their packed and declared sizes must agree.
  if (data.size() != size || crc32(data) != crc) return bad("the file in the archive is damaged");
  return write_out(data, destination);
}

std::uint32_t crc32(std::string_view bytes) {
  // Built once, on the first call; C++ makes the initialisation of a local static thread-safe.
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      // Eight steps, one per bit: n = 128 shifts down to 1 in seven, and the eighth gives
      // 0xEDB88320.
      for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (const char b : bytes) c = table[(c ^ static_cast<unsigned char>(b)) & 0xFF] ^ (c >> 8);
  // With no bytes the two inversions cancel, so the result is 0.
  return c ^ 0xFFFFFFFFu;
}

std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
  return crc32(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace denoise_core::archive
