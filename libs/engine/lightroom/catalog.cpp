#include "engine/lightroom/catalog.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cerrno>
#include <cmath>
#include <functional>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>
#include <algorithm>

#include "base/folder_walk.hpp"
#include "base/huge_pages.hpp"
#include "base/parallel.hpp"
#include "base/utf8.hpp"
#include "catalog/path_text.hpp"
#include "catalog/safe_file.hpp"
#include "json/write.hpp"
#include "meta/xmp.hpp"

namespace engine::lightroom_catalog {

namespace {

using lightroom_sqlite::Bytes;
using lightroom_sqlite::View;
using std::unexpected;

constexpr std::string_view kXmpSkipped = "XMP skipped: ";

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// quoted: an error text in double quotes, its quotes and backslashes
// escaped.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// Inflated: what became of one row's XMP packet.
struct Inflated {
  bool skipped = false;  // past the read's budget, not inflated
  bool pending = false;  // left for the one-at-a-time pass
  std::expected<std::string, std::string> text = std::string();
};

std::vector<Inflated> inflate_packets(const lightroom_sqlite::Database& db, const lightroom_sqlite::Rows& records,
                                     std::size_t column, std::uint64_t limit, XmpText keep);

bool is_sentinel(const json::Value& v) {
  auto n = v.number();
  return n && *n == kSentinel;
}

// read_in_pieces: the first `size` bytes of the file read in pieces on
// all cores, each piece faulting in its own fresh memory; gives how many
// leading bytes were read (fewer when a piece came up short: the rest is
// read in order after them).
std::size_t read_in_pieces(int fd, std::uint8_t* to, std::size_t size, const std::atomic<bool>* cancel) {
  constexpr std::size_t kPiece = 8u << 20;
  if (size < 4 * kPiece) return 0;
  const std::size_t pieces = (size + kPiece - 1) / kPiece;
  std::vector<std::uint8_t> whole(pieces, 0);
  base::parallel_for(pieces, 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t k = b; k < e; ++k) {
      const std::size_t begin = k * kPiece, end = std::min(size, begin + kPiece);
      std::size_t at = begin;
      while (at < end && !(cancel && cancel->load())) {
        const ssize_t n = ::pread(fd, to + at, end - at, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
      whole[k] = at == end;
    }
  });
  std::size_t got = 0;
  for (std::size_t k = 0; k < pieces && whole[k]; ++k) got = std::min(size, (k + 1) * kPiece);
  return got;
}

}  // namespace

namespace {

// open_regular: the file opened for reading and its size, once it is known
// to be a regular file (`limited`: within the import's limit).
std::expected<std::pair<int, std::uint64_t>, std::string> open_regular(const std::string& path, bool limited = true) {
  // O_RDONLY without locks: the catalog is only ever read. O_NONBLOCK so
  // that opening a FIFO or a device returns at once; what was opened is
  // then judged by the open descriptor itself, so a link cannot be swapped
  // in between.
  // It is opened as every file the user names is (catalog/safe_file.hpp):
  // never through another user's link in a folder others can write.
  auto opened = catalog::safe_file::open_read(catalog::native_path(path));
  if (!opened) return unexpected(path + ": " + opened.error().message());
  const struct stat st = opened->status();
  if (!S_ISREG(st.st_mode)) return unexpected(path + ": " + base::folder_walk::not_regular(st.st_mode).value_or("not a regular file"));
  const int fd = opened->release();
  if (limited && static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes) {
    ::close(fd);
    return unexpected("catalog or WAL exceeds 1 GiB import limit");
  }
  return std::pair{fd, static_cast<std::uint64_t>(st.st_size)};
}

}  // namespace

std::expected<lightroom_sqlite::Image, std::string> head_bytes(const std::string& path, std::size_t n) {
  auto opened = open_regular(path);
  if (!opened) return unexpected(opened.error());
  const auto [fd, size] = *opened;
  lightroom_sqlite::Image out(static_cast<std::size_t>(std::min<std::uint64_t>(n, size)));
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t r = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      const std::string err = std::strerror(errno);
      ::close(fd);
      return unexpected(err);
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

std::expected<lightroom_sqlite::Image, std::string> bytes(const std::string& path, const std::atomic<bool>* cancel) {
  auto opened = open_regular(path);
  if (!opened) return unexpected(opened.error());
  const auto [fd, size] = *opened;
  auto stopped = [&] { return cancel && cancel->load(); };
  // One byte more than the file's size, to see it grow without a second
  // allocation of the whole catalog. Large pages where they pay here: a
  // catalog is hundreds of MB, read once, and faulting it in 4 KB at a
  // time costs more than the read.
  lightroom_sqlite::Image out;
  out.reserve(static_cast<std::size_t>(size) + 1);
  base::huge_pages::advise(out.data(), out.capacity());
  out.resize(static_cast<std::size_t>(size) + 1);
  std::size_t got = read_in_pieces(fd, out.data(), static_cast<std::size_t>(size), cancel);
  if (::lseek(fd, static_cast<off_t>(got), SEEK_SET) != static_cast<off_t>(got)) got = 0;
  // The rest in pieces of 1 MiB, the cancel flag seen between them.
  constexpr std::size_t kStep = 1u << 20;
  while (true) {
    if (stopped()) {
      ::close(fd);
      return unexpected("Lightroom import cancelled");
    }
    if (got == out.size()) {
      if (out.size() > kMaxFileBytes) break;
      out.resize(std::min<std::size_t>(out.size() + (1 << 16), kMaxFileBytes + 1));
    }
    const ssize_t n = ::read(fd, out.data() + got, std::min(kStep, out.size() - got));
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::string err = std::strerror(errno);
      ::close(fd);
      return unexpected(err);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got > kMaxFileBytes) return unexpected("catalog grew beyond import limit");
  out.resize(got);
  return out;
}

std::pair<std::uint32_t, std::uint32_t> wal_checksum(const std::uint8_t* data, std::size_t length, bool big_endian,
                                                     std::uint32_t s0, std::uint32_t s1) {
  length -= length % 8;
  for (std::size_t i = 0; i < length; i += 8) {
    std::uint32_t x0, x1;
    if (big_endian) {
      x0 = be32(data + i);
      x1 = be32(data + i + 4);
    } else {
      std::memcpy(&x0, data + i, 4);
      std::memcpy(&x1, data + i + 4, 4);
    }
    s0 += x0 + s1;
    s1 += x1 + s0;
  }
  return {s0, s1};
}

bool wal_header_valid(View log) {
  if (log.size() < 32) return false;
  const std::uint32_t magic = be32(log.data()), page = be32(log.data() + 8);
  if ((magic != 0x377F0682 && magic != 0x377F0683) || be32(log.data() + 4) != 3007000) return false;
  if (page < 512 || page > 65536 || (page & (page - 1)) != 0) return false;
  auto [h0, h1] = wal_checksum(log.data(), 24, magic == 0x377F0683, 0, 0);
  return h0 == be32(log.data() + 24) && h1 == be32(log.data() + 28);
}

std::optional<std::string> wal_header_refusal(View image, View log) {
  if (!wal_header_valid(log)) return std::nullopt;
  if (image.size() < 18) return "truncated SQLite header";
  const std::uint32_t raw = (std::uint32_t{image[16]} << 8) | image[17];
  const std::uint32_t page = raw == 1 ? 65536 : raw;
  if (page < 512 || (page & (page - 1)) != 0 || page != be32(log.data() + 8)) return "WAL page size mismatch";
  return std::nullopt;
}

namespace {

// WalChain: the walk of a log's frames along its checksum chain, from its
// (valid) header on, a frame at a time.
struct WalChain {
  bool big = false;
  std::uint32_t page = 0, salt1 = 0, salt2 = 0, s0 = 0, s1 = 0;
  explicit WalChain(View header)
      : big(be32(header.data()) == 0x377F0683),
        page(be32(header.data() + 8)),
        salt1(be32(header.data() + 16)),
        salt2(be32(header.data() + 20)) {
    std::tie(s0, s1) = wal_checksum(header.data(), 24, big, 0, 0);
  }
  std::size_t frame() const { return std::size_t{page} + 24; }
  // next: whether the frame at `at` carries the chain on (then `commit`
  // tells whether it ends a transaction); false ends the walk.
  bool next(const std::uint8_t* at, bool& commit) {
    if (be32(at) == 0) return false;
    if (be32(at + 8) != salt1 || be32(at + 12) != salt2) return false;
    std::tie(s0, s1) = wal_checksum(at, 8, big, s0, s1);
    std::tie(s0, s1) = wal_checksum(at + 24, page, big, s0, s1);
    if (s0 != be32(at + 16) || s1 != be32(at + 20)) return false;
    commit = be32(at + 4) != 0;
    return true;
  }
};

}  // namespace

std::expected<std::size_t, std::string> committed_wal_prefix(View image, View log) {
  if (!wal_header_valid(log)) return 0;
  if (auto refused = wal_header_refusal(image, log)) return unexpected(std::move(*refused));
  WalChain chain(log);
  const std::size_t frames = (log.size() - 32) / chain.frame();
  std::size_t end = 0;
  for (std::size_t f = 0; f < frames; ++f) {
    bool commit = false;
    if (!chain.next(log.data() + 32 + f * chain.frame(), commit)) break;
    if (commit) end = 32 + (f + 1) * chain.frame();
  }
  return end;
}

std::expected<CommittedWal, std::string> committed_wal(const std::string& path, View image, const std::atomic<bool>* cancel) {
  CommittedWal out;
  auto opened = open_regular(path, false);
  if (!opened) {
    if (opened.error() == path + ": " + std::strerror(ENOENT)) return out;
    return unexpected(opened.error());
  }
  struct Held {
    int fd;
    ~Held() { ::close(fd); }
  } held{opened->first};
  const std::uint64_t size = opened->second;
  auto read_at = [&](std::uint8_t* to, std::size_t n, std::uint64_t at) -> std::expected<std::size_t, std::string> {
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = ::pread(held.fd, to + got, n - got, static_cast<off_t>(at + got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return unexpected(std::string(std::strerror(errno)));
      if (r == 0) break;
      got += static_cast<std::size_t>(r);
    }
    return got;
  };
  if (size == 0) return out;
  // The header first: a log SQLite would not read is not read here either,
  // whatever its size.
  std::uint8_t header[32] = {};
  auto got = read_at(header, sizeof header, 0);
  if (!got) return unexpected(got.error());
  const View head(header, *got);
  if (!wal_header_valid(head)) {
    out.ignored = true;
    return out;
  }
  if (auto refused = wal_header_refusal(image, head)) return unexpected(std::move(*refused));
  if (size > kMaxFileBytes) return unexpected("catalog or WAL exceeds 1 GiB import limit");
  // The frames a few MiB at a time, walked as they come: only the chain's
  // frames are held, and the committed ones kept.
  WalChain chain(head);
  const std::size_t frame = chain.frame();
  const std::size_t per_read = std::max<std::size_t>(1, (8u << 20) / frame);
  const std::uint64_t frames = (size - 32) / frame;
  out.bytes.assign(header, header + 32);
  std::size_t end = 0;
  bool walking = true;
  for (std::uint64_t f = 0; walking && f < frames;) {
    if (cancel && cancel->load()) return unexpected("Lightroom import cancelled");
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(per_read, frames - f));
    const std::size_t at = out.bytes.size();
    out.bytes.resize(at + n * frame);
    auto read = read_at(out.bytes.data() + at, n * frame, 32 + f * frame);
    if (!read) return unexpected(read.error());
    const std::size_t whole = *read / frame;
    for (std::size_t k = 0; k < whole; ++k) {
      bool commit = false;
      if (!chain.next(out.bytes.data() + at + k * frame, commit)) {
        walking = false;
        break;
      }
      if (commit) end = at + (k + 1) * frame;
    }
    if (whole < n) walking = false;
    f += n;
  }
  out.bytes.resize(end);
  return out;
}

namespace {

// The rollback journal: a header of its own sector (magic, record count,
// checksum nonce, the database's size in pages before the transaction,
// sector size, page size), then records of a page number, the page's
// original bytes and a checksum; a transaction that spilled pages into the
// database more than once has one such segment per spill, each header at
// the next sector boundary.
constexpr std::uint8_t kJournalMagic[8] = {0xD9, 0xD5, 0x05, 0xF9, 0x20, 0xA1, 0x63, 0xD7};
constexpr std::size_t kJournalHeader = 28;

bool power_of_two_in(std::uint32_t v, std::uint32_t low, std::uint32_t high) {
  return v >= low && v <= high && (v & (v - 1)) == 0;
}

// JournalBytes: where a journal is read from, a header or a record at a
// time: its open file, or its bytes in memory. `read` fills `n` bytes at
// `at`, false when they are not all there.
struct JournalBytes {
  std::uint64_t size = 0;
  std::function<bool(std::uint64_t at, std::uint8_t* to, std::size_t n)> read;

  static JournalBytes of(View bytes) {
    return {bytes.size(), [bytes](std::uint64_t at, std::uint8_t* to, std::size_t n) {
              if (at > bytes.size() || n > bytes.size() - at) return false;
              std::memcpy(to, bytes.data() + at, n);
              return true;
            }};
  }
  static JournalBytes of_file(int fd, std::uint64_t size) {
    return {size, [fd](std::uint64_t at, std::uint8_t* to, std::size_t n) {
              std::size_t got = 0;
              while (got < n) {
                const ssize_t r = ::pread(fd, to + got, n - got, static_cast<off_t>(at + got));
                if (r < 0 && errno == EINTR) continue;
                if (r <= 0) return false;
                got += static_cast<std::size_t>(r);
              }
              return true;
            }};
  }
  bool magic_at(std::uint64_t at, std::uint8_t (&header)[kJournalHeader]) const {
    return at + kJournalHeader <= size && read(at, header, kJournalHeader) &&
           std::memcmp(header, kJournalMagic, 8) == 0;
  }
};

}  // namespace

bool journal_is_hot(View head) { return !head.empty() && head[0] != 0; }

namespace {

// Originals: what a hot journal holds: the database's size in pages before
// the transaction, and the original pages of those within it (a page the
// transaction added needs none), a later record of a page over an earlier.
struct Originals {
  std::uint32_t page = 0, before = 0;
  std::map<std::uint32_t, Bytes> pages;
};

// originals: the records of a hot journal of the database whose first
// bytes are `image` and whose file holds `image_size` bytes, read one at a
// time: the records are taken in order while each is whole and its
// checksum holds, as SQLite rolls them back. A transaction journals each
// page of the database once, so a journal holding more records than the
// database has pages (before the transaction or now) is none of its.
std::expected<Originals, std::string> originals(View image, std::uint64_t image_size, const JournalBytes& journal,
                                                const std::atomic<bool>* cancel) {
  std::uint8_t header[kJournalHeader];
  if (!journal.magic_at(0, header)) return unexpected("invalid rollback journal header");
  const std::uint32_t page = be32(header + 24), sector = be32(header + 20);
  if (!power_of_two_in(page, 512, 65536) || !power_of_two_in(sector, 32, 65536)) {
    return unexpected("invalid rollback journal page or sector size");
  }
  if (image.size() >= 18) {
    const std::uint32_t raw = (std::uint32_t{image[16]} << 8) | image[17];
    if ((raw == 1 ? 65536 : raw) != page) return unexpected("rollback journal page size mismatch");
  }
  const std::uint32_t before = be32(header + 16);
  if (before > lightroom_sqlite::kMaxPages || std::uint64_t{before} * page > kMaxFileBytes) {
    return unexpected("invalid rollback journal database size");
  }
  // A super-journal's name at its end: the transaction spanned several
  // databases, and whether it committed is told by another file.
  std::uint8_t tail[8];
  if (journal.size >= 16 && journal.read(journal.size - 8, tail, 8) && std::memcmp(tail, kJournalMagic, 8) == 0) {
    return unexpected("rollback journal names a super-journal");
  }
  // The page that holds the database's lock bytes marks a super-journal
  // record, never a page.
  const std::uint32_t lock_page = static_cast<std::uint32_t>((1u << 30) / page) + 1;
  const std::size_t record = std::size_t{page} + 8;
  const std::uint64_t most = std::max<std::uint64_t>(before, image_size / page);
  Originals out{page, before, {}};
  Bytes rec(record);
  std::uint64_t at = 0, taken = 0;
  while (journal.magic_at(at, header)) {
    std::uint64_t count = be32(header + 8);
    const std::uint32_t nonce = be32(header + 12);
    std::uint64_t from = at + sector;
    if (from > journal.size) break;
    if (count == 0xFFFFFFFFu) count = (journal.size - from) / record;
    bool whole = true;
    for (std::uint64_t r = 0; r < count; ++r, from += record) {
      if (cancel && r % 256 == 0 && cancel->load()) return unexpected("Lightroom import cancelled");
      if (!journal.read(from, rec.data(), record)) {
        whole = false;
        break;
      }
      const std::uint32_t number = be32(rec.data());
      if (number == 0 || number == lock_page) {
        whole = false;
        break;
      }
      std::uint32_t sum = nonce;
      for (std::int64_t x = std::int64_t{page} - 200; x >= 0; x -= 200) sum += rec[4 + static_cast<std::size_t>(x)];
      if (sum != be32(rec.data() + 4 + page)) {
        whole = false;
        break;
      }
      if (++taken > most) return unexpected("rollback journal holds more pages than its database");
      if (number <= before) out.pages.insert_or_assign(number, Bytes(rec.begin() + 4, rec.begin() + 4 + page));
    }
    if (!whole) break;
    // The next segment's header starts at the next sector boundary.
    const std::uint64_t next = (from + sector - 1) / sector * sector;
    if (next <= at) break;
    at = next;
  }
  return out;
}

// lay_over: the image cut (or grown) to the size it had before the
// transaction, its original pages laid over it.
void lay_over(lightroom_sqlite::Image& image, const Originals& held) {
  const std::size_t size = std::size_t{held.before} * held.page;
  const std::size_t had = image.size();
  image.resize(size);
  if (size > had) std::memset(image.data() + had, 0, size - had);
  for (const auto& [number, bytes] : held.pages) std::memcpy(image.data() + std::size_t{number - 1} * held.page, bytes.data(), held.page);
}

}  // namespace

std::expected<void, std::string> roll_back(lightroom_sqlite::Image& image, View journal) {
  if (!journal_is_hot(journal)) return {};
  auto held = originals(View(image.data(), image.size()), image.size(), JournalBytes::of(journal), nullptr);
  if (!held) return unexpected(held.error());
  lay_over(image, *held);
  return {};
}

namespace {

// HotJournal: the hot "-journal" beside a catalog, open for reading.
struct HotJournal {
  int fd = -1;
  std::uint64_t size = 0;
  HotJournal(int f, std::uint64_t s) : fd(f), size(s) {}
  HotJournal(HotJournal&& o) noexcept : fd(std::exchange(o.fd, -1)), size(o.size) {}
  HotJournal& operator=(HotJournal&&) = delete;
  ~HotJournal() {
    if (fd >= 0) ::close(fd);
  }
};

// hot_journal: the hot "-journal" beside the catalog at `path` (none when
// there is none, or it holds no transaction); it is read a header and a
// record at a time, never whole.
std::expected<std::optional<HotJournal>, std::string> hot_journal(const std::string& path) {
  const std::string journal = path + "-journal";
  struct stat st {};
  if (::stat(journal.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return unexpected(std::string(kUnfinishedTransaction));
  }
  auto opened = open_regular(journal);
  if (!opened) return unexpected(std::string(kUnfinishedTransaction));
  HotJournal held(opened->first, opened->second);
  // Its first byte tells whether it holds a transaction.
  std::uint8_t first = 0;
  if (held.size == 0 || !JournalBytes::of_file(held.fd, held.size).read(0, &first, 1) || first == 0) return std::nullopt;
  return std::optional<HotJournal>(std::move(held));
}

// journal_originals: the originals of the hot journal beside the catalog
// at `path` (none without one); kUnfinishedTransaction when it cannot be
// read.
std::expected<std::optional<Originals>, std::string> journal_originals(const std::string& path, View head,
                                                                       std::uint64_t file_size,
                                                                       const std::atomic<bool>* cancel) {
  auto journal = hot_journal(path);
  if (!journal) return unexpected(journal.error());
  if (!*journal) return std::nullopt;
  auto held = originals(head, file_size, JournalBytes::of_file((*journal)->fd, (*journal)->size), cancel);
  if (!held) {
    if (held.error() == "Lightroom import cancelled") return unexpected(held.error());
    return unexpected(std::string(kUnfinishedTransaction));
  }
  return std::optional<Originals>(std::move(*held));
}

}  // namespace

std::expected<bool, std::string> rolled_back_catalog(const std::string& path, lightroom_sqlite::Image& image,
                                                     const std::atomic<bool>* cancel) {
  auto held = journal_originals(path, View(image.data(), image.size()), image.size(), cancel);
  if (!held) return unexpected(held.error());
  if (!*held) return false;
  lay_over(image, **held);
  return true;
}

std::expected<std::optional<RolledBack>, std::string> rolled_back_pages(const std::string& path, View head,
                                                                        std::uint64_t file_size,
                                                                        const std::atomic<bool>* cancel) {
  auto held = journal_originals(path, head, file_size, cancel);
  if (!held) return unexpected(held.error());
  if (!*held) return std::nullopt;
  return RolledBack{std::uint64_t{(*held)->before} * (*held)->page, std::move((*held)->pages)};
}

std::expected<std::pair<int, std::uint64_t>, std::string> open_file(const std::string& path) { return open_regular(path); }

std::expected<lightroom_sqlite::Database, std::string> open_catalog(const std::string& path) {
  auto image = bytes(path);
  if (!image) return unexpected(image.error());
  if (auto r = rolled_back_catalog(path, *image); !r) return unexpected(r.error());
  auto log = committed_wal(path + "-wal", View(image->data(), image->size()));
  if (!log) return unexpected(log.error());
  return lightroom_sqlite::Database::open_with_wal(std::move(*image), log->bytes);
}

namespace {

// ElementCount: the tags that open elements in inflated XMP text, counted
// as it grows ("<" before anything but "/", "?" and "!"): a packet past
// the XMP reader's own limit would be refused by it, so its inflation stops
// there.
struct ElementCount {
  std::uint64_t count = 0;
  bool open = false;  // the text seen so far ends in "<"
  static bool opens(char after) { return after != '/' && after != '?' && after != '!'; }
  void add(const char* p, std::size_t n) {
    if (n == 0) return;
    if (open) count += opens(p[0]);
    std::size_t i = 0;
    std::uint64_t c = 0;
#if defined(__SSE2__)
    // Sixteen bytes and the sixteen after each at a time, counted in byte
    // lanes that are summed before they can overflow.
    const __m128i lt = _mm_set1_epi8('<'), slash = _mm_set1_epi8('/'), query = _mm_set1_epi8('?'),
                  bang = _mm_set1_epi8('!'), zero = _mm_setzero_si128();
    __m128i lanes = zero, sums = zero;
    int in_lanes = 0;
    for (; i + 17 <= n; i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1));
      const __m128i closes =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(next, slash), _mm_cmpeq_epi8(next, query)), _mm_cmpeq_epi8(next, bang));
      lanes = _mm_sub_epi8(lanes, _mm_andnot_si128(closes, _mm_cmpeq_epi8(v, lt)));
      if (++in_lanes == 255) {
        sums = _mm_add_epi64(sums, _mm_sad_epu8(lanes, zero));
        lanes = zero;
        in_lanes = 0;
      }
    }
    sums = _mm_add_epi64(sums, _mm_sad_epu8(lanes, zero));
    c += static_cast<std::uint64_t>(_mm_cvtsi128_si64(sums)) +
         static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
#endif
    for (; i + 1 < n; ++i) c += p[i] == '<' && opens(p[i + 1]);
    count += c;
    open = p[n - 1] == '<';
  }
};

