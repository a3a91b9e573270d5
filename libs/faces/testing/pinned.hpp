// For the face tests: a known model's manifest made to name a stand-in
// network, which is installed in that model's place. Not part of the
// program.
#pragma once

#include <string_view>

#include "base/sha256.hpp"
#include "faces/manifest/manifest.hpp"

namespace faces::testing {

// pinned_to: the manifest with the digest and size of `bytes` in place of
// its own, so that the installed file is the one it names.
inline manifest::ModelManifest pinned_to(manifest::ModelManifest m, std::string_view bytes) {
  m.sha256 = base::sha256_hex(bytes);
  m.size_bytes = bytes.size();
  return m;
}

}  // namespace faces::testing
