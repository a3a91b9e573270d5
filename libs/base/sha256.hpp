// SHA-256 of files and bytes, as 64 lower-case hexadecimal digits. The one
// file-digest routine of the program: the downloads check every model file
// with it, and the model libraries wrap it. (And MD5, where a format names
// its data by it.)
//
//   auto digest = base::sha256_file(path);  // or "{path}: {system error}"
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace base {

// Sha256: a digest taken piece by piece (a download hashes what it writes).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void add(const void* data, std::size_t size);
  // hex: the digest of everything added; the object is spent.
  std::string hex();

 private:
  void* ctx_;
};

// sha256_file reads the file in pieces of 1 MiB.
std::expected<std::string, std::string> sha256_file(const std::filesystem::path& path);
std::string sha256_hex(std::string_view bytes);

// md5_hex: the MD5 digest of bytes as 32 upper-case hexadecimal digits, for
// the formats that name a part of a file by it (a JPEG's extended XMP); it
// vouches for nothing.
std::string md5_hex(std::string_view bytes);

}  // namespace base
