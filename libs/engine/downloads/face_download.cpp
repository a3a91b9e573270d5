#include "engine/downloads/face_download.hpp"

namespace engine::face_download {

downloads::Transfer Traits::transfer(const Record& record) {
  const fetch::FileSpec spec{record.file, record.size, record.sha256, record.size};
  // The record's address is fetched as it is written (escapes, query and
  // all); its file name only names the file in the download folder.
  return [spec, url = record.url](const std::filesystem::path& folder, const fetch::Options& options,
                                  const fetch::Flag& cancel, const fetch::ProgressFn& progress) {
    return fetch::download_url(spec, url, folder, options, cancel, progress);
  };
}

void Downloads::staged_file_used(const std::filesystem::path& path) {
  std::erase_if(map_, [&](const auto& entry) {
    const State s = entry.second->get();
    const Done* d = std::get_if<Done>(&s);
    return d && d->path == path;
  });
}

}  // namespace engine::face_download
