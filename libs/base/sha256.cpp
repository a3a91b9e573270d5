/*
 * Digests are computed with OpenSSL's EVP functions and returned as hexadecimal text. sha256_file
 * and sha256_hex both feed a Sha256 object, so a file and the same bytes in memory give the same
 * text, while md5_hex uses the one-call form. A Sha256 takes any number of add() calls and then a
 * single hex().
 */
#include "base/sha256.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace base {

namespace {

// The error number is a parameter because errno may have changed by the time the text is built.
std::string failure(const std::filesystem::path& path, int e) {
  return path.string() + ": " + std::error_code(e, std::generic_category()).message();
}

// hex_digits: a digest's bytes as two digits each, from `digits`.
std::string hex_digits(const unsigned char* bytes, unsigned int n, const char* digits) {
  // High half first: the byte 0xba gives "b", then "a".
  std::string text;
  for (unsigned int i = 0; i < n; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  return text;
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::add(const void* data, std::size_t size) { EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, size); }

std::string Sha256::hex() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // This finishes the context, so no add() or second hex() may follow. For SHA-256 n becomes 32,
  // which gives 64 digits.
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out, &n);
  return hex_digits(out, n, "0123456789abcdef");
}

std::expected<std::string, std::string> sha256_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(failure(path, errno));
  Sha256 d;
  std::vector<char> piece(std::size_t{1} << 20);
  for (;;) {
    const ssize_t n = ::read(fd, piece.data(), piece.size());
    if (n < 0) {
      // A signal cut the read short before it delivered data; nothing was added, so reading again
      // loses nothing.
      if (errno == EINTR) continue;
      // Saved first, since close() may overwrite errno.
      const int e = errno;
      ::close(fd);
      return std::unexpected(failure(path, e));
    }
    // Zero is the end of the file. An empty file stops here at once and gets the digest of no
    // bytes.
    if (n == 0) break;
    d.add(piece.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return d.hex();
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 d;
  d.add(bytes.data(), bytes.size());
  return d.hex();
}

std::string md5_hex(std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &n, EVP_md5(), nullptr);
  return hex_digits(out, n, "0123456789ABCDEF");
}

}  // namespace base
