// engine::smart: where a photo's smart preview lives. Smart previews are
// written by the preview-building commands; until their file form exists
// no smart-preview file counts as valid and loading one says so.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "catalog/photo.hpp"

namespace engine::media {
struct DecodedSource;
}

namespace engine::smart {

// file_name: the hash of the photo's key text ("file:{path}:{size}" or
// "demo:{scene}") in hexadecimal, with ".zvsp".
std::string file_name(const catalog::model::Photo& photo);
// sharded_file_path: folder / first two characters of the name / name.
std::filesystem::path sharded_file_path(const std::filesystem::path& folder, const catalog::model::Photo& photo);
// is_valid: the file at the path is a complete, usable smart preview.
bool is_valid(const std::string& path);
// load: the decoded smart preview, or "{path}: {reason}".
std::expected<media::DecodedSource, std::string> load(const std::string& path);

}  // namespace engine::smart
