// engine::smart: smart previews, compact proxies of a photo's decoded source
// pixels (scene-linear, before any develop settings) that keep a photo
// editable and exportable at proxy size while its original is offline.
//
// A file ("<32 hex digits>.zvsp") is "ZVSP1\n", one compact JSON header line
// ({"enc":2,"h":…,"look_version":5,"scale":…,"tone"?:…,"w":…}) and a JPEG
// payload of the pixels divided by `scale`, sRGB-encoded, at quality 97.
// Files live in two-hex-digit shard folders of the smart-preview folder
// (older libraries: directly in it), beside the marker "look-version".
// Every function takes the folder; none knows the library. Writers of
// smart-preview files hold engine::cmd::previews::SMART_WRITE.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/photo.hpp"
#include "pipeline/tone.hpp"
#include "raster/image.hpp"

namespace engine::media {
struct DecodedSource;
}

namespace engine::smart {

// The camera-look version and pixel encoding written into new files; files
// with lower numbers are stale.
inline constexpr std::uint64_t kLookVersion = 5;
inline constexpr std::uint64_t kEncoding = 2;
// The JPEG quality of the payload.
inline constexpr std::uint8_t kQuality = 97;
// The name of the look marker in a smart-preview folder.
inline constexpr std::string_view kLookMarker = "look-version";

// Existing: what to do with the files of a folder being left.
enum class Existing : std::uint8_t { Move, Leave, Discard };
// parse_existing: "move", "leave", "discard" (exactly); anything else none.
std::optional<Existing> parse_existing(std::string_view text);

// key_text: the content hash when the photo has one, else
// "file:{path}:{size}" or "demo:{scene}".
std::string key_text(const catalog::model::Photo& photo);
// file_name: the 128-bit hash of the key text as 32 lowercase hex digits,
// then ".zvsp".
std::string file_name(const catalog::model::Photo& photo);
// sharded_file_path: folder / first two characters of the name / name.
std::filesystem::path sharded_file_path(const std::filesystem::path& folder, const catalog::model::Photo& photo);
// existing_file_path: the sharded path when it exists, else the flat one
// (folder / name) when that exists, else the sharded path.
std::filesystem::path existing_file_path(const std::filesystem::path& folder, const std::filesystem::path& sharded);

// Preview: a decoded smart preview.
struct Preview {
  raster::Image<raster::Rgb> image;
  std::optional<pipeline::tone::CameraTone> tone;
};

// scale_for: the 99.95th percentile of the finite per-pixel maxima, at
// least 1 (1 when there are none).
float scale_for(const raster::Image<raster::Rgb>& image);
// header_text: the compact JSON header of an image of that size.
std::string header_text(std::uint64_t width, std::uint64_t height, float scale,
                        const std::optional<pipeline::tone::CameraTone>& tone);
// encode: the bytes of a complete file, or the encoder's error text.
std::expected<std::vector<std::uint8_t>, std::string> encode(const raster::Image<raster::Rgb>& image,
                                                             const std::optional<pipeline::tone::CameraTone>& tone);
// decode: "not a smart preview", "bad smart preview", the JSON reader's or
// the image codecs' message.
std::expected<Preview, std::string> decode(std::span<const std::uint8_t> bytes);
// load: the decoded smart preview as a media source, or "{path}: {reason}"
// when the file cannot be read (decode errors pass through).
std::expected<media::DecodedSource, std::string> load(const std::string& path);

// is_valid: the file is a complete smart preview (header bytes, a JSON
// header with sizes, a JPEG start and end); never decodes the payload and
// reads at most 4,096 bytes and the last two.
bool is_valid(const std::string& path);
// is_stale: the file is valid but made with an older look or encoding.
bool is_stale(const std::string& path);

// files: every smart-preview file of the folder, sharded and flat, in
// listing order; symbolic links are neither shards nor files.
std::vector<std::filesystem::path> files(const std::filesystem::path& folder);
struct Stats {
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
};
Stats stats(const std::filesystem::path& folder);

// look_checked: the folder's marker says its files were checked against the
// current look; mark_look_checked writes "5 2\n".
bool look_checked(const std::filesystem::path& folder);
std::expected<void, std::string> mark_look_checked(const std::filesystem::path& folder);

// check_writable: the folder exists (or is created, one level only) and
// accepts a write; else a text for the user.
std::expected<void, std::string> check_writable(const std::filesystem::path& folder);

// migrate: moves or discards the files of the old folder (none with
// Leave): the number handled and one "{path}: {error}" per failure.
struct Migration {
  std::uint64_t handled = 0;
  std::vector<std::string> errors;
};
Migration migrate(const std::filesystem::path& old_folder, const std::filesystem::path& new_folder, Existing existing);

}  // namespace engine::smart
