// The archive of a Lightroom import's source rows (Interop/lightroom-import-N.zva):
// the header "ZV-LRARCH" 00 01 5A, then one zlib stream of a compact JSON
// object holding everything read from the catalog. Written once, never
// read back by the program; at most 32 MiB, uncompressed and compressed.
//
//   auto write = engine::lightroom_archive::write_archive(model);
//   catalog::safe_file::write_atomic_with(target, write);
#pragma once

#include <cstdint>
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

}  // namespace engine::lightroom_archive
