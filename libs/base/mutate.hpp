// Random damage to file bytes, for the mutation tests of the readers of
// outside formats: a few edits of one seed, each a changed byte, a 4-byte
// field set to all zeros or all ones, a cut, or a run of inserted bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace base::testing {

inline std::vector<std::uint8_t> mutate(const std::vector<std::uint8_t>& seed, std::mt19937_64& rng) {
  std::vector<std::uint8_t> b = seed;
  const int edits = 1 + static_cast<int>(rng() % 4);
  for (int e = 0; e < edits; ++e) {
    const std::size_t n = b.size();
    switch (rng() % 4) {
      case 0:  // one byte: magic, sizes, offsets, counts, data
        if (n) b[rng() % n] = static_cast<std::uint8_t>(rng());
        break;
      case 1:  // a field set to an extreme
        if (n > 4) {
          const std::size_t at = rng() % (n - 4);
          const std::uint8_t v = (rng() & 1) ? 0xFF : 0x00;
          for (std::size_t k = 0; k < 4; ++k) b[at + k] = v;
        }
        break;
      case 2:  // cut short
        if (n) b.resize(rng() % n);
        break;
      default:  // bytes inserted
        if (n) {
          const std::size_t at = rng() % n;
          b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), 1 + rng() % 8, static_cast<std::uint8_t>(rng()));
        }
        break;
    }
  }
  return b;
}

}  // namespace base::testing