// inflate_xmp: decode_xmp, with the bytes it inflated (its work) added to
// `work`. The output is capped one byte past the announced length, so a
// stream that says little and inflates to much costs no more than it says;
// it is inflated a piece at a time, and stops once the text holds more
// elements than the XMP reader takes. Only checked (XmpText::CheckOnly),
// the text is let go once checked (the answer is then empty).
// The packet comes in pieces (a blob's bytes page by page), inflated as
// they follow one another. With `scratch`, the text is inflated into its
// memory, which is given back to it unless the text is the answer.
std::expected<std::string, std::string> inflate_xmp(std::span<const View> pieces, std::uint64_t& work, XmpText keep,
                                                    std::string* scratch = nullptr) {
  std::uint64_t size = 0;
  for (const View& piece : pieces) size += piece.size();
  // Its first bytes (the text's length and the zlib header), wherever the
  // pieces cut them.
  std::uint8_t lead[6] = {};
  std::size_t leading = 0;
  for (std::size_t k = 0; k < pieces.size() && leading < 6; ++k) {
    for (std::size_t i = 0; i < pieces[k].size() && leading < 6; ++i) lead[leading++] = pieces[k][i];
  }
  if (size < 4) return unexpected("truncated XMP header");
  const std::uint32_t length = be32(lead);
  if (length > kMaxXmpBytes) return unexpected("XMP packet exceeds 16 MiB");
  const std::uint64_t stored = size - 4;
  if (length > std::max<std::uint64_t>(kXmpAnyRatio, kMaxXmpRatio * stored)) {
    return unexpected(std::string(kXmpSkipped) + std::to_string(length) + " bytes packed into " + std::to_string(stored) +
                      ", more than " + std::to_string(kMaxXmpRatio) + " to 1");
  }
  const std::size_t cap = std::size_t{length} + 1;
  constexpr std::size_t kPiece = 256u << 10;  // inflated at a time
  // The zlib wrapper (RFC 1950) is read here and its deflate stream
  // inflated raw, so that the Adler-32 check of the text is made only for
  // a packet that ends (one refused at the element limit never needs it).
  const unsigned cmf = stored >= 2 ? lead[4] : 0, flg = stored >= 2 ? lead[5] : 0;
  if (stored < 2 || (cmf & 0x0F) != 8 || (cmf >> 4) > 7 || ((cmf << 8) | flg) % 31 != 0 || (flg & 0x20) != 0) {
    return unexpected("invalid compressed XMP");
  }
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return unexpected("invalid compressed XMP");
  // The deflate stream from the packet's seventh byte, a piece at a time.
  std::size_t next = 0;
  std::uint64_t skip = 6;
  while (next < pieces.size() && skip >= pieces[next].size()) skip -= pieces[next++].size();
  auto feed = [&] {
    while (z.avail_in == 0 && next < pieces.size()) {
      const View piece = pieces[next++].subspan(static_cast<std::size_t>(skip));
      skip = 0;
      z.next_in = const_cast<Bytef*>(piece.data());
      z.avail_in = static_cast<uInt>(piece.size());
    }
  };
  auto exhausted = [&] { return z.avail_in == 0 && next == pieces.size(); };
  std::size_t made = 0;  // bytes inflated
  ElementCount elements;
  bool too_many = false;
  int rc = Z_OK;
  // fill: up to `room` bytes inflated into `to`; how many.
  auto fill = [&](char* to, std::size_t room) {
    std::size_t filled = 0;
    while (rc == Z_OK && made < cap && filled < room && !too_many) {
      const std::size_t ask = std::min({room - filled, cap - made, kPiece});
      z.next_out = reinterpret_cast<Bytef*>(to + filled);
      z.avail_out = static_cast<uInt>(ask);
      // The piece of text is inflated whole, across as many pieces of the
      // packet as it takes: where the text is counted and the inflation
      // may stop does not depend on where the pages cut the packet.
      do {
        feed();
        rc = inflate(&z, Z_NO_FLUSH);
      } while (rc == Z_OK && z.avail_out > 0 && !exhausted());
      const std::size_t got = ask - z.avail_out;
      if (rc == Z_OK && exhausted() && got == 0) rc = Z_DATA_ERROR;  // ends before its end marker
      if (rc == Z_BUF_ERROR) rc = Z_DATA_ERROR;
      elements.add(to + filled, got);
      filled += got;
      made += got;
      too_many = elements.count > meta::xmp::MAX_ELEMENTS;
    }
    return filled;
  };
  // The text is inflated in place into memory the size of the announced
  // text, which is only touched as it is written.
  std::string out = scratch ? std::move(*scratch) : std::string();
  out.clear();
  out.resize_and_overwrite(cap, [&](char* to, std::size_t) { return fill(to, cap); });
  work += made;
  // The stream's Adler-32, after its end.
  std::uint8_t trailer[4] = {};
  std::uint64_t after = 0;  // the bytes after the stream's end
  auto take = [&](View rest) {
    for (std::size_t i = 0; i < rest.size() && after + i < 4; ++i) trailer[after + i] = rest[i];
    after += rest.size();
  };
  if (z.avail_in > 0) take(View(z.next_in, z.avail_in));
  for (std::size_t k = next; k < pieces.size(); ++k) take(pieces[k].subspan(k == next ? static_cast<std::size_t>(skip) : 0));
  inflateEnd(&z);
  // A text that is not the answer leaves its memory to the next packet.
  auto give_back = [&] {
    if (scratch) *scratch = std::move(out);
  };
  auto fail = [&](std::string error) {
    give_back();
    return unexpected(std::move(error));
  };
  if (too_many) return fail("XMP packet holds more than " + std::to_string(meta::xmp::MAX_ELEMENTS) + " elements");
  if (rc != Z_STREAM_END || made > length || after < 4) return fail("invalid compressed XMP");
  if (adler32_z(adler32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(out.data()), out.size()) != be32(trailer)) {
    return fail("invalid compressed XMP");
  }
  if (made != length) return fail("XMP packet length mismatch");
  if (const std::size_t at = base::utf8_valid_up_to(out); at != out.size()) {
    return fail("invalid UTF-8 at byte " + std::to_string(at));
  }
  if (keep == XmpText::CheckOnly) {
    give_back();
    return std::string();
  }
  return out;
}

}  // namespace

