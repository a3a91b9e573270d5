// The photos of the benchmarks' libraries opened by the program itself:
// test photos with three keywords each (a town, a subject, "Trip"), filed
// 10,000 at a time, as an import files them (one at a time, each add would
// carry the kept date order of every photo before it).
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "catalog/catalog.hpp"
#include "catalog/testing.hpp"

namespace bench {

// file_keyworded_photos: photos 1 to `photos` filed into `catalog`.
inline void file_keyworded_photos(catalog::Catalog& catalog, std::uint64_t photos) {
  catalog::ops::Batch batch;
  for (std::uint64_t i = 1; i <= photos; ++i) {
    auto p = catalog::testing::photo(i);
    p.meta.keywords = {"Place|Town " + std::to_string(i % 400), "Subject " + std::to_string(i % 250), "Trip"};
    batch.ops.emplace_back(catalog::ops::AddPhoto{std::move(p)});
    if (batch.ops.size() == 10'000 || i == photos) {
      catalog::testing::must(catalog, std::move(batch));
      batch = {};
    }
  }
}

}  // namespace bench
