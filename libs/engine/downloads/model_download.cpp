/*
 * Builds the transfer that the registry runs on a download's own thread, capturing the file spec
 * and address by value because the caller's record may be gone by then.
 */
#include "engine/downloads/model_download.hpp"

namespace engine::model_download {

downloads::Transfer Traits::transfer(const Record& record) {
  const fetch::FileSpec spec{record.file, record.size, record.sha256, record.size};
  return [spec, url = record.url](const std::filesystem::path& folder, const fetch::Options& options,
                                  const fetch::Flag& cancel, const fetch::ProgressFn& progress) {
    return fetch::download_url(spec, url, folder, options, cancel, progress);
  };
}

}  // namespace engine::model_download
