/*
 * Photo files and files the user names pass through one gate here: open_checked opens the path,
 * judges the descriptor it got and hands it over as a File, which owns that descriptor and the
 * size taken at opening. Photo roads turn its refusal into plain text and add a limit chosen from
 * the file's first bytes; named roads keep the refusal's parts and apply the limit of their kind.
 * Whole reads and metadata reads can also reserve room in the memory ledger, which has to happen
 * before the bytes are read. Later reads use the descriptor and never the path again, so they stay
 * on the file that was judged.
 */
#include "engine/files/regular.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <utility>

#include "base/folder_walk.hpp"
#include "catalog/path_text.hpp"
#include "catalog/safe_file.hpp"

namespace engine::regular {
namespace {

std::string system_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// kListingBytesPerByte: what a file's metadata holds at once, for each
// byte read of it: the parts, the file they are put together as, its
// parsed values and their listing.
constexpr std::uint64_t kListingBytesPerByte = 4;

std::mutex g_watch_mutex;
// Guarded by g_watch_mutex, both when it is replaced and while it is called.
std::function<void(const std::string&)> g_watch;

}  // namespace

std::optional<std::string_view> special_kind(mode_t mode) {
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISSOCK(mode)) return "a socket";
  return std::nullopt;
}

std::optional<std::string> not_regular_reason(mode_t mode) { return base::folder_walk::not_regular(mode); }

std::uint64_t photo_limit(std::span<const std::uint8_t> head) {
  auto starts = [&](std::string_view magic) {
    return head.size() >= magic.size() && std::memcmp(head.data(), magic.data(), magic.size()) == 0;
  };
  using namespace std::string_view_literals;
  // The sv suffix keeps the NUL bytes inside these literals. As plain C strings "MM\x00\x2b" would
  // shrink to "MM" and "8BPS\x00\x02" to "8BPS", giving ordinary big-endian TIFF and PSD files the
  // larger limit too.
  if (starts("II\x2b\x00"sv) || starts("MM\x00\x2b"sv) || starts("8BPS\x00\x02"sv)) return kMaxLargePhotoBytes;
  return kMaxPhotoBytes;
}

// The source is left with -1, so exactly one of the two objects closes the descriptor.
File::File(File&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep its stale number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
    path_ = std::move(other.path_);
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::vector<std::uint8_t>, std::string> File::read_at(std::uint64_t offset, std::uint64_t n) const {
  // Clamping `end` to at least `offset` keeps the subtraction below from wrapping. With a size of
  // 100, offset 90 and n 20 give 10 bytes, and offset 120 gives an empty result rather than an
  // error.
  const std::uint64_t end = offset < size_ ? size_ : offset;
  const std::uint64_t want = std::min(n, end - offset);
  std::vector<std::uint8_t> bytes;
  try {
    bytes.resize(static_cast<std::size_t>(want));
  } catch (const std::bad_alloc&) {
    return std::unexpected(path_ + ": not enough memory to read " + std::to_string(want) + " bytes");
  }
  std::size_t have = 0;
  while (have < bytes.size()) {
    // pread may return less than was asked, hence the loop. It leaves the descriptor's own
    // position alone, so reads at different offsets don't disturb each other.
    const ssize_t got = ::pread(fd_, bytes.data() + have, bytes.size() - have, static_cast<off_t>(offset + have));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(path_ + ": " + system_text(errno));
    }
    if (got == 0) break;  // the file became shorter
    have += static_cast<std::size_t>(got);
  }
  // Drops the zero-filled tail when the file ended early; callers must take the length from the
  // result, not from what they asked for.
  bytes.resize(have);
  return bytes;
}

std::expected<std::vector<std::uint8_t>, std::string> File::read_all() const { return read_at(0, size_); }

std::expected<File, std::string> open_file(const std::string& path) {
  // A photo in a folder others can write may have been replaced by another
  // user's link to a file of the owner's since it was imported: it is read
  // as a file beside it is (a special file is refused by its kind without
  // being opened: opening some devices already does something).
  return open_beside(path);
}

