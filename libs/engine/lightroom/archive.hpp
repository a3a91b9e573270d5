// The archive of a Lightroom import's source rows (Interop/lightroom-import-N.zva):
// the header "ZV-LRARCH" 00 01 5A, then one zlib stream of a compact JSON
// object holding everything read from the catalog. Written once, never
// read back by the program; at most 32 MiB, uncompressed and compressed.
//
//   auto write = engine::lightroom_archive::write_archive(model);
//   catalog::safe_file::write_atomic_with(target, write);
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>
#include <zlib.h>

#include "catalog/io.hpp"
#include "engine/lightroom/read.hpp"

namespace engine::lightroom_archive {

inline constexpr std::uint64_t kMaxArchiveBytes = 32u << 20;
inline constexpr std::string_view kHeader{"ZV-LRARCH\x00\x01\x5A", 12};

// BoundedWriter: a sink that refuses to pass 32 MiB in all.
class BoundedWriter {
 public:
  explicit BoundedWriter(catalog::ByteWriter& sink) : sink_(sink) {}
  catalog::IoResult<> write_all(std::string_view bytes);
  std::uint64_t count() const { return count_; }

 private:
  catalog::ByteWriter& sink_;
  std::uint64_t count_ = 0;
};

// ZlibWriter: deflate (level 6, zlib framing) into a BoundedWriter, at most
// 32 MiB of input.
class ZlibWriter {
 public:
  explicit ZlibWriter(BoundedWriter& out);
  ~ZlibWriter();
  ZlibWriter(const ZlibWriter&) = delete;
  ZlibWriter& operator=(const ZlibWriter&) = delete;
  catalog::IoResult<> write_all(std::string_view bytes);
  catalog::IoResult<> run(std::string_view input, int flush);
  catalog::IoResult<> finish() { return run({}, Z_FINISH); }

 private:
  BoundedWriter& out_;
  z_stream z_{};
  bool ready_ = false;
  std::uint64_t count_ = 0;
};

// write_archive: the content of the archive of a read catalog.
catalog::ContentFn write_archive(const lightroom_catalog::CatalogImport& model);

// Retention: at most 8 archives and 128 MiB in all stay in the folder.
inline constexpr std::size_t kKeepArchives = 8;
inline constexpr std::uint64_t kKeepBytes = 128u << 20;
inline constexpr std::size_t kMaxFolderEntries = 1024;

// Managed: an archive of the folder, "lightroom-import-N.zva" (a regular
// file whose N fits 64 bits).
struct Managed {
  std::filesystem::path path;
  std::uint64_t number = 0;
  std::uint64_t size = 0;
};

// managed_number: N of a managed archive's file name.
std::optional<std::uint64_t> managed_number(std::string_view name);

// retirement_set_protected: the oldest archives to retire so that at most
// 8 and 128 MiB remain, never the protected one.
std::expected<std::vector<Managed>, std::string> retirement_set_protected(std::vector<Managed> archives,
                                                                          const std::optional<std::filesystem::path>& protect);

// store: writes the archive of `model` into `folder` (made when missing)
// as the next managed archive, or finds a byte-identical recent one; older
// archives past the retention limits are removed. The archive's path, or
// the failure's text.
std::expected<std::filesystem::path, std::string> store(const std::filesystem::path& folder,
                                                        const lightroom_catalog::CatalogImport& model);

}  // namespace engine::lightroom_archive
