// The library of the benchmarks of a touch of a library's files: 100,000
// photos with three keywords each, 200 albums of 500 photos, 5,000 stacks
// of two and 1,000 listed keywords, written to a folder and closed (its
// snapshot holds it all, its log is empty).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "catalog/testing.hpp"
#include "engine/session/session.hpp"

namespace bench {

// make_touch_library: the library in `folder`; the error, or an empty text.
inline std::string make_touch_library(const std::filesystem::path& folder) {
  engine::Session s;
  if (auto opened = s.open_library(folder, false); !opened) return opened.error().message();
  std::string error;
  const auto must = [&](catalog::Op op) {
    if (auto r = s.apply_system(std::move(op)); !r && error.empty()) error = r.error().message();
  };
  for (std::uint64_t i = 1; i <= 100'000; ++i) {
    auto p = catalog::testing::photo(i);
    p.meta.keywords = {"Place|Town " + std::to_string(i % 400), "Subject " + std::to_string(i % 250), "Trip"};
    must(catalog::Op(catalog::ops::AddPhoto{std::move(p)}));
    if (i % 5'000 == 0) (void)s.persist();
  }
  for (std::uint64_t a = 1; a <= 200; ++a) {
    std::vector<std::uint64_t> ids;
    for (std::uint64_t k = 0; k < 500; ++k) ids.push_back(1 + (a * 500 + k) % 100'000);
    must(catalog::Op(catalog::ops::AddAlbum{catalog::testing::album(a, "Album " + std::to_string(a), {}, false, ids)}));
  }
  for (std::uint64_t k = 1; k <= 5'000; ++k) {
    must(catalog::Op(catalog::ops::AddStack{catalog::model::Stack{
        catalog::model::StackId{k}, {catalog::model::PhotoId{2 * k}, catalog::model::PhotoId{2 * k + 1}}}}));
  }
  for (int k = 0; k < 1'000; ++k)
    must(catalog::Op(catalog::ops::SetKeyword{"Listed|Keyword " + std::to_string(k), catalog::keywords::KeywordInfo{}}));
  if (!error.empty()) return error;
  if (auto r = s.compact_library(); !r) return r.error().message();
  if (auto r = s.close_library(); !r) return r.error().message();
  return {};
}

}  // namespace bench
