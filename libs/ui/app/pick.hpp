// One native file dialog a command asks for: what is chosen, its title, its
// one file-type filter and a suggested file name. It carries no behaviour;
// the shell's dialog service answers it.
//
//   auto r = ui::pick::PickRequest::save("Export Keywords", "Keyword Lists", {"txt"}, "keywords.txt");
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ui::pick {

enum class PickKind : std::uint8_t { Files, File, Folder, Save };

struct PickRequest {
  std::optional<std::string> title;
  std::optional<std::string> filter_name;
  std::vector<std::string> extensions;
  std::optional<std::string> file_name;
  PickKind kind = PickKind::File;

  static PickRequest file(std::string title, std::string filter_name, std::vector<std::string> extensions) {
    return PickRequest{std::move(title), std::move(filter_name), std::move(extensions), std::nullopt, PickKind::File};
  }
  static PickRequest files(std::optional<std::string> title, std::string filter_name,
                           std::vector<std::string> extensions) {
    return PickRequest{std::move(title), std::move(filter_name), std::move(extensions), std::nullopt, PickKind::Files};
  }
  static PickRequest folder(std::string title) {
    return PickRequest{std::move(title), std::nullopt, {}, std::nullopt, PickKind::Folder};
  }
  static PickRequest save(std::string title, std::string filter_name, std::vector<std::string> extensions,
                          std::string suggested) {
    return PickRequest{std::move(title), std::move(filter_name), std::move(extensions), std::move(suggested),
                       PickKind::Save};
  }
  bool operator==(const PickRequest&) const = default;
};

}  // namespace ui::pick
