/*
 * Streams a read catalog as JSON through a compressor into a size-bounded sink, and keeps the
 * results as numbered files in one folder. Each piece of JSON is counted before compression,
 * compressed, then counted again on its way to the sink, so either bound can end the writing
 * early. Storing first lists the folder, then writes a temporary file and compares it with recent
 * archives. If none is equal, the file gets the next free number. Old archives are removed only
 * after the new one has its final name, so a failure before that point costs no existing archive.
 */
#include "engine/lightroom/archive.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>

#include "catalog/safe_file.hpp"
#include "json/json.hpp"
#include "json/write.hpp"

namespace engine::lightroom_archive {

namespace {

using catalog::IoError;
using catalog::IoResult;
using std::unexpected;

IoError invalid(std::string text) { return IoError(IoError::Kind::invalid_input, std::move(text)); }
IoError too_large() { return invalid("Lightroom archive exceeds 32 MiB"); }

// Testing `more` first keeps the subtraction from wrapping. A total of exactly 32 MiB still
// passes: with 33554430 bytes counted, 2 more are accepted and 3 are refused.
bool past_bound(std::uint64_t count, std::size_t more) {
  return more > kMaxArchiveBytes || count > kMaxArchiveBytes - more;
}

std::string json_string(std::string_view s) {
  std::string out;
  json::append_quoted(out, s);
  return out;
}

}  // namespace

// The bound is checked before the sink is touched, so a refused piece leaves no partial bytes
// behind. An interrupted write is tried again with the same bytes, and the count grows only after
// success.
IoResult<> BoundedWriter::write_all(std::string_view bytes) {
  if (past_bound(count_, bytes.size())) return unexpected(too_large());
  while (true) {
    auto r = sink_.write(bytes);
    if (r || r.error().kind() != IoError::Kind::interrupted) {
      if (!r) return r;
      break;
    }
  }
  count_ += bytes.size();
  return {};
}

ZlibWriter::ZlibWriter(BoundedWriter& out) : out_(out) {
  // A window of 15 bits, given as a positive number, selects the zlib framing rather than raw
  // deflate or gzip. A constructor can't return an error, so the outcome is kept in `ready_` and
  // reported by the first `run`.
  ready_ = deflateInit2(&z_, 6, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
}

ZlibWriter::~ZlibWriter() {
  if (ready_) deflateEnd(&z_);
}

// Counts uncompressed bytes, separately from the compressed ones counted by `out_`. The bound also
// keeps the input small enough for zlib's 32-bit length in `run`.
IoResult<> ZlibWriter::write_all(std::string_view bytes) {
  if (past_bound(count_, bytes.size())) return unexpected(too_large());
  if (auto r = run(bytes, Z_NO_FLUSH); !r) return r;
  count_ += bytes.size();
  return {};
}

// Calls deflate until the input is consumed or, with Z_FINISH, until the stream has ended. What
// doesn't fit the 16 KiB buffer comes out on the next turn.
IoResult<> ZlibWriter::run(std::string_view input, int flush) {
  if (!ready_) return unexpected(invalid("compression failed: the compressor could not start"));
  char buffer[16384];
  while (true) {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    z_.avail_in = static_cast<uInt>(input.size());
    z_.next_out = reinterpret_cast<Bytef*>(buffer);
    z_.avail_out = sizeof buffer;
    const int status = deflate(&z_, flush);
    const std::size_t consumed = input.size() - z_.avail_in;
    const std::size_t produced = sizeof buffer - z_.avail_out;
    // Output is passed on before the status is looked at, because the call that reports the end of
    // the stream can also deliver its last bytes.
    if (produced) {
      if (auto r = out_.write_all(std::string_view(buffer, produced)); !r) return r;
    }
    if (status == Z_STREAM_ERROR) return unexpected(invalid("compression failed: stream error"));
    if (status == Z_STREAM_END) return {};
    if (status == Z_NEED_DICT) return unexpected(invalid("unsupported compressor status: need dictionary"));
    // Z_BUF_ERROR isn't fatal in zlib: it only says that this call could not progress, which the
    // checks below judge.
    if (status != Z_OK && status != Z_BUF_ERROR) return unexpected(invalid("compression failed: " + std::to_string(status)));
    if (consumed > input.size()) return unexpected(invalid("invalid compressor progress"));
    // Must come before the no-progress check: an empty write consumes and produces nothing, yet it
    // is complete. Compressed data zlib still holds back comes out with a later write or with
    // `finish`.
    if (flush == Z_NO_FLUSH && consumed == input.size()) return {};
    if (consumed == 0 && produced == 0) return unexpected(invalid("compressor made no progress"));
    input.remove_prefix(consumed);
  }
}

// The returned function holds a reference, so `model` must outlive it and stay unchanged until it
// has run.
catalog::ContentFn write_archive(const lightroom_catalog::CatalogImport& model) {
  return [&model](catalog::ByteWriter& sink) -> IoResult<> {
    BoundedWriter out(sink);
    // The header goes through the bounded writer but not the compressor, so it stays readable at
    // the front and its 12 bytes count towards the 32 MiB of the file.
    if (auto r = out.write_all(kHeader); !r) return r;
    ZlibWriter z(out);
    auto put = [&](std::string_view s) { return z.write_all(s); };
    // Writes one member of the enclosing object, a key with an array. Rows are turned into text
    // one at a time, so the whole JSON is never held in memory; an empty list still gives `[]`.
    auto rows = [&](std::string_view key, const std::vector<json::Value>& list, bool comma) -> IoResult<> {
      std::string head = std::string(comma ? "," : "") + json_string(key) + ":[";
      if (auto r = put(head); !r) return r;
      for (std::size_t i = 0; i < list.size(); ++i) {
        if (auto r = put((i ? "," : "") + json::to_text(list[i])); !r) return r;
      }
      return put("]");
    };
    if (auto r = put("{\"version\":1,\"source\":" + json_string(model.source) + ",\"photos\":["); !r) return r;
    for (std::size_t i = 0; i < model.photos.size(); ++i) {
      const auto& p = model.photos[i];
      // The photo's object is left open here; its history and snapshots are added as further
      // members before the closing brace.
      std::string s = std::string(i ? "," : "") + "{\"source_id\":" + std::to_string(p.source_id) +
                      ",\"uuid\":" + json_string(p.uuid) + ",\"path\":" + json_string(p.path) + ",\"image\":" + json::to_text(p.image) +
                      ",\"settings\":" + json_string(p.settings) + ",\"xmp\":" + json_string(p.xmp) + ",\"keywords\":[";
      for (std::size_t k = 0; k < p.keywords.size(); ++k) s += (k ? "," : "") + json_string(p.keywords[k]);
      s += "]";
      if (auto r = put(s); !r) return r;
      if (auto r = rows("history", p.history, true); !r) return r;
      if (auto r = rows("snapshots", p.snapshots, true); !r) return r;
      if (auto r = put("}"); !r) return r;
    }
    if (auto r = put("]"); !r) return r;
    if (auto r = rows("collections", model.collections, true); !r) return r;
    if (auto r = rows("members", model.members, true); !r) return r;
    if (auto r = rows("collection_content", model.collection_content, true); !r) return r;
    std::string w = ",\"warnings\":[";
    for (std::size_t i = 0; i < model.warnings.size(); ++i) w += (i ? "," : "") + json_string(model.warnings[i]);
    if (auto r = put(w + "]}"); !r) return r;
    // Without this the stream would lack its held-back data, end marker and checksum, and no
    // decoder would accept it as complete.
    return z.finish();
  };
}

}  // namespace engine::lightroom_archive

// ---- storage in the library's Interop folder

namespace engine::lightroom_archive {

namespace {

namespace fs = std::filesystem;
constexpr std::string_view kPrefix = "lightroom-import-";
constexpr std::string_view kSuffix = ".zva";

std::string sys_text(int e) { return std::strerror(e); }

// False means either different or unreadable; only the latter fills `failure`, so the caller has
// to look at that first.
bool same_content(const fs::path& a, const fs::path& b, std::string& failure) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  if (!fa || !fb) {
    failure = "could not open " + (fa ? b : a).string();
    return false;
  }
  std::string ba(16384, '\0'), bb(16384, '\0');
  while (true) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    if (fa.gcount() != fb.gcount()) return false;
    if (std::memcmp(ba.data(), bb.data(), static_cast<std::size_t>(fa.gcount())) != 0) return false;
    // A short read sets the stream's fail state as well as eof, so the last partial block ends the
    // loop here. Files of an exact multiple of 16384 bytes end one turn later, with a count of 0.
    // Reaching eof in both tells a full match from a read error.
    if (fa.gcount() == 0 || !fa || !fb) return fa.eof() && fb.eof();
  }
}

std::expected<void, std::string> remove_regular(const fs::path& path) {
  std::error_code ec;
  // The status is taken without following links, so a link or folder at this path is refused. A
  // path that no longer exists is an error too.
  const auto st = fs::symlink_status(path, ec);
  if (ec) return std::unexpected(ec.message());
  if (st.type() != fs::file_type::regular) return std::unexpected("refusing to remove non-regular archive path");
  if (!fs::remove(path, ec) && ec) return std::unexpected(ec.message());
  return {};
}

// publish: the destination as a second name of the written file, never
// replacing anything; folders that refuse hard links get a no-replace rename.
std::expected<void, std::string> publish(const fs::path& temporary, const fs::path& destination, bool& renamed) {
  // `renamed` tells the caller whether the temporary name is already gone. After a hard link both
  // names exist and the temporary one still has to be removed.
  renamed = false;
  if (::link(temporary.c_str(), destination.c_str()) == 0) return {};
  const int e = errno;
  if (e == EEXIST) return std::unexpected("cannot atomically publish archive: " + sys_text(e));
  if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) == 0) {
    renamed = true;
    return {};
  }
  return std::unexpected("cannot atomically publish archive: " + sys_text(errno));
}

}  // namespace

