// Random damage to file bytes, for the mutation tests of the readers of
// outside formats: a few edits of one seed, each a changed byte, a 4-byte
// field set to all zeros or all ones, a cut, or a run of inserted bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string_view>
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

// mutation_rounds: how many mutated inputs a test feeds its reader: `usual`,
// or 200,000 when OMBREVALIS_SLOW_BUDGET is "long".
inline int mutation_rounds(int usual = 20000) {
  const char* budget = std::getenv("OMBREVALIS_SLOW_BUDGET");
  return budget && std::string_view(budget) == "long" ? 200000 : usual;
}

// run_mutations: every seed (a {name, bytes} pair) as it is, then `rounds`
// mutated copies of the seeds in turn, each handed to run(data, size).
template <class Seeds, class Run>
void run_mutations(const Seeds& seeds, Run run, std::uint64_t random_seed, int rounds = mutation_rounds()) {
  std::mt19937_64 rng(random_seed);
  std::vector<std::vector<std::uint8_t>> bytes;
  for (const auto& s : seeds) bytes.push_back(s.second);
  for (const auto& b : bytes) run(b.data(), b.size());
  if (bytes.empty()) return;
  for (int k = 0; k < rounds; ++k) {
    const auto b = mutate(bytes[static_cast<std::size_t>(k) % bytes.size()], rng);
    run(b.data(), b.size());
  }
}

}  // namespace base::testing
