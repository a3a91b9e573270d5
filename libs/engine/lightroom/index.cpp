/*
 * Converts the Lightroom import index between JSON text and two maps from string keys to unsigned
 * ids, one for photos and one for collections. load_index reads a bounded number of bytes from
 * disk and passes them to parse_index, while index_bytes produces the text for the opposite
 * direction. Both directions apply the same size limit, so text that index_bytes returns is not
 * too large for load_index. Failures travel back as message strings in std::expected.
 */
#include "engine/lightroom/index.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/folder_walk.hpp"
#include "catalog/safe_file.hpp"
#include "json/json.hpp"

namespace engine::lightroom_catalog {

namespace {

using std::unexpected;

constexpr std::string_view kTooLarge = "Lightroom import index exceeds 16 MiB";

// One bad value rejects the whole object instead of being skipped, so a caller never gets a
// partial map.
std::expected<std::map<std::string, std::uint64_t>, std::string> ids_of(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  if (!m) return unexpected("missing \"" + std::string(key) + "\"");
  if (!m->is_object()) return unexpected("\"" + std::string(key) + "\" is not an object");
  std::map<std::string, std::uint64_t> out;
  for (const auto& member : m->as_object()) {
    auto id = member.value.unsigned_integer();
    if (!id) return unexpected("\"" + member.key + "\" is not an unsigned integer");
    out.emplace(member.key, *id);
  }
  return out;
}

json::Value object_of(const std::map<std::string, std::uint64_t>& ids) {
  json::Object o;
  for (const auto& [k, v] : ids) o.insert_or_assign(k, json::Value(v));
  return json::Value(std::move(o));
}

}  // namespace

// A non-empty uuid wins, which keeps the key independent of the source path. Otherwise source
// "C:\a\b" with source_id 7 gives "C:/a/b:7", the same key as when the path is written with
// forward slashes.
std::string identity(std::string_view source, const CatalogPhoto& photo) {
  if (!photo.uuid.empty()) return photo.uuid;
  std::string s(source);
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  return s + ":" + std::to_string(photo.source_id);
}

std::expected<ImportIndex, std::string> parse_index(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return unexpected("invalid Lightroom import index: " + v.error().message());
  if (!v->is_object()) return unexpected("invalid Lightroom import index: not an object");
  auto photos = ids_of(*v, "photos");
  if (!photos) return unexpected("invalid Lightroom import index: " + photos.error());
  auto collections = ids_of(*v, "collections");
  if (!collections) return unexpected("invalid Lightroom import index: " + collections.error());
  return ImportIndex{std::move(*photos), std::move(*collections)};
}

std::expected<std::string, std::string> index_bytes(const ImportIndex& index) {
  // Keys in this order, each object's keys ascending: written by hand
  // rather than as one object, whose keys would be sorted.
  std::string out = "{\"photos\":" + json::to_text(object_of(index.photos)) +
                    ",\"collections\":" + json::to_text(object_of(index.collections)) + "}";
  if (out.size() > kMaxIndexBytes) return unexpected(std::string(kTooLarge));
  return out;
}

std::expected<ImportIndex, std::string> load_index(const std::optional<std::filesystem::path>& path) {
  if (!path) return ImportIndex{};
  // Opened as every file the user names is (catalog/safe_file.hpp): never
  // through another user's link, never a pipe that would hold the import.
  auto opened = catalog::safe_file::open_read(*path);
  if (!opened) {
    // A file that does not exist yet counts as an empty index, but an existing empty file still
    // goes through parse_index.
    if (opened.error().code() == ENOENT) return ImportIndex{};
    return unexpected(opened.error().message());
  }
  const struct stat st = opened->status();
  if (!S_ISREG(st.st_mode))
    return unexpected(S_ISDIR(st.st_mode) ? std::string(std::strerror(EISDIR))
                                          : base::folder_walk::not_regular(st.st_mode).value_or("not a regular file"));
  // From here the descriptor is closed by hand, so every return below must close it first.
  const int fd = opened->release();
  if (static_cast<std::uint64_t>(st.st_size) > kMaxIndexBytes) {
    ::close(fd);
    return unexpected(std::string(kTooLarge));
  }
  // The extra byte reveals a file that grew after the size check: exactly kMaxIndexBytes passes,
  // one more is refused.
  std::string bytes(kMaxIndexBytes + 1, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Copied before close, which may change errno.
      const std::string e = std::strerror(errno);
      ::close(fd);
      return unexpected(e);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got > kMaxIndexBytes) return unexpected(std::string(kTooLarge));
  bytes.resize(got);
  return parse_index(bytes);
}

}  // namespace engine::lightroom_catalog
