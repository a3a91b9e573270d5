// Digests of model files as lower-case hexadecimal text.
//
//   auto digest = faces::hash::sha256_file(path);  // 64 hex digits
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace faces::hash {

// hex: two lower-case digits per byte, most significant nibble first.
std::string hex(std::string_view bytes);
std::expected<std::string, std::string> sha256_file(const std::filesystem::path& path);

}  // namespace faces::hash
