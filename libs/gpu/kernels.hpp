// gpu::kernels: the GLSL sources of the render's compute kernels and the
// data bindings each one reads and writes. Kernels index elements with
// lin_index() (work groups laid out over x and y, 64 invocations each) and
// return once the index reaches word 0 of their parameters, the element
// count; planes are float arrays, RGB images three interleaved floats per
// pixel.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "raster/resample.hpp"

namespace gpu::kernels {

struct Kernel {
  std::string_view name;
  std::vector<std::string> bindings;  // data bindings from binding 1 on
  std::string_view source;
};

// names: every kernel of the catalogue.
std::vector<std::string_view> names();
// find: a kernel of the catalogue by name.
std::optional<Kernel> find(std::string_view name);
// text: the kernel's assembled source (prelude, bindings, helpers, source).
std::optional<std::string> text(std::string_view name);
// groups: the work-group counts (x, y) of a dispatch over n elements.
std::pair<std::uint32_t, std::uint32_t> groups(std::uint64_t n);

// taps: the resampling table of the resize kernels: per output index its
// first source index, tap count and the offset of its first weight, then
// every weight's bits (the first at 3 × dst_len); the weights are the CPU
// resize's own.
std::vector<std::uint32_t> taps(std::uint64_t src_len, std::uint64_t dst_len, raster::resample::Kernel kernel);

}  // namespace gpu::kernels