std::uint64_t xmp_budget(std::uint64_t catalog_bytes) {
  return std::clamp<std::uint64_t>(catalog_bytes * kXmpBudgetRatio, kMinXmpBudget, kMaxXmpTotal);
}

std::expected<std::string, std::string> decode_xmp(View packet, XmpText keep) {
  std::uint64_t work = 0;
  return inflate_xmp(std::span(&packet, 1), work, keep);
}

namespace {

std::vector<Inflated> inflate_packets(const lightroom_sqlite::Database& db, const lightroom_sqlite::Rows& records,
                                     std::size_t column, std::uint64_t limit, XmpText keep) {
  // Packets announcing more than this are inflated a few at a time, so
  // that the ones side by side hold little at once.
  constexpr std::uint32_t kSideBySide = 1u << 20;
  constexpr std::size_t kLargeAtOnce = 4;
  std::vector<Inflated> out(records.size());
  // A row's packet: a blob, or one left on its overflow pages (inflated
  // from them page by page, and those pages let go of after).
  struct Packet {
    View bytes;
    const lightroom_sqlite::Spill* spill = nullptr;
  };
  auto packet = [&](std::size_t row) -> std::optional<Packet> {
    if (column >= records.columns()) return std::nullopt;
    const lightroom_sqlite::Value& v = records[row][column];
    if (auto b = v.blob()) return Packet{*b};
    if (auto i = v.spill()) return Packet{{}, &records.spill(*i)};
    return std::nullopt;
  };
  auto pieces_of = [&](const Packet& p) -> std::expected<std::vector<View>, std::string> {
    if (!p.spill) return std::vector<View>{p.bytes};
    return db.pieces(*p.spill);
  };
  // let_go: the pages of these rows' packets let go of, at once.
  std::vector<std::uint32_t> done_pages;
  auto let_go = [&](std::span<const std::size_t> rows) {
    done_pages.clear();
    for (const std::size_t row : rows) {
      const auto p = packet(row);
      if (p && p->spill) done_pages.insert(done_pages.end(), p->spill->pages.begin(), p->spill->pages.end());
    }
    db.forget(done_pages);
  };
  auto inflate = [&](const Packet& p, std::uint64_t& work,
                     std::string* scratch = nullptr) -> std::expected<std::string, std::string> {
    auto pieces = pieces_of(p);
    if (!pieces) return unexpected(pieces.error());
    return inflate_xmp(*pieces, work, keep, scratch);
  };
  // The memory the large packets side by side are inflated into, taken on
  // from packet to packet (a text that is not kept leaves it to the next):
  // what the allocator keeps of them is then at most these, whichever
  // threads inflate them.
  std::vector<std::string> buffers(kLargeAtOnce);
  // The most a packet can cost: one byte past what it announces.
  auto announced = [&](const Packet& p) -> std::uint64_t {
    if (!p.spill) return p.bytes.size() >= 4 ? be32(p.bytes.data()) : 0;
    if (p.spill->size < 4) return 0;
    if (p.spill->head.size() >= 4) return be32(p.spill->head.data());
    std::uint8_t lead[4] = {};
    std::size_t got = 0;
    if (auto pieces = pieces_of(p)) {
      for (const View& piece : *pieces) {
        for (std::size_t i = 0; i < piece.size() && got < 4; ++i) lead[got++] = piece[i];
      }
    }
    if (p.spill) db.forget(p.spill->pages);
    return got == 4 ? be32(lead) : 0;
  };
  auto cost = [&](const Packet& p) -> std::uint64_t { return announced(p) <= kMaxXmpBytes ? announced(p) + 1 : 0; };
  std::uint64_t total = 0;  // bytes inflated, by packets that failed too
  std::vector<std::size_t> run;
  std::size_t row = 0;
  while (row < records.size()) {
    // A run: the rows from here whose costs together fit.
    run.clear();
    std::uint64_t ahead = 0;
    for (; row < records.size(); ++row) {
      const std::optional<Packet> p = packet(row);
      if (!p) continue;
      const std::uint64_t c = cost(*p);
      if (total + ahead + c > limit) {
        if (!run.empty()) break;
        out[row].skipped = true;  // over the limit with every earlier packet counted
        continue;
      }
      ahead += c;
      run.push_back(row);
    }
    std::vector<std::uint64_t> work(run.size(), 0);
    std::vector<std::size_t> large;
    // Small packets are handed out sixteen at a time; a run that holds
    // larger ones one at a time, so that each core takes one.
    std::size_t grain = 16;
    for (std::size_t k = 0; k < run.size(); ++k) {
      const std::uint64_t a = announced(*packet(run[k]));
      out[run[k]].pending = a > kSideBySide && a <= kMaxXmpBytes;
      if (out[run[k]].pending) large.push_back(k);
      if (a > kXmpAnyRatio) grain = 1;
    }
    base::parallel_for(run.size(), grain, [&](std::size_t b, std::size_t e) {
      for (std::size_t k = b; k < e; ++k) {
        Inflated& done = out[run[k]];
        if (!done.pending) done.text = inflate(*packet(run[k]), work[k]);
      }
    });
    std::vector<std::size_t> small;
    for (const std::size_t r : run) {
      if (!out[r].pending) small.push_back(r);
    }
    let_go(small);
    for (std::size_t from = 0; from < large.size(); from += kLargeAtOnce) {
      const std::size_t n = std::min(kLargeAtOnce, large.size() - from);
      base::parallel_for(n, 1, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) {
          const std::size_t k = large[from + i];
          out[run[k]].text = inflate(*packet(run[k]), work[k], &buffers[i]);
        }
      });
      std::vector<std::size_t> rows;
      for (std::size_t i = 0; i < n; ++i) rows.push_back(run[large[from + i]]);
      let_go(rows);
    }
    for (std::size_t k = 0; k < run.size(); ++k) total += work[k];
  }
  return out;
}

}  // namespace

