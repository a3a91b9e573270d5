// engine::proof: soft-proof profiles. An output ICC profile becomes a
// lookup table registered with the render pipeline under an id made from
// its bytes and options, so loading the same profile again replaces it.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "codecs/proof.hpp"

namespace engine::proof {

struct Loaded {
  std::string name;  // the profile's description, else the file's stem
  std::uint64_t id = 0;
  bool operator==(const Loaded&) const = default;
};

inline constexpr std::uint64_t kMaxProfileBytes = 33'554'432;

std::expected<Loaded, std::string> load(const std::string& path, codecs::proof::ProofIntent intent, bool paper_and_ink);
std::expected<Loaded, std::string> from_bytes(std::span<const std::uint8_t> bytes, codecs::proof::ProofIntent intent,
                                              bool paper_and_ink, const std::string& fallback_name);

}  // namespace engine::proof