std::expected<File, NamedRefusal> open_checked(const std::string& path) {
  auto opened = catalog::safe_file::open_read(catalog::native_path(path));
  if (!opened) {
    // Another user's link gets error 0, which marks it as this program's refusal and not the
    // system's; refused_name depends on that difference.
    const int code = catalog::safe_file::refused_link(opened.error()) ? 0 : opened.error().code();
    return std::unexpected(NamedRefusal{path, opened.error().message(), code});
  }
  const struct stat st = opened->status();
  File file;
  // Ownership passes to `file` before the checks, so each refusal below closes the descriptor
  // through the destructor.
  file.fd_ = opened->release();
  file.path_ = path;
  if (!S_ISREG(st.st_mode)) {
    // A folder can be opened for reading, so the system reports no error by itself; EISDIR is
    // supplied here to make it count as a system refusal.
    if (S_ISDIR(st.st_mode)) return std::unexpected(NamedRefusal{path, system_text(EISDIR), EISDIR});
    return std::unexpected(NamedRefusal{path, not_regular_reason(st.st_mode).value_or("not a regular file")});
  }
  // Non-blocking mode matters only for the opening; once the file is known to be regular, later
  // readers of the descriptor get ordinary blocking behaviour.
  if (const int flags = ::fcntl(file.fd_, F_GETFL); flags >= 0) ::fcntl(file.fd_, F_SETFL, flags & ~O_NONBLOCK);
  file.size_ = static_cast<std::uint64_t>(st.st_size);
  return file;
}

std::expected<File, std::string> open_beside(const std::string& path) {
  auto file = open_checked(path);
  if (!file) return std::unexpected(file.error().message());
  return std::move(*file);
}

void watch_named_opens(std::function<void(const std::string& path)> watch) {
  std::lock_guard lock(g_watch_mutex);
  g_watch = std::move(watch);
}

std::expected<File, NamedRefusal> open_named(const std::string& path, const NamedKind& kind) {
  {
    std::lock_guard lock(g_watch_mutex);
    // Called before the open, so names that are then refused are reported too. The mutex is held
    // during the call: the watcher must not call open_named or watch_named_opens itself, or it
    // would lock the same mutex twice.
    if (g_watch) g_watch(path);
  }
  auto file = open_checked(path);
  if (!file) return file;
  // Judged from the size taken at opening, before any content is read; a file of exactly max_bytes
  // is accepted.
  if (file->size() > kind.max_bytes) {
    NamedRefusal refused{path, kind.too_large ? kind.too_large(file->size()) : "too large", 0, true};
    return std::unexpected(std::move(refused));
  }
  return file;
}

std::optional<NamedRefusal> refused_name(const std::string& path) {
  auto file = open_checked(path);
  // The system's own refusals (a missing name, no permission, a folder) are
  // the road's to tell, as for any file it reads.
  if (file || file.error().error != 0) return std::nullopt;
  return std::move(file.error());
}

std::expected<std::vector<std::uint8_t>, NamedRefusal> read_named_bytes(const std::string& path, const NamedKind& kind) {
  auto file = open_named(path, kind);
  if (!file) return std::unexpected(std::move(file.error()));
  auto bytes = file->read_all();
  // read_all's message already starts with "{path}: ", which NamedRefusal::message would add
  // again, so it is cut off: for "a.gpx" the first 7 characters go. The min keeps substr from
  // throwing on a shorter text. Only text comes back from read_all, so the error is given as EIO.
  if (!bytes) return std::unexpected(NamedRefusal{path, bytes.error().substr(std::min(bytes.error().size(), path.size() + 2)), EIO});
  return std::move(*bytes);
}

std::expected<std::string, NamedRefusal> read_named(const std::string& path, const NamedKind& kind) {
  auto bytes = read_named_bytes(path, kind);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return std::string(bytes->begin(), bytes->end());
}