std::optional<std::uint64_t> managed_number(std::string_view name) {
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return std::nullopt;
  // The prefix ends in `-` and the suffix starts with `.`, so the two can't overlap in a short
  // name and the length can't go below zero.
  const std::string_view digits = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  if (digits.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Checks before multiplying that the result fits. With n at 1844674407370955161 a final digit
    // 5 gives the largest 64-bit number and is accepted, while 6 is refused. Leading zeros are
    // allowed, so two names can share a number.
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

std::expected<std::vector<Managed>, std::string> retirement_set_protected(std::vector<Managed> archives,
                                                                          const std::optional<fs::path>& protect) {
  std::ranges::stable_sort(archives, {}, &Managed::number);
  std::uint64_t total = 0;
  for (const auto& a : archives) {
    if (total > std::numeric_limits<std::uint64_t>::max() - a.size) return std::unexpected("archive size overflow");
    total += a.size;
  }
  std::vector<Managed> out;
  std::size_t count = archives.size();
  for (const auto& a : archives) {
    // Checked before each removal, so no more is retired than needed. Nine archives of 20 MiB lose
    // three: eight would meet the count, but only six, at 120 MiB, meet the size.
    if (count <= kKeepArchives && total <= kKeepBytes) return out;
    // The protected archive is skipped but still counts towards both limits, so newer ones may
    // have to go in its place.
    if (protect && a.path == *protect) continue;
    out.push_back(a);
    total -= std::min(total, a.size);
    --count;
  }
  // The loop tests only before a removal, so the state after the last one is judged here. It
  // fails, for example, when the protected archive alone is over the size limit.
  if (count <= kKeepArchives && total <= kKeepBytes) return out;
  return std::unexpected("cannot satisfy archive retention limit");
}

std::expected<fs::path, std::string> store(const fs::path& folder, const lightroom_catalog::CatalogImport& model) {
  std::error_code ec;
  auto st = fs::symlink_status(folder, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(ec.message());
  if (!fs::exists(st)) {
    // Made from the library's folder down, never through another user's
    // link in a library folder others can write.
    if (auto made = catalog::safe_file::make_folders(folder); !made) return std::unexpected(made.error().message());
    st = fs::symlink_status(folder, ec);
    if (ec) return std::unexpected(ec.message());
  }
  // Since links aren't followed, a link to a folder is refused as well.
  if (st.type() != fs::file_type::directory) return std::unexpected("archive directory is not a real directory: " + folder.string());

  std::vector<Managed> archives;
  std::size_t entries = 0;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    // Every entry counts, not just archives, which bounds the work in a crowded folder.
    if (++entries > kMaxFolderEntries)
      return std::unexpected("too many entries in archive directory (limit " + std::to_string(kMaxFolderEntries) + ")");
    const auto n = managed_number(it->path().filename().string());
    if (!n) continue;
    const auto s = fs::symlink_status(it->path(), ec);
    if (ec) return std::unexpected(ec.message());
    // Links and folders with an archive's name are neither counted nor ever retired.
    if (s.type() != fs::file_type::regular) continue;
    const auto size = fs::file_size(it->path(), ec);
    if (ec) return std::unexpected(ec.message());
    archives.push_back({it->path(), *n, size});
  }
  if (ec) return std::unexpected(ec.message());
  // From here on the last element has the highest number, which the search for an equal archive
  // and the choice of the next number rely on.
  std::ranges::stable_sort(archives, {}, &Managed::number);

  std::optional<fs::path> temporary;
  for (int i = 0; i < 1024 && !temporary; ++i) {
    // The leading dot keeps a leftover temporary file from being taken for a managed archive.
    fs::path p = folder / (".lightroom-import-" + std::to_string(::getpid()) + "-" + std::to_string(i) + ".tmp");
    const auto s = fs::symlink_status(p, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(ec.message());
    if (!fs::exists(s)) temporary = p;
  }
  if (!temporary) return std::unexpected("no safe temporary archive name available");
  auto drop_temporary = [&] { (void)remove_regular(*temporary); };
  if (auto w = catalog::safe_file::write_atomic_with(*temporary, write_archive(model)); !w) {
    drop_temporary();
    return std::unexpected("could not write Lightroom archive: " + w.error().message());
  }
  const auto size = fs::file_size(*temporary, ec);
  if (ec) {
    drop_temporary();
    return std::unexpected(ec.message());
  }

  // An archive equal to one of the 8 newest is kept instead of a new one.
  const std::size_t from = archives.size() > kKeepArchives ? archives.size() - kKeepArchives : 0;
  // Runs from newest to oldest; with ten archives it visits indexes 9 down to 2. Sizes are
  // compared first, so files of another length are never opened.
  for (std::size_t i = archives.size(); i-- > from;) {
    if (archives[i].size != size || size > kMaxArchiveBytes + kHeader.size()) continue;
    std::string failure;
    const bool same = same_content(*temporary, archives[i].path, failure);
    if (!failure.empty()) {
      drop_temporary();
      return std::unexpected(failure);
    }
    if (!same) continue;
    if (auto r = remove_regular(*temporary); !r) return std::unexpected(r.error());
    // Nothing was added, but the limits are applied all the same, with the archive about to be
    // returned protected.
    auto retire = retirement_set_protected(archives, archives[i].path);
    if (!retire) return std::unexpected(retire.error());
    for (const auto& a : *retire) {
      if (auto r = remove_regular(a.path); !r)
        return std::unexpected("could not retire " + a.path.string() + " from " + folder.string() + ": " + r.error());
    }
    return archives[i].path;
  }

  std::uint64_t n = 0;
  if (!archives.empty()) {
    if (archives.back().number == std::numeric_limits<std::uint64_t>::max()) {
      drop_temporary();
      return std::unexpected("managed Lightroom archive index is exhausted");
    }
    // Gaps aren't reused: after 3 and 5 comes 6. The check above keeps the addition from wrapping
    // to 0.
    n = archives.back().number + 1;
  }
  std::optional<fs::path> destination;
  for (int tries = 0; tries < 1024 && !destination; ++tries) {
    fs::path p = folder / (std::string(kPrefix) + std::to_string(n) + std::string(kSuffix));
    const auto s = fs::symlink_status(p, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      drop_temporary();
      return std::unexpected(ec.message());
    }
    // The name can be taken although the number is the highest, since the listing skipped links
    // and folders; the next number is tried then.
    if (!fs::exists(s)) destination = p;
    else if (n == std::numeric_limits<std::uint64_t>::max()) {
      drop_temporary();
      return std::unexpected("managed archive index is exhausted");
    } else ++n;
  }
  if (!destination) {
    drop_temporary();
    return std::unexpected("no safe managed archive name available");
  }
  // The new archive is counted before it is published, so a retention refusal leaves only the
  // temporary file to remove. With eight small archives present it becomes the ninth, and the
  // oldest is retired.
  archives.push_back({*destination, n, size});
  auto retire = retirement_set_protected(archives, *destination);
  if (!retire) {
    drop_temporary();
    return std::unexpected(retire.error());
  }
  bool renamed = false;
  if (auto p = publish(*temporary, *destination, renamed); !p) {
    drop_temporary();
    return std::unexpected(p.error());
  }
  if (!renamed) {
    if (auto r = remove_regular(*temporary); !r)
      return std::unexpected("archive published but temporary cleanup failed: " + r.error());
  }
  // An error here or in the cleanup above leaves the new archive in place, though its path isn't
  // returned.
  for (const auto& a : *retire) {
    if (auto r = remove_regular(a.path); !r)
      return std::unexpected("archive published but could not retire " + a.path.string() + ": " + r.error());
  }
  return *destination;
}

}  // namespace engine::lightroom_archive
