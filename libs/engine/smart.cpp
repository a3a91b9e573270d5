/*
 * Turns a photo's source into a repeatable file name and a place for it under a given folder.
 */
#include "engine/smart.hpp"

#include "engine/media.hpp"
#include "preview/hash.hpp"

namespace engine::smart {

std::string file_name(const catalog::model::Photo& photo) {
  std::string key;
  // The prefixes keep the two kinds of source apart, and a file that changes size under the same
  // path gets another name.
  if (const auto* demo = std::get_if<catalog::model::DemoSource>(&photo.source))
    key = "demo:" + std::to_string(demo->scene);
  else
    key = "file:" + std::get<catalog::model::FileSource>(photo.source).path + ":" + std::to_string(photo.file_size);
  preview::hash::Hasher128 h;
  h.str(key);
  return h.finish().to_string() + ".zvsp";
}

std::filesystem::path sharded_file_path(const std::filesystem::path& folder, const catalog::model::Photo& photo) {
  const std::string name = file_name(photo);
  // Two hexadecimal digits spread the files over at most 256 subfolders.
  return folder / name.substr(0, 2) / name;
}

bool is_valid(const std::string&) { return false; }

std::expected<media::DecodedSource, std::string> load(const std::string& path) {
  return std::unexpected(path + ": smart previews are not available yet");
}

}  // namespace engine::smart
