// Place-name commands: filling the place fields of photos from their GPS
// positions with the offline GeoNames dataset, the dataset's status, and
// its download in the background through the session's download client.
//
//   session.execute("metadata.reverseGeocode", {"ids": [3, 4]})  // {looked, found, changed, photos, attribution}
//
// Every session gets the program's HTTPS client (https_client); a session
// whose client was taken away (PlaceNames::client empty) answers the
// download with "not available yet". The lookups work offline.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/session/activity.hpp"
#include "engine/session/error.hpp"
#include "json/value.hpp"

namespace engine {
class Session;
}

namespace engine::cmd::geocode {

inline constexpr std::string_view kAttribution = "Place names: GeoNames (geonames.org), CC-BY 4.0";
// The GeoNames dump; a file's address is this base followed by its name.
inline constexpr std::string_view kDefaultBase = "https://download.geonames.org/export/dump/";
inline constexpr std::string_view kStaging = ".download";
inline constexpr std::string_view kCitiesZip = "cities15000.zip";
inline constexpr std::uint64_t kMaxFetched = std::uint64_t{64} << 20;
inline constexpr std::uint64_t kMaxExtracted = std::uint64_t{256} << 20;

// The download client's contract: one file from one address into a folder,
// placed under its name only when complete.
struct FileSpec {
  std::string name;
  std::optional<std::uint64_t> size;
  std::optional<std::string> sha256;
  std::uint64_t max_bytes = 0;
};
struct FetchOptions {
  std::chrono::seconds connect_timeout{15};
  std::chrono::seconds read_timeout{30};
  std::optional<std::string> bearer;
  std::uint32_t attempts = 3;
};
struct Progress {
  std::string file;
  std::string url;
  std::uint64_t received = 0;
  std::uint64_t total = 0;
};
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

class DownloadClient {
 public:
  virtual ~DownloadClient() = default;
  // download_url: success, or the client's display text ("the download was
  // cancelled" when it found the flag set).
  virtual std::expected<void, std::string> download_url(const FileSpec& file, std::string_view url,
                                                        const std::filesystem::path& folder,
                                                        const FetchOptions& options, const CancelFlag& cancel,
                                                        const std::function<void(const Progress&)>& progress) = 0;
};

// https_client: the download client over the program's own HTTPS client.
std::shared_ptr<DownloadClient> https_client();

// dataset_dir: `dataset` when it is text (it must be an absolute path),
// else `geonames` in the settings folder, else none.
[[nodiscard]] std::expected<std::optional<std::filesystem::path>, std::string> dataset_dir(const json::Value& params);
// base_accepted: an https:// address, or http:// with the host 127.0.0.1
// and an optional port (a local test server).
bool base_accepted(std::string_view base);

namespace download {
// run: the download work (on the download thread): the city list checked
// before anything is installed, the optional files, then the city list.
// Returns the number of places, or the message of the failure.
std::expected<std::uint64_t, std::string> run(DownloadClient& client, std::string_view base,
                                              const std::filesystem::path& dataset, const CancelFlag& cancel,
                                              activity::TaskGuard& task);
}  // namespace download

}  // namespace engine::cmd::geocode
