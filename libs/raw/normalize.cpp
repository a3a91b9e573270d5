// Normalisation: the first step of every development. The active area of a
// raw becomes f32 samples with the black level removed and white at 1.0,
// opcode list 1 applied to the stored values before and list 2 to the
// normalised values after.
#include <cmath>

#include "base/parallel.hpp"
#include "raw/internal/levels.hpp"
#include "raw/internal/reserve.hpp"
#include "raw/opcodes.hpp"
#include "raw/raw.hpp"

namespace raw {

std::expected<Normalized, RawError> RawImage::normalized() const {
  if (auto ok = check(true); !ok) return std::unexpected(ok.error());
  const std::size_t spp = samples_per_pixel;
  auto held = internal::Working::make(*this, internal::normalized_bytes(*this));
  if (!held) return std::unexpected(held.error());

  // Opcode list 1 works on a float copy of the whole stored image, in the
  // raw's own units: 16-bit data at full scale 65535, float data at its
  // white (1.0 unless the file says otherwise).
  std::vector<float> list1_buffer;
  if (!opcodes.list1.empty()) {
    float full_scale = 65535.0f;
    if (std::holds_alternative<Samples<float>>(data)) {
      const float white = white_level.empty() ? 1.0f : white_level[0];
      full_scale = std::isfinite(white) && white > 0 ? white : 1.0f;
    }
    list1_buffer.resize(sample_count(data));
    std::visit(
        [&](const auto& v) {
          for (std::size_t i = 0; i < v.size(); ++i) list1_buffer[i] = static_cast<float>(v[i]);
        },
        data);
    opcodes::apply_list(opcodes.list1, list1_buffer, width, height, full_scale, spp, cfa ? &*cfa : nullptr);
  }

  const internal::Levels levels = internal::Levels::of(*this);
  const Rect a = active_area;
  Normalized out;
  out.width = a.width;
  out.height = a.height;
  out.channels = spp;
  out.data = raster::Pixels<float>(a.width * a.height * spp);  // every sample is written below

  auto normalise = [&](const auto* src) {
    base::parallel_for(a.height, 1, [&](std::size_t begin, std::size_t end) {
      for (std::size_t r = begin; r < end; ++r) {
        const auto* in = src + ((a.y + r) * width + a.x) * spp;
        float* dst = out.data.data() + r * a.width * spp;
        levels.normalise_row(r, in, dst, a.width);
      }
    });
  };
  if (!list1_buffer.empty()) {
    normalise(list1_buffer.data());
  } else {
    std::visit([&](const auto& v) { normalise(v.data()); }, data);
  }

  if (cfa) out.cfa = cfa->shifted(a.x, a.y);
  opcodes::apply_list(opcodes.list2, out.data, out.width, out.height, 1.0f, spp, out.cfa ? &*out.cfa : nullptr);
  return out;
}

}  // namespace raw
