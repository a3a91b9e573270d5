// Helpers of the library tests: the libraries' own records kept in a folder
// of the test's, edits spread over a library, and what they set.
#pragma once

#include <algorithm>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/session/session.hpp"
#include "engine/session/testing.hpp"
#include "engine/store/lacking.hpp"

namespace engine::testing {

// OwnLogsIn: the libraries' own records kept in `folder` (made when first
// needed, as the program makes its settings folder) while it lives.
struct OwnLogsIn {
  explicit OwnLogsIn(const std::filesystem::path& folder) { library::set_own_logs_folder(folder); }
  ~OwnLogsIn() { library::set_own_logs_folder(std::nullopt); }
  OwnLogsIn(const OwnLogsIn&) = delete;
  OwnLogsIn& operator=(const OwnLogsIn&) = delete;
};

// library_edit: the k-th edit of a round: a rating (never the one before),
// a title, a keyword added or an album made, on photos spread over a
// library of 24.
inline std::expected<json::Value, EngineError> library_edit(Session& s, int k) {
  const std::string id = std::to_string(1 + (k * 7) % 24);
  switch (k % 4) {
    case 0: return s.execute("photo.rate", j(R"({"id":)" + id + R"(,"rating":)" + std::to_string(1 + k % 5) + "}"));
    case 1: return s.execute("photo.setMeta", j(R"({"ids":[)" + id + R"(],"title":"t)" + std::to_string(k) + R"("})"));
    case 2: return s.execute("photo.setMeta", j(R"({"ids":[)" + id + R"(],"addKeywords":["kw)" + std::to_string(k) + R"("]})"));
    default: return s.execute("album.create", j(R"({"name":"A)" + std::to_string(k) + R"("})"));
  }
}

// library_values: what the edits set, photo by photo, and the albums'
// names in order.
inline std::vector<std::string> library_values(const Session& s) {
  std::vector<std::string> out;
  for (const auto& [id, p] : s.catalog.photos()) {
    std::string keywords;
    for (const auto& k : p->meta.keywords) keywords += k + ",";
    out.push_back(std::to_string(id.value) + ": " + std::to_string(p->rating) + " " + p->meta.title + " " + keywords);
  }
  std::vector<std::string> albums;
  for (const auto& [id, a] : s.catalog.albums()) albums.push_back(a.name);
  std::sort(albums.begin(), albums.end());
  for (auto& a : albums) out.push_back("album " + a);
  return out;
}

}  // namespace engine::testing
