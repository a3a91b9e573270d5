// Helpers for tests that need photo records and a small populated catalog.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog.hpp"

namespace catalog::testing {

// photo: an image record with a file source.
inline model::Photo photo(std::uint64_t id, std::string path = {}) {
  if (path.empty()) path = "/Photos/2024/IMG_" + std::to_string(id) + ".JPG";
  const auto slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  model::Photo p = model::Photo::create(model::PhotoId{id}, model::FileSource{path}, name, "JPG", 6000, 4000,
                                        "2024-02-05T10:00:00");
  p.captured = "2024-02-0" + std::to_string(1 + id % 9) + "T10:00:00";
  return p;
}

// album: a plain album (or folder) record.
inline model::Album album(std::uint64_t id, std::string name, std::optional<std::uint64_t> parent = {},
                          bool folder = false, std::vector<std::uint64_t> photos = {}) {
  model::Album a;
  a.id = model::AlbumId{id};
  a.name = std::move(name);
  if (parent) a.parent = model::AlbumId{*parent};
  a.folder = folder;
  for (auto p : photos) a.photos.push_back(model::PhotoId{p});
  return a;
}

// smart_album: a smart album with the given filter.
inline model::Album smart_album(std::uint64_t id, std::string name, query::Filter filter) {
  model::Album a = album(id, std::move(name));
  a.smart = std::move(filter);
  return a;
}

// must: the inverse of an op that has to succeed (a test failure otherwise).
inline Op must(Catalog& c, Op op) {
  auto r = c.apply(std::move(op));
  if (!r) throw std::runtime_error("apply failed: " + r.error().message());
  return std::move(*r);
}

// sample: photos 1–6; album 1 plain [1, 2] with cover 1; album 2 a folder
// holding album 3 (plain [3], order 2); album 4 smart (rating ≥ 3);
// stack 1 [3, 4]; a label name, a keyword, a folder record and a browse.
inline Catalog sample() {
  Catalog c;
  for (std::uint64_t i = 1; i <= 6; ++i) must(c, ops::AddPhoto{photo(i)});
  must(c, ops::SetRating{model::PhotoId{5}, 4});
  model::Album a1 = album(1, "Trip", {}, false, {1, 2});
  a1.cover = model::PhotoId{1};
  must(c, ops::AddAlbum{a1});
  must(c, ops::AddAlbum{album(2, "Folder", {}, true)});
  model::Album a3 = album(3, "Inside", 2, false, {3});
  a3.order = 2;
  must(c, ops::AddAlbum{a3});
  query::Filter good;
  good.rating = 3;
  must(c, ops::AddAlbum{smart_album(4, "Good", good)});
  must(c, ops::AddStack{model::Stack{model::StackId{1}, {model::PhotoId{3}, model::PhotoId{4}}, false}});
  must(c, ops::SetLabelName{model::ColorLabel::Green, "Client"});
  must(c, ops::SetKeyword{"People|Ann", keywords::KeywordInfo{}});
  must(c, ops::SetFolderRecord{"/Photos/2024", folders::FolderRecord{model::ColorLabel::Red}});
  must(c, ops::SetBrowsed{"/Photos/2024/", "2024-02-06T09:00:00"});
  return c;
}

// dated_names_for_the_next_minute: the names a file kept aside as `base`
// takes with the time (`base`.YYYYmmdd-HHMMSS), one for each second from
// now to a minute on, so that a test can take them all before the program
// looks for one.
inline std::vector<std::string> dated_names_for_the_next_minute(std::string_view base) {
  std::vector<std::string> names;
  const std::time_t now = std::time(nullptr);
  for (std::time_t t = now; t < now + 60; ++t) {
    std::tm local{};
    char stamp[32];
    ::localtime_r(&t, &local);
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    names.push_back(std::string(base) + "." + stamp);
  }
  return names;
}

}  // namespace catalog::testing
