// The photos of the benchmarks' large libraries: camera JPEGs with their
// capture time, size, camera, lens and two keywords, as an import files
// them.
#pragma once

#include <cstdint>
#include <string>

#include "catalog/photo.hpp"

namespace bench {

// library_photo: photo `id` of such a library.
inline catalog::model::Photo library_photo(std::uint64_t id) {
  const std::string name = "IMG_" + std::to_string(id) + ".jpg";
  auto p = catalog::model::Photo::create(catalog::model::PhotoId(id),
                                         catalog::model::FileSource{"/Pictures/2024/" + name}, name, "JPEG", 6000,
                                         4000, "2024-05-01T10:00:00");
  p.captured = "2024-04-30T18:22:10";
  p.file_size = 8'400'000 + id;
  p.meta.camera = "X-T5";
  p.meta.lens = "XF 23mm F1.4 R LM WR";
  p.meta.keywords = {"Travel|Italy", "Dusk"};
  return p;
}

}  // namespace bench