std::string text(const json::Value& row, std::string_view key) {
  const json::Value* v = row.is_object() ? row.find(key) : nullptr;
  return v && v->is_string() ? v->as_string() : std::string();
}

std::expected<std::string, std::string> xmp(const json::Value* value) {
  if (!value) return std::string();
  if (value->is_string()) return value->as_string();
  if (!value->is_array() || value->as_array().empty()) return std::string();
  Bytes packet;
  for (const auto& e : value->as_array()) {
    if (auto n = e.unsigned_integer(); n && *n < 256) packet.push_back(static_cast<std::uint8_t>(*n));
  }
  return decode_xmp(packet);
}

std::size_t strip_lua_sentinels(preset_import::Lua& value) {
  if (const double* n = value.if_num(); n && *n == kSentinel) {
    value.v = std::monostate{};
    return 1;
  }
  auto* t = value.if_table();
  if (!t) return 0;
  std::size_t count = 0;
  for (auto& a : t->array) count += strip_lua_sentinels(a);
  for (auto& f : t->fields) count += strip_lua_sentinels(f.value);
  std::erase_if(t->fields, [](const preset_import::LuaField& f) { return f.value.is_nil(); });
  return count;
}

void strip_xmp_sentinels(json::Value& value) {
  if (value.is_array()) {
    auto& a = value.as_array();
    if (std::any_of(a.begin(), a.end(), is_sentinel)) {
      a.clear();
      return;
    }
    for (auto& e : a) strip_xmp_sentinels(e);
  } else if (value.is_object()) {
    auto& o = value.as_object();
    std::vector<std::string> gone;
    for (auto& m : o) {
      if (is_sentinel(m.value)) {
        gone.push_back(m.key);
      } else {
        strip_xmp_sentinels(m.value);
      }
    }
    for (const auto& k : gone) o.erase(k);
  }
}

