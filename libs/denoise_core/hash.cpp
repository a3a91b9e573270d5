/*
 * Forwards to `base::sha256_file`, whose digest or error text is passed on unchanged.
 */
#include "denoise_core/hash.hpp"

#include "base/sha256.hpp"

namespace denoise_core::hash {

std::expected<std::string, std::string> sha256_file(const std::filesystem::path& path) { return base::sha256_file(path); }

}  // namespace denoise_core::hash
