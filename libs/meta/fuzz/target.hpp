// Fuzz targets of the metadata library, shared by the libFuzzer executables
// (scripts/fuzz.sh) and the deterministic mutation test: "xmp" (the XML
// tokenizer, the XMP reader, writer and merge, GPX) and "exif" (containers,
// CR3 boxes, EXIF, IPTC, the tag listing and extraction).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace meta::fuzz {

using Seed = std::pair<std::string, std::vector<std::uint8_t>>;

// run_xmp / run_exif exercise the readers on one input; crashes, sanitizer
// reports and aborts of the targets' own checks are the failures.
int run_xmp(const std::uint8_t* data, std::size_t size);
int run_exif(const std::uint8_t* data, std::size_t size);

// xmp_seeds / exif_seeds: small inputs made by our own writers.
std::vector<Seed> xmp_seeds();
std::vector<Seed> exif_seeds();

// write_seeds_from_env writes the seeds into $OV_FUZZ_WRITE_SEEDS when it is
// set, then ends the process; returns 0 otherwise.
int write_seeds_from_env(const std::vector<Seed>& seeds);

}  // namespace meta::fuzz
