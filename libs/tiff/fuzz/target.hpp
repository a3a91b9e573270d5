// Fuzz target of the TIFF library: parses an input every way the program
// does and walks every accessor, layout and maker note it finds.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tiff::fuzz {

// run_one exercises the library on one input; crashes and sanitizer reports
// are the failures.
int run_one(const std::uint8_t* data, std::size_t size);

}  // namespace tiff::fuzz
