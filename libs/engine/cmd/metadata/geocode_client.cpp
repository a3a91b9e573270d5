// The place-name download's client: the program's own HTTPS client
// (fetch::download_url), installed in every session.
#include <utility>

#include "engine/cmd/metadata/geocode.hpp"
#include "fetch/download.hpp"

namespace engine::cmd::geocode {

namespace {

class HttpsClient final : public DownloadClient {
 public:
  std::expected<void, std::string> download_url(const FileSpec& file, std::string_view url,
                                                const std::filesystem::path& folder, const FetchOptions& options,
                                                const CancelFlag& cancel,
                                                const std::function<void(const Progress&)>& progress) override {
    // A token travels only through an environment variable that the fetch
    // reads itself; none is handed over in clear.
    if (options.bearer) return std::unexpected(std::string("a bearer token cannot be given to this download"));
    const fetch::FileSpec spec{file.name, file.size, file.sha256, file.max_bytes};
    fetch::Options o;
    o.connect_timeout = options.connect_timeout;
    o.stall_timeout = options.read_timeout;
    o.attempts = options.attempts;
    auto r = fetch::download_url(spec, url, folder, o, cancel, [&progress](const fetch::Progress& p) {
      if (progress) progress(Progress{p.file, p.source, p.done, p.total});
    });
    if (!r) return std::unexpected(r.error().display());
    return {};
  }
};

}  // namespace

std::shared_ptr<DownloadClient> https_client() { return std::make_shared<HttpsClient>(); }

}  // namespace engine::cmd::geocode