std::expected<std::vector<json::Value>, std::string> Reader::rows(std::string_view name, bool required, bool with_xmp,
                                                                  std::vector<std::string>* warnings,
                                                                  std::uint64_t xmp_limit,
                                                                  std::vector<std::uint32_t>* used,
                                                                  std::vector<XmpSkip>* skipped, XmpText keep,
                                                                  std::vector<OddText>* odd, Columns only) const {
  const lightroom_sqlite::LiveTable* t = db_.table(name);
  if (!t) {
    if (required) return unexpected("unsupported Lightroom catalog: missing " + std::string(name));
    return std::vector<json::Value>{};
  }
  // The XMP packets are left on their pages, and inflated from them.
  auto records = db_.read_table(t->root, t->columns.size(), used,
                                with_xmp ? lightroom_sqlite::Blobs::Spilled : lightroom_sqlite::Blobs::Gathered);
  if (!records) return unexpected(std::string(name) + ": " + lightroom_catalog::quoted(records.error()));
  std::vector<json::Value> out;
  const std::size_t columns = t->columns.size();
  std::optional<std::size_t> image_col, xmp_col;
  for (std::size_t i = 0; i < columns; ++i) {
    if (t->columns[i] == "image") image_col = i;
    if (t->columns[i] == "xmp") xmp_col = i;
  }
  // The columns in the order of their names: each row's object is made in
  // key order, its members moved into it once.
  // With `only`, just those columns.
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < columns; ++i) {
    if (only.empty() || std::find(only.begin(), only.end(), t->columns[i]) != only.end()) order.push_back(i);
  }
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return t->columns[a] < t->columns[b]; });
  // The packets, inflated on all cores ahead of the rows, in runs whose
  // announced sizes fit what is left of `xmp_limit`: a packet of a run is
  // then within the limit whatever the others give, as the rows one by one
  // would find.
  std::vector<Inflated> inflated;
  if (with_xmp && xmp_col) inflated = inflate_packets(db_, *records, *xmp_col, xmp_limit, keep);
  // Rows are made side by side; a row's warning (about its packet) waits
  // for the rows before it.
  out.resize(records->size());
  std::vector<std::string> row_warnings(warnings && with_xmp && xmp_col ? records->size() : 0);
  // Of each row whose packet was warned about: its image id, for the
  // caller to name the image.
  std::vector<std::optional<std::int64_t>> row_skipped(skipped ? row_warnings.size() : 0);
  // Text that is not UTF-8 or holds a NUL (rare: gathered under a lock, sorted after).
  std::mutex foreign_lock;
  std::vector<std::pair<std::size_t, OddText>> foreign;
  base::parallel_for(records->size(), 256, [&](std::size_t first, std::size_t last) {
    std::vector<json::Member> members;
    members.reserve(order.size());
    for (std::size_t row = first; row < last; ++row) {
      const lightroom_sqlite::Record record = (*records)[row];
      members.clear();
      for (const std::size_t i : order) {
        const lightroom_sqlite::Value& v = record[i];
        const std::string& key = t->columns[i];
        switch (v.type()) {
          case lightroom_sqlite::Value::Type::Null: members.push_back({key, nullptr}); break;
          case lightroom_sqlite::Value::Type::Integer: members.push_back({key, *v.integer()}); break;
          case lightroom_sqlite::Value::Type::Real: members.push_back({key, *v.real()}); break;
          case lightroom_sqlite::Value::Type::Text: {
            const std::string_view t = *v.text();
            const bool nul = t.find('\0') != std::string_view::npos;
            if (v.utf8()) {
              members.push_back({key, std::string(t)});
              if (odd && nul) {
                std::lock_guard hold(foreign_lock);
                foreign.emplace_back(i, OddText{row, key, std::string(t), true, true});
              }
              break;
            }
            members.push_back({key, base::utf8_replacing_invalid(t)});
            if (odd) {
              std::lock_guard hold(foreign_lock);
              foreign.emplace_back(i, OddText{row, key, std::string(t), false, nul});
            }
            break;
          }
          case lightroom_sqlite::Value::Type::Blob: {
            if (!with_xmp || xmp_col != i) break;
            const std::int64_t id = image_col && record[*image_col].integer() ? *record[*image_col].integer() : 0;
            auto image = [&] { return "image " + std::to_string(id) + ": "; };
            // Every packet announces its inflated size; the read as a whole
            // inflates at most `xmp_limit`, so many small bombs cannot add up.
            Inflated& packet = inflated[row];
            if (packet.skipped) {
              if (warnings) {
                row_warnings[row] = image() + std::string(kXmpSkipped) + "the catalog's XMP passes " +
                                    std::to_string(xmp_limit >> 20) + " MiB in all";
                if (skipped) row_skipped[row] = id;
              }
              members.push_back({key, std::string()});
              break;
            }
            auto& text = packet.text;
            if (text) {
              members.push_back({key, std::move(*text)});
            } else if (warnings) {
              row_warnings[row] = image() + text.error();
              if (skipped) row_skipped[row] = id;
            }
            break;
          }
        }
      }
      out[row] = json::Object::take_members(members);
    }
  });
  if (odd) {
    std::sort(foreign.begin(), foreign.end(), [](const auto& a, const auto& b) {
      return std::pair(a.second.row, a.first) < std::pair(b.second.row, b.first);
    });
    for (auto& f : foreign) odd->push_back(std::move(f.second));
  }
  for (std::size_t row = 0; row < row_warnings.size(); ++row) {
    if (row_warnings[row].empty()) continue;
    if (skipped && row_skipped[row]) skipped->push_back({*row_skipped[row], warnings->size()});
    warnings->push_back(std::move(row_warnings[row]));
  }
  return out;
}

