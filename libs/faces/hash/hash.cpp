/*
 * Writes bytes as hexadecimal text and leaves the digest of a file to base::sha256_file.
 */
#include "faces/hash/hash.hpp"

#include "base/sha256.hpp"

namespace faces::hash {

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes.size());
  for (const char c : bytes) {
    // A char may be negative and would index before kDigits; as unsigned, 0xa5 gives 10 and 5,
    // hence "a5".
    const auto b = static_cast<unsigned char>(c);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::expected<std::string, std::string> sha256_file(const std::filesystem::path& path) {
  return base::sha256_file(path);
}

}  // namespace faces::hash