std::optional<std::string> too_large(const File& file) {
  // Files up to the smaller limit pass without a read, since no format has a lower one.
  if (file.size() <= kMaxPhotoBytes) return std::nullopt;
  auto head = file.read_at(0, 16);
  // If the head can't be read, an empty one selects the smaller limit, so the file is refused. A 5
  // GiB BigTIFF passes here, while a 5 GiB JPEG does not.
  const std::uint64_t limit = photo_limit(head ? std::span<const std::uint8_t>(*head) : std::span<const std::uint8_t>{});
  if (file.size() <= limit) return std::nullopt;
  return file.path() + ": too large for a photo file: " + std::to_string(file.size()) + " bytes (at most " +
         std::to_string(limit) + ")";
}

std::expected<File, std::string> open_photo(const std::string& path) {
  auto file = open_file(path);
  if (!file) return file;
  if (auto big = too_large(*file)) return std::unexpected(std::move(*big));
  return file;
}

std::expected<std::vector<std::uint8_t>, std::string> read_photo(const std::string& path) {
  auto file = open_photo(path);
  if (!file) return std::unexpected(std::move(file.error()));
  // Reserves nothing in the memory ledger; read_photo_reserved is the counterpart that does.
  return file->read_all();
}

std::optional<std::string> beyond_budget(std::string_view path, std::uint64_t size) {
  // A size equal to the budget still passes.
  if (size <= base::ledger::budget()) return std::nullopt;
  return std::string(path) + ": " + std::string(kBeyondBudget);
}

std::optional<std::string> beyond_budget(const File& file) { return beyond_budget(file.path(), file.size()); }

std::expected<std::unique_ptr<base::ledger::ReadAhead>, std::string> reserve_read(std::string_view path,
                                                                                   std::uint64_t size) {
  if (auto beyond = beyond_budget(path, size)) return std::unexpected(std::move(*beyond));
  auto ahead = std::make_unique<base::ledger::ReadAhead>(size);
  if (!ahead->ok()) {
    // Asked first, because a cancelled wait also leaves the reservation not ok and would otherwise
    // be reported as a file too large.
    if (base::ledger::cancelled()) return std::unexpected(std::string("cancelled"));
    return std::unexpected(std::string(path) + ": " + std::string(kBeyondBudget));
  }
  return ahead;
}

std::expected<std::unique_ptr<base::ledger::ReadAhead>, std::string> reserve_read(const File& file) {
  return reserve_read(file.path(), file.size());
}

std::expected<PhotoBytes, std::string> read_reserved(const File& file) {
  PhotoBytes out;
  auto hold = reserve_read(file);
  if (!hold) return std::unexpected(std::move(hold.error()));
  // Stored before reading, so the room is held while the buffer fills and is given back if the
  // read fails.
  out.hold = std::move(*hold);
  auto bytes = file.read_all();
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  out.bytes = std::move(*bytes);
  return out;
}

std::expected<PhotoMetadata, std::string> read_metadata(const File& file) {
  PhotoMetadata out;
  std::uint64_t read = 0;
  auto parts = meta::parts::gather(file.size(), [&](std::uint64_t at, std::uint64_t n) -> meta::parts::Read {
    // What is read, and the values the listing makes of it, held before.
    read = base::ledger::sat_add(read, n);
    if (auto room = base::ledger::reserve_or_grow(out.hold, 0, 0, base::ledger::sat_mul(read, kListingBytesPerByte)); !room) {
      if (room.error().cancelled) return std::unexpected(std::string("cancelled"));
      return std::unexpected(file.path() + ": its metadata does not fit the memory budget");
    }
    return file.read_at(at, n);
  });
  if (!parts) return std::unexpected(std::move(parts.error()));
  out.parts = std::move(*parts);
  // The hold leaves together with the parts, so their room stays reserved for as long as the
  // caller keeps the result.
  return out;
}

std::expected<PhotoBytes, std::string> read_photo_reserved(const std::string& path) {
  auto file = open_photo(path);
  if (!file) return std::unexpected(std::move(file.error()));
  return read_reserved(*file);
}

}  // namespace engine::regular