std::expected<std::vector<json::Value>, std::string> Reader::table(std::string_view name, bool required) const {
  return rows(name, required, false, nullptr);
}

std::expected<std::vector<json::Value>, std::string> Reader::take_table(std::string_view name, bool required,
                                                                      std::vector<OddText>* odd, Columns only) {
  std::vector<std::uint32_t> used;
  auto r = rows(name, required, false, nullptr, 0, &used, nullptr, XmpText::Keep, odd, only);
  if (r) db_.release(std::move(used));
  return r;
}

std::expected<std::pair<std::vector<json::Value>, std::vector<std::string>>, std::string> Reader::take_xmp_table(
    std::uint64_t limit, std::vector<XmpSkip>* skipped, XmpText keep, std::vector<OddText>* odd, Columns only) {
  std::vector<std::string> warnings;
  std::vector<std::uint32_t> used;
  auto r = rows("Adobe_AdditionalMetadata", false, true, &warnings, limit, &used, skipped, keep, odd, only);
  if (!r) return unexpected(r.error());
  db_.release(std::move(used));
  return std::pair{std::move(*r), std::move(warnings)};
}

std::expected<std::pair<std::vector<json::Value>, std::vector<std::string>>, std::string> Reader::xmp_table(std::uint64_t limit) const {
  std::vector<std::string> warnings;
  auto r = rows("Adobe_AdditionalMetadata", false, true, &warnings, limit);
  if (!r) return unexpected(r.error());
  return std::pair{std::move(*r), std::move(warnings)};
}

}  // namespace engine::lightroom_catalog
