#include "faces/known.hpp"

namespace faces::known {

std::string host(std::string_view url) {
  if (url.size() < 8 || !url.starts_with("https://")) return {};
  const std::string_view rest = url.substr(8);
  return std::string(rest.substr(0, rest.find('/')));
}

std::string Download::host() const { return known::host(url); }

std::string Download::base() const {
  if (!url.ends_with(file)) return url;
  std::string_view b = std::string_view(url).substr(0, url.size() - file.size());
  while (b.ends_with('/')) b.remove_suffix(1);
  return std::string(b);
}

}  // namespace faces::known
