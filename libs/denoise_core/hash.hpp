// The SHA-256 of a model file as 64 lower-case hexadecimal digits, read in
// pieces of 1 MiB.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace denoise_core::hash {

// sha256_file: the digest, or the system's error of opening or reading.
std::expected<std::string, std::string> sha256_file(const std::filesystem::path& path);

}  // namespace denoise_core::hash
