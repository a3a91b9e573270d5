#include "engine/downloads/registry.hpp"

namespace engine::downloads {

std::string failure_text(const fetch::DownloadError& e) {
  if (e.kind != fetch::DownloadError::Kind::Failed) return e.display();
  std::string joined;
  for (const std::string& f : e.failures) joined += (joined.empty() ? "" : "; ") + f;
  return "could not download the model (" + activity::truncate_chars(joined, kMaxError) +
         "): check the internet connection, or get the file from its page and add it yourself";
}

void name_thread(std::string_view name) {
  const std::string cut(name.substr(0, 15));  // Linux keeps 15 bytes
  (void)pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace engine::downloads
