// The fuzz targets of the foreign settings that need the whole engine: the
// Camera Raw conversion behind an XMP packet (crs_convert) and the zip
// reader of preset archives (preset_zip). Shared by the libFuzzer
// executables (scripts/fuzz.sh crs_convert preset_zip) and the mutation
// tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/foreign/fuzz/target.hpp"

namespace engine::fuzz {

// run_crs_convert: the bytes as an XMP packet, converted for the four
// targets; the settings must apply and the report name only the packet's
// properties or notes.
int run_crs_convert(const std::uint8_t* data, std::size_t size);
// run_preset_zip: the bytes as a preset archive; every entry within its
// budget.
int run_preset_zip(const std::uint8_t* data, std::size_t size);
std::vector<Seed> crs_convert_seeds();
std::vector<Seed> preset_zip_seeds();

}  // namespace engine::fuzz
